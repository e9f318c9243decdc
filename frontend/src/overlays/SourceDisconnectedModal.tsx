import { useState } from "react";
import { useNavigate } from "react-router";
import { useSelector } from "@xstate/react";

import { App, Service } from "../api";
import { ROUTE_LOGIN } from "../machine/navigation";
import { useAgentActor, useSourceDisconnected } from "../providers/AgentStateProvider";
import { useAuth } from "../providers/AuthProvider";
import { Button, Modal } from "../ui/kit";

export const STILL_UNREACHABLE = "Drive is still unreachable. Please check your network connection.";

export function SourceDisconnectedModal() {
  const actor = useAgentActor();
  const sourcePath = useSelector(actor, (s) => s.context.sourcePath);
  const [disconnected, markReconnected] = useSourceDisconnected();
  const { signOut } = useAuth();
  const navigate = useNavigate();
  const [checking, setChecking] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  if (!disconnected) return null;

  const check = async () => {
    if (checking) return;
    setChecking(true);
    setNotice(null);
    let reachable: boolean;
    try {
      reachable = (await App.CheckSourcePath(sourcePath)) === true;
    } catch {
      reachable = false;
    }
    if (reachable) {
      void Service.TriggerInstructionFetchNoCtx().catch(() => {});
      markReconnected();
    } else {
      setNotice(STILL_UNREACHABLE);
    }
    setChecking(false);
  };
  const changeSource = () => {
    markReconnected();
    actor.send({ type: "CHANGE_SOURCE_PATH" });
  };
  const logOut = async () => {
    await signOut();
    markReconnected();
    void navigate(ROUTE_LOGIN);
  };
  return (
    <Modal
      open
      title="Source drive disconnected"
      onClose={() => void check()}
      footer={
        <>
          <Button variant="ghost" onClick={() => void logOut()}>
            Log Out
          </Button>
          <Button variant="secondary" onClick={changeSource}>
            Change Source
          </Button>
          <Button onClick={() => void check()} loading={checking}>
            {checking ? "Checking..." : "Check Connection"}
          </Button>
        </>
      }
    >
      <p>The source drive is no longer accessible. Please reconnect to the network drive, then check the connection to continue.</p>
      {notice && <p className="notice-error">{notice}</p>}
    </Modal>
  );
}
