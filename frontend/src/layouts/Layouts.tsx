// The two layouts. Both sit behind AuthGate, follow the agent machine and
// carry the session and source dialogs.
import { Outlet } from "react-router";

import logo from "../assets/orlank_logo_dark.svg";
import { SessionInvalidatedModal } from "../overlays/SessionInvalidatedModal";
import { SourceDisconnectedModal } from "../overlays/SourceDisconnectedModal";
import { AgentNavigation } from "../routing/AgentNavigation";
import { AuthGate } from "../routing/AuthGate";
import { StepIndicator } from "../routing/StepIndicator";

function Shared() {
  return (
    <>
      <AgentNavigation />
      <SessionInvalidatedModal />
      <SourceDisconnectedModal />
    </>
  );
}

export function HomeLayout() {
  return (
    <AuthGate>
      <div className="home">
        <div className="brand-mark" aria-hidden="true" />
        <main className="home-card">
          <img className="logo" src={logo} alt="Orlank" />
          <p className="tagline">Move your client documents to Orlank, safely and without fuss.</p>
          <Outlet />
        </main>
      </div>
      <Shared />
    </AuthGate>
  );
}

export function WizardLayout() {
  return (
    <AuthGate>
      <div className="wizard">
        <header className="wizard-head">
          <img className="logo logo-small" src={logo} alt="Orlank" />
          <StepIndicator />
        </header>
        <main className="wizard-body">
          <Outlet />
        </main>
      </div>
      <Shared />
    </AuthGate>
  );
}
