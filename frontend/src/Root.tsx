// The holders, outermost first, with the router and the global overlays.
import { HashRouter } from "react-router";

import { OfflineBanner } from "./overlays/OfflineBanner";
import { ToastHost } from "./overlays/ToastHost";
import { UpdateNotices } from "./overlays/UpdateNotices";
import { AgentSessionEffectsProvider } from "./providers/AgentSessionEffectsProvider";
import { AgentStateProvider } from "./providers/AgentStateProvider";
import { AuthProvider } from "./providers/AuthProvider";
import { NetworkProvider } from "./providers/NetworkProvider";
import { AppRoutes } from "./routing/AppRoutes";

export function Root() {
  return (
    <NetworkProvider>
      <AuthProvider>
        <AgentStateProvider>
          <AgentSessionEffectsProvider>
            <HashRouter>
              <AppRoutes />
            </HashRouter>
            <OfflineBanner />
            <UpdateNotices />
            <ToastHost />
          </AgentSessionEffectsProvider>
        </AgentStateProvider>
      </AuthProvider>
    </NetworkProvider>
  );
}
