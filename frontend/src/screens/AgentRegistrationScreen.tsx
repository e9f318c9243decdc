// Registers this PC as the tenant's agent (or reconnects it), then hands the
// service's instruction to the machine and moves on.
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";

import { Service, emit } from "../api";
import { AGENT_INSTRUCTION, TOAST_ERROR } from "../events";
import { ROUTE_LOGIN } from "../machine/navigation";
import { runRegistration, routeAfterRegistration, SYNC_PAUSE_MS, TEXT } from "../logic/registration";
import { useAgentActor, useSessionInvalidated } from "../providers/AgentStateProvider";
import { NeedsServiceNote } from "../overlays/OfflineBanner";
import { useAuth } from "../providers/AuthProvider";
import { useNetwork } from "../providers/NetworkProvider";
import { KEY_SOURCE, readKey, writeKey } from "../storage";
import { Button, Spinner } from "../ui/kit";

interface Line {
  id: number;
  text: string;
  error: boolean;
}

export interface RegistrationTiming {
  sleep: (ms: number) => Promise<void>;
}
const realSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export function AgentRegistrationScreen({ timing = { sleep: realSleep } }: { timing?: RegistrationTiming }) {
  const actor = useAgentActor();
  const [, markRecovered] = useSessionInvalidated();
  const { signOut } = useAuth();
  const navigate = useNavigate();
  const online = useNetwork().connectionStatus === "online";
  const [lines, setLines] = useState<Line[]>([]);
  const [running, setRunning] = useState(true);
  const [stopped, setStopped] = useState(false); // blocked or failed: the buttons show
  const nextId = useRef(1);
  const generation = useRef(0);

  const run = useCallback(async () => {
    const mine = ++generation.current;
    const live = () => mine === generation.current;
    const addLine = (text: string, error = false) => {
      if (live()) setLines((l) => [...l, { id: nextId.current++, text, error }]);
    };
    // The buttons, once shown, stay while a retry runs.
    setLines([]);
    setRunning(true);
    const remembered = readKey(KEY_SOURCE);
    const outcome = await runRegistration(
      {
        getCurrentAgentID: () => Service.GetCurrentAgentID(),
        getInstruction: () => Service.GetAgentInstructionNoCtx(),
        ensureRegistered: () => Service.EnsureRegisteredNoCtx(),
        registerAgent: () => Service.RegisterAgentNoCtx(),
        refreshPollStatus: () => Service.RefreshInstructionPollStatus(),
        remember: (agent) => {
          if (!live()) return;
          markRecovered();
          if (agent.source) writeKey(KEY_SOURCE, agent.source);
        },
        sleep: timing.sleep,
        line: addLine,
      },
      remembered,
    );
    if (!live()) return;
    if (outcome.kind === "blocked") {
      addLine(outcome.text, true);
      actor.send({ type: "REGISTRATION_BLOCKED" });
      setStopped(true);
      setRunning(false);
      return;
    }
    if (outcome.kind === "failed") {
      console.warn("registration failed", outcome.error);
      void emit(TOAST_ERROR, TEXT.failedToast).catch(() => {});
      addLine(TEXT.failedLine, true);
      setStopped(true);
      setRunning(false);
      return;
    }
    const { agent } = outcome;
    const source = agent.source || readKey(KEY_SOURCE) || "filefolders";
    actor.send({
      type: "REGISTRATION_DONE",
      source,
      action: agent.action,
      stats: agent.stats,
      extract: agent.extract,
      component_location: agent.componentLocation,
    });
    addLine(TEXT.syncing);
    await timing.sleep(SYNC_PAUSE_MS);
    if (!live()) return;
    setRunning(false);
    void navigate(routeAfterRegistration(agent.action, source), { replace: true });
    // markRecovered is a fresh closure each render; the actor is what matters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [actor, navigate, timing]);

  useEffect(() => {
    const gen = generation;
    // The procedure starts on mount and reports through state as it goes.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    void run();
    return () => {
      gen.current++;
    };
    // Once per mount; "Retry" runs it again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const logOut = async () => {
    generation.current++;
    await signOut();
    void emit(AGENT_INSTRUCTION, "—").catch(() => {});
    void navigate(ROUTE_LOGIN);
  };

  return (
    <section className="screen screen-register" aria-labelledby="register-title">
      <h1 id="register-title" className="visually-hidden">
        Agent registration
      </h1>
      {running && (
        <div className="register-spinner">
          <Spinner size="lg" />
          <p className="register-title">Preparing your agent</p>
        </div>
      )}
      <ul className="register-lines" aria-live="polite">
        {lines.map((l) => (
          <li key={l.id} className={l.error ? "line-error" : undefined}>
            {l.text}
          </li>
        ))}
      </ul>
      {stopped && (
        <div className="button-row">
          <Button onClick={() => void run()} loading={running} disabled={!online}>
            {running ? "Retrying…" : "Retry"}
          </Button>
          <Button variant="secondary" onClick={() => void logOut()}>
            Log out
          </Button>
        </div>
      )}
      {stopped && <NeedsServiceNote />}
    </section>
  );
}
