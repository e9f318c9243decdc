// Covers the window while the service keeps this agent waiting; the
// developer menu can hide it ("waitOverlay:toggle").
import { useSelector } from "@xstate/react";
import { Dialog } from "radix-ui";
import { useEffect, useState } from "react";
import { useLocation } from "react-router";

import { on } from "../api";
import { GI_SENT, WAIT_OVERLAY_TOGGLE } from "../events";
import { useAgentPolling } from "../hooks/useAgentPolling";
import { waitInfoText, waitStatusLine } from "../logic/texts";
import { ROUTE_REGISTER } from "../machine/navigation";
import { useAgentActor } from "../providers/AgentStateProvider";
import { Spinner } from "../ui/kit";
import { ConnectedDevices } from "./ConnectedDevices";

// The time of the last poll the service answered with success, shared by the
// window (the overlay may mount after it).
let lastContact: number | null = null;
const contactSubscribers = new Set<(t: number) => void>();
let contactListening = false;
function listenForContact() {
  if (contactListening) return;
  contactListening = true;
  on(GI_SENT, (status) => {
    if (typeof status === "number" && status >= 200 && status <= 299) {
      lastContact = Date.now();
      contactSubscribers.forEach((fn) => fn(lastContact!));
    }
  });
}

function useLastContact(): number | null {
  const [t, setT] = useState(lastContact);
  useEffect(() => {
    listenForContact();
    contactSubscribers.add(setT);
    return () => {
      contactSubscribers.delete(setT);
    };
  }, []);
  return t;
}

export function WaitOverlay() {
  const actor = useAgentActor();
  const waiting = useSelector(actor, (s) => s.value === "waiting");
  const invalidated = useSelector(actor, (s) => s.context.sessionInvalidated);
  const action = useSelector(actor, (s) => s.context.currentAction);
  const stage = useSelector(actor, (s) => s.context.taskProgress?.stage);
  const waitInfo = useSelector(actor, (s) => s.context.waitInfo);
  const [hidden, setHidden] = useState(false);
  const [wasDue, setWasDue] = useState(false);
  const contact = useLastContact();
  // Never over the registration screen: after "Reconnect agent" the machine
  // may still say waiting while the screen registers the agent again.
  const onRegistration = useLocation().pathname.startsWith(ROUTE_REGISTER);
  const due = waiting && !invalidated && action !== "manifest" && !onRegistration;
  const list = useAgentPolling(due);

  useEffect(() => on(WAIT_OVERLAY_TOGGLE, () => setHidden((h) => !h)), []);
  // A toggle only counts for the wait it was made in.
  if (wasDue !== due) {
    setWasDue(due);
    if (!due) setHidden(false);
  }

  if (!due || hidden) return null;
  const info = waitInfoText(waitInfo);
  return (
    // Not modal: the developer menu stays usable above it.
    <Dialog.Root open modal={false}>
      <Dialog.Portal>
        <Dialog.Content
          className="wait-overlay"
          aria-describedby={undefined}
          onEscapeKeyDown={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
        >
          <div className="wait-card">
            <Spinner size="lg" />
            <Dialog.Title className="wait-title">Please wait a moment while we get things ready</Dialog.Title>
            {info && <p>{info}</p>}
            <p>
              This process can sometimes take quite a while, so please be patient. If the "last contact with server" time
              below is updating, then rest assured that your agent is still running and working on your migration.
            </p>
            <p className="wait-status" aria-live="polite">
              {waitStatusLine(action, stage)}
            </p>
            <p className="wait-contact">
              Last contact with server was at {contact !== null ? new Date(contact).toLocaleTimeString() : "—"}
            </p>
            <ConnectedDevices list={list} />
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
