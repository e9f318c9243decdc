// The developer menu: the instruction-poll schedule, manual fetches, the
// waiting overlay's toggle, log upload, the manifest JSON and the last
// instruction payload. Shown only while signed in with the debug tools on.
import { useEffect, useState } from "react";

import { Service, emit, on } from "../api";
import {
  AUTH_LOGOUT,
  GI_PAUSED,
  GI_PAYLOAD,
  GI_RESUMED,
  GI_SCHEDULED,
  GI_STOPPED,
  SCAN_PROGRESS,
  WAIT_OVERLAY_TOGGLE,
} from "../events";
import { useDebugTools } from "../hooks/debugTools";
import { isObject } from "../machine/normalize";
import { lastTwoElements, pollScheduleText, type PollSchedule } from "../logic/texts";
import { useAuth } from "../providers/AuthProvider";
import { KEY_DEV_MENU_OPEN, KEY_LAST_ACTION, readKey, removeKeys, writeKey } from "../storage";
import { Button, Drawer } from "../ui/kit";

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

// The last "gi:payload" of the window; the menu may mount after it came.
let lastPayload: unknown = undefined;
let payloadListening = false;
const payloadSubscribers = new Set<(p: unknown) => void>();
function usePayload(): unknown {
  const [p, setP] = useState(lastPayload);
  useEffect(() => {
    if (!payloadListening) {
      payloadListening = true;
      on(GI_PAYLOAD, (payload) => {
        lastPayload = payload;
        payloadSubscribers.forEach((fn) => fn(payload));
      });
    }
    payloadSubscribers.add(setP);
    return () => {
      payloadSubscribers.delete(setP);
    };
  }, []);
  return p;
}

export function DevMenu() {
  const { status } = useAuth();
  const debug = useDebugTools();
  // Listen from the start, so the payload is there when the menu opens.
  const payload = usePayload();
  useEffect(() => on(AUTH_LOGOUT, () => removeKeys(KEY_LAST_ACTION)), []);
  if (status !== "loggedIn" || !debug.value) return null;
  return <DevMenuBody payload={payload} />;
}

function DevMenuBody({ payload }: { payload: unknown }) {
  const [open, setOpenState] = useState(() => readKey(KEY_DEV_MENU_OPEN) === "true");
  const [schedule, setSchedule] = useState<PollSchedule>({ kind: "none" });
  const [now, setNow] = useState(() => Date.now());
  const [hasManifest, setHasManifest] = useState(false);
  const [logResult, setLogResult] = useState<string | null>(null);
  const [manifestResult, setManifestResult] = useState<string | null>(null);
  const [busy, setBusy] = useState<"logs" | "manifest" | null>(null);

  const setOpen = (v: boolean) => {
    setOpenState(v);
    writeKey(KEY_DEV_MENU_OPEN, v ? "true" : "false");
  };

  useEffect(() => {
    const refresh = () => void Service.RefreshInstructionPollStatus().catch(() => {});
    const recheck = () =>
      Service.HasCachedManifest().then(
        (v) => setHasManifest(v === true),
        () => setHasManifest(false),
      );
    const offs = [
      on(GI_SCHEDULED, (at) => typeof at === "number" && setSchedule({ kind: "scheduled", at })),
      on(GI_PAUSED, () => setSchedule({ kind: "paused" })),
      on(GI_STOPPED, () => setSchedule({ kind: "none" })),
      on(GI_RESUMED, refresh),
      on(SCAN_PROGRESS, () => void recheck()),
    ];
    refresh();
    void recheck();
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      offs.forEach((off) => off());
      clearInterval(tick);
    };
  }, []);

  const uploadLogs = async () => {
    setBusy("logs");
    try {
      const name = await Service.UploadLogsNoCtx();
      setLogResult(name ? `Uploaded ${name}` : "Logs uploaded");
    } catch (e) {
      setLogResult(errText(e));
    } finally {
      setBusy(null);
    }
  };

  const saveManifest = async () => {
    setBusy("manifest");
    try {
      const path = await Service.SaveManifestJSON();
      if (path) setManifestResult(`Saved to ${lastTwoElements(path)}`);
    } catch (e) {
      setManifestResult(errText(e));
    } finally {
      setBusy(null);
    }
  };

  const lastAction = isObject(payload) && typeof payload.action === "string" ? payload.action.toLowerCase() : null;
  return (
    <>
      <button
        type="button"
        className="dev-button"
        aria-label="Open developer menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {"</>"}
      </button>
      <Drawer
        open={open}
        onOpenChange={setOpen}
        title="Developer Menu"
        side="left"
        width={360}
        onInteractOutside={(e) => e.preventDefault()}
      >
        <p className="dev-schedule">{pollScheduleText(schedule, now)}</p>
        <div className="dev-actions">
          <Button variant="secondary" onClick={() => void Service.TriggerInstructionFetch().catch(() => {})}>
            Fetch Now
          </Button>
          <Button
            variant="secondary"
            disabled={lastAction !== "wait"}
            onClick={() => void emit(WAIT_OVERLAY_TOGGLE).catch(() => {})}
          >
            Toggle Waiting Overlay
          </Button>
          <Button variant="secondary" onClick={() => void uploadLogs()} loading={busy === "logs"}>
            Upload logs to S3
          </Button>
          {logResult && <p className="dev-result">{logResult}</p>}
          <Button
            variant="secondary"
            disabled={!hasManifest}
            onClick={() => void saveManifest()}
            loading={busy === "manifest"}
          >
            Download Manifest JSON
          </Button>
          {manifestResult && <p className="dev-result">{manifestResult}</p>}
        </div>
        <h3>Last instruction payload</h3>
        <pre className="dev-payload" tabIndex={0}>
          {payload === undefined || payload === null ? "No payload received yet" : JSON.stringify(payload, null, 2)}
        </pre>
      </Drawer>
    </>
  );
}
