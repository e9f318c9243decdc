// Choosing the source: a folder picked or typed (checked while typing), or a
// document cabinet whose location the service sets.
import { useSelector } from "@xstate/react";
import { useEffect, useRef, useState } from "react";
import { useParams } from "react-router";

import { App, Service, emit } from "../api";
import { TOAST_WARNING } from "../events";
import { formatCount } from "../logic/format";
import { useAgentActor } from "../providers/AgentStateProvider";
import { NeedsServiceNote } from "../overlays/OfflineBanner";
import { useNetwork } from "../providers/NetworkProvider";
import { Button, Spinner, TextInput } from "../ui/kit";

export const PATH_CHECK_DELAY_MS = 350;
export const TEXTS = {
  noSubfolders: "This folder doesn't contain any subfolders. Please choose the parent folder that contains your client folders.",
  notFound: "This folder could not be found. Please check that the path is correct and the drive is connected.",
  unableToValidate: "Unable to validate this path. Please try again.",
  keepAwakeWarning: "We couldn't keep your computer awake during migration. It may go to sleep if left unattended.",
};

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : "");

// The notice a quick path check gives, or null when the folder will do.
export function pathNotice(result: { ok: true; folderCount: number } | { ok: false; error: string }): string | null {
  if (result.ok) return result.folderCount === 0 ? TEXTS.noSubfolders : null;
  if (/no such file or directory|not a directory/.test(result.error)) return TEXTS.notFound;
  return result.error || TEXTS.unableToValidate;
}

function useMachinePath() {
  const actor = useAgentActor();
  const sourcePath = useSelector(actor, (s) => s.context.sourcePath);
  const confirmed = useSelector(actor, (s) => s.context.userConfirmedPath);
  const machineError = useSelector(actor, (s) => s.context.error);
  return { actor, confirmedPath: confirmed && sourcePath ? sourcePath : null, machineError };
}

async function clearSkippedForTenant() {
  try {
    const tenant = await Service.GetActiveTenantIDNoCtx();
    await App.ClearSkippedEntries(tenant);
  } catch (e) {
    console.warn("setup: skipped entries not cleared", e);
  }
}

async function startKeepAwake() {
  try {
    await App.StartKeepAwakeForMigration();
  } catch {
    void emit(TOAST_WARNING, TEXTS.keepAwakeWarning).catch(() => {});
  }
}

export function SourceSetupScreen({ checkDelayMs = PATH_CHECK_DELAY_MS }: { checkDelayMs?: number }) {
  const { source = "" } = useParams();
  const actor = useAgentActor();
  useEffect(() => {
    actor.send({ type: "SET_SOURCE", source });
  }, [actor, source]);
  if (source === "filefolders" || source === "docit") return <FolderSetup source={source} checkDelayMs={checkDelayMs} />;
  if (source === "filecabinetcs") return <CabinetSetup source={source} />;
  return (
    <section className="screen">
      <p>{`Source ${source} does not yet have a setup page`}</p>
    </section>
  );
}

