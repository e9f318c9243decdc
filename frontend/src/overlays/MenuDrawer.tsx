// The side menu of the wizard: the signed-in user, preferences, the connected
// devices (polled while open), sign-out and the version.
import { useSelector } from "@xstate/react";
import { useEffect, useRef, useState } from "react";

import { Service, emit } from "../api";
import { AGENT_INSTRUCTION, GI_PAYLOAD } from "../events";
import { useAgentPolling } from "../hooks/useAgentPolling";
import { useAgentActor } from "../providers/AgentStateProvider";
import { useAuth } from "../providers/AuthProvider";
import { useNetwork } from "../providers/NetworkProvider";
import { useAppVersion } from "../screens/LoginScreen";
import { Button, Drawer, Icon } from "../ui/kit";
import { ConnectedDevices } from "./ConnectedDevices";
import { NeedsServiceNote } from "./OfflineBanner";
import { PreferencesModal } from "./PreferencesModal";

export const SIGN_OUT_OFFLINE_TEXT = "Unable to sign out while offline. Please try again when you're back online.";

// The user's display name: the name, or the e-mail when the name is missing
// or the same.
export function displayName(user: { name?: string; email?: string } | undefined): { name: string; email: string } {
  const email = user?.email ?? "";
  const name = user?.name && user.name !== email ? user.name : email;
  return { name, email };
}

export function MenuDrawer() {
  const { status, signOut } = useAuth();
  const { connectionStatus, inFlight, request } = useNetwork();
  const actor = useAgentActor();
  const action = useSelector(actor, (s) => s.context.currentAction);
  const version = useAppVersion();
  const [open, setOpen] = useState(false);
  const [prefsOpen, setPrefsOpen] = useState(false);
  const [user, setUser] = useState<{ name: string; email: string }>({ name: "", email: "" });
  const [signingOut, setSigningOut] = useState(false);
  const [ownId, setOwnId] = useState<string | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const list = useAgentPolling(open);

  useEffect(() => {
    if (status !== "loggedIn") return;
    Service.GetCachedCurrentUserNoCtx().then(
      (u) => setUser(displayName(u?.users)),
      () => {},
    );
  }, [status]);

  useEffect(() => {
    Service.GetCurrentAgentID().then(
      (id) => setOwnId(id || null),
      () => {},
    );
  }, [action]);

  if (status !== "loggedIn") return null;

  const doSignOut = async () => {
    setSigningOut(true);
    try {
      await request(() => signOut(), { offlineText: SIGN_OUT_OFFLINE_TEXT });
      void emit(AGENT_INSTRUCTION, "—").catch(() => {});
      void emit(GI_PAYLOAD, null).catch(() => {});
      setOpen(false);
    } catch {
      // the wrapper showed its toast
    } finally {
      setSigningOut(false);
    }
  };

  // Outside clicks close the drawer, except on its button, inside floating
  // menus, and while any dialog is open.
  const keepOpen = (e: Event) => {
    const target = e.target as Element | null;
    if (prefsOpen || document.querySelector(".ui-modal")) return e.preventDefault();
    if (target && (buttonRef.current?.contains(target) || target.closest("[data-radix-popper-content-wrapper]"))) {
      e.preventDefault();
    }
  };

  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        className="menu-button"
        aria-label="Open menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Icon name="menu" />
      </button>
      <Drawer open={open} onOpenChange={setOpen} title="Menu" side="right" width={320} onInteractOutside={keepOpen}>
        <div className="menu-user">
          <strong>{user.name}</strong>
          <span>{user.email}</span>
        </div>
        <Button variant="secondary" onClick={() => setPrefsOpen(true)}>
          Preferences
        </Button>
        <ConnectedDevices list={{ agents: list.agents, ownId: ownId ?? list.ownId }} />
        <Button
          variant="danger"
          onClick={() => void doSignOut()}
          disabled={connectionStatus !== "online" || inFlight || signingOut}
          loading={signingOut}
        >
          Sign out
        </Button>
        <NeedsServiceNote />
        <p className="version">{version !== null ? `v${version}` : ""}</p>
      </Drawer>
      <PreferencesModal open={prefsOpen} onClose={() => setPrefsOpen(false)} />
    </>
  );
}
