import { useLocation, useNavigate } from "react-router";

import { ROUTE_LOGIN, ROUTE_REGISTER } from "../machine/navigation";
import { useSessionInvalidated } from "../providers/AgentStateProvider";
import { useAuth } from "../providers/AuthProvider";
import { Button, Modal } from "../ui/kit";

export function SessionInvalidatedModal() {
  const [invalidated, markRecovered] = useSessionInvalidated();
  const { signOut, status } = useAuth();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  // Signed out there is no agent to reconnect: the sign-in screen comes first
  // (a revoked session makes the backend lose the agent and the user at once).
  if (!invalidated || pathname === ROUTE_REGISTER || status !== "loggedIn") return null;

  const reconnect = () => {
    markRecovered();
    void navigate(ROUTE_REGISTER, { replace: true });
  };
  const logOut = async () => {
    await signOut();
    markRecovered();
    void navigate(ROUTE_LOGIN);
  };
  return (
    <Modal
      open
      title="Agent reconnection required"
      onClose={reconnect}
      footer={
        <>
          <Button variant="secondary" onClick={() => void logOut()}>
            Log out
          </Button>
          <Button onClick={reconnect}>Reconnect agent</Button>
        </>
      }
    >
      <p>This agent is no longer connected to Orlank. To continue, please re-connect the agent so it can resume your migration.</p>
    </Modal>
  );
}