function FolderSetup({ source, checkDelayMs }: { source: string; checkDelayMs: number }) {
  const { actor, confirmedPath, machineError } = useMachinePath();
  const { connectionStatus } = useNetwork();
  const [path, setPath] = useState(() => confirmedPath ?? "");
  const [prefilled, setPrefilled] = useState(false);
  const [prefillDone, setPrefillDone] = useState(() => confirmedPath !== null);
  const [folderCount, setFolderCount] = useState<number | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // A check waits or runs for the field's text; set wherever the text changes.
  const [pending, setPending] = useState(() => (confirmedPath ?? "").trim() !== "");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const checkSeq = useRef(0);

  // Pre-fill once: the machine's confirmed path (taken above), else the stored one.
  useEffect(() => {
    if (prefillDone) return;
    let live = true;
    App.GetStoredSourcePath()
      .then(
        (stored) => {
          // The field is disabled until now, so it is still empty.
          if (live && stored) {
            setPath(stored);
            setPending(stored.trim() !== "");
            setPrefilled(true);
          }
        },
        () => {},
      )
      .finally(() => live && setPrefillDone(true));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The quick check, 350 ms after the last change; a newer change cancels it.
  useEffect(() => {
    const mine = ++checkSeq.current;
    if (path.trim() === "") return;
    const timer = setTimeout(() => {
      App.QuickPathInfo(path).then(
        (info) => {
          if (mine !== checkSeq.current) return;
          const n = typeof info?.folderCount === "number" ? info.folderCount : 0;
          setFolderCount(n);
          setNotice(pathNotice({ ok: true, folderCount: n }));
          setPending(false);
        },
        (e) => {
          if (mine !== checkSeq.current) return;
          setFolderCount(null);
          setNotice(pathNotice({ ok: false, error: errText(e) }));
          setPending(false);
        },
      );
    }, checkDelayMs);
    return () => clearTimeout(timer);
  }, [path, checkDelayMs]);

  const replacePath = (next: string) => {
    setPath(next);
    setPending(next.trim() !== "");
    setPrefilled(false);
    setError(null);
    setNotice(null);
    setFolderCount(null);
  };

  const browse = async () => {
    try {
      const chosen = await App.BrowseForFolder();
      if (chosen) replacePath(chosen);
    } catch (e) {
      setError(errText(e) || "Unable to open the folder picker");
    }
  };

  const canSet =
    path.trim() !== "" && !pending && !notice && !running && prefillDone && connectionStatus === "online";

  const setSourcePath = async () => {
    setRunning(true);
    setError(null);
    try {
      try {
        await App.ValidateSourcePathLight(path);
      } catch (e) {
        setNotice(errText(e) || "Unable to validate path");
        return;
      }
      await clearSkippedForTenant();
      try {
        await App.SetStoredSourcePath(path);
      } catch (e) {
        setError(errText(e) || "Unable to set path");
        return;
      }
      await startKeepAwake();
      actor.send({ type: "PATH_CONFIRMED", path, source });
      setPrefilled(false);
      await Service.RefreshInstructionPollStatus().catch(() => {});
      try {
        const ins = await Service.GetAgentInstructionNoCtx();
        if (ins?.action) actor.send({ type: "INSTRUCTION_RECEIVED", action: ins.action, stats: ins.stats, extract: ins.extract });
      } catch {
        // the poller brings the instruction later
      }
    } finally {
      setRunning(false);
    }
  };

  return (
    <section className="screen screen-setup" aria-labelledby="setup-title">
      <h1 id="setup-title">Choose the folder that contains your client folders</h1>
      {prefilled ? (
        <p>
          We pre-filled the folder you chose last time. If it's still correct, click <strong>Set path</strong> to continue.
          Otherwise, browse for a different folder before proceeding.
        </p>
      ) : (
        <p>
          You store your client files in a specific folder on your machine or on a shared network drive. Please browse and
          select the parent folder that contains all of your client folders to migrate to Orlank. Alternatively, you may copy
          and paste the folder location into the input box.
        </p>
      )}
      <div className="path-row">
        <Button variant="secondary" onClick={() => void browse()} disabled={running}>
          Browse
        </Button>
        <TextInput
          className="path-input"
          aria-label="Folder location"
          placeholder="Or paste folder location here"
          value={path}
          disabled={!prefillDone}
          spellCheck={false}
          onChange={(e) => replacePath(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && canSet) void setSourcePath();
          }}
        />
      </div>
      <p className="path-count" aria-live="polite">
        {folderCount !== null && `Client folder count: ${formatCount(folderCount)}`}
      </p>
      {notice && (
        <p className="notice notice-error" role="alert">
          <strong>{notice}</strong>
        </p>
      )}
      <div className="button-row">
        <Button variant="secondary" onClick={() => replacePath("")} disabled={running}>
          Clear
        </Button>
        <Button onClick={() => void setSourcePath()} disabled={!canSet} loading={running}>
          Set path
        </Button>
      </div>
      <NeedsServiceNote />
      {(error || machineError) && (
        <p className="notice notice-error" role="alert">
          {error ?? machineError}
        </p>
      )}
    </section>
  );
}

function CabinetSetup({ source }: { source: string }) {
  const { actor, confirmedPath } = useMachinePath();
  const [location, setLocation] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    const load = async () => {
      if (confirmedPath) {
        setLocation(confirmedPath);
        await App.SetStoredSourcePath(confirmedPath).catch((e) => console.warn("setup: path not stored", e));
        return;
      }
      try {
        const ins = await Service.GetAgentInstructionNoCtx();
        const loc = ins?.component_location;
        if (!live) return;
        if (!loc) {
          setError("No file path configured for this workload. Please contact your data migration specialist.");
          return;
        }
        setLocation(loc);
        await App.SetStoredSourcePath(loc);
        await startKeepAwake();
        await clearSkippedForTenant();
        if (!live) return;
        actor.send({ type: "PATH_CONFIRMED", path: loc, source });
        await Service.RefreshInstructionPollStatus().catch(() => {});
        if (ins?.action && live) {
          actor.send({ type: "INSTRUCTION_RECEIVED", action: ins.action, component_location: loc });
        }
      } catch (e) {
        if (live) setError(errText(e) || "Failed to load file path configuration.");
      }
    };
    void load();
    return () => {
      live = false;
    };
    // Once per mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <section className="screen screen-setup" aria-labelledby="cabinet-title">
      <h1 id="cabinet-title">File Cabinet Location</h1>
      {error ? (
        <p className="notice notice-error" role="alert">
          {error}
        </p>
      ) : location === null ? (
        <p>
          <Spinner size="sm" /> Loading file path from workload configuration...
        </p>
      ) : (
        <>
          <p>
            <strong>File Cabinet Location Set</strong>
          </p>
          <pre className="code-box">
            <code>{location}</code>
          </pre>
          <p>Waiting for migration instructions from the server...</p>
        </>
      )}
    </section>
  );
}
