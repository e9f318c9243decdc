// Progress of the migration: the extract being worked on (with its transfer
// rate and time left once they mean something), the whole migration, and the
// folders this agent has processed.
import { useSelector } from "@xstate/react";
import { useEffect, useRef, useState } from "react";
import { useParams } from "react-router";

import { on } from "../api";
import { AGENT_PROGRESS } from "../events";
import { normalizeProgress } from "../machine/normalize";
import type { HistoryEntry } from "../machine/types";
import { formatBytes, formatCount, formatDuration, plural } from "../logic/format";
import { currentExtractTitle, stageText, taskPercent } from "../logic/migration";
import { RateWindow, type RateEstimate } from "../logic/rate";
import { NeedsServiceNote } from "../overlays/OfflineBanner";
import { useNetwork } from "../providers/NetworkProvider";
import { useAgentActor } from "../providers/AgentStateProvider";
import { Button, Icon, ProgressBar, Well } from "../ui/kit";
import { UploadLimitNotice } from "./UploadLimitNotice";

const filesText = (n: number | null) => (n === null ? "" : `${formatCount(n)} ${plural(n, "file", "files")}`);

// The upload rate of the running extract, from the backend's byte reports.
export function useUploadRate(now: () => number = Date.now): RateEstimate | null {
  const [estimate, setEstimate] = useState<RateEstimate | null>(null);
  const rates = useRef(new RateWindow());
  useEffect(() => {
    return on(AGENT_PROGRESS, (payload) => {
      const p = normalizeProgress(payload);
      // Uploaded bytes only: packing the next part runs beside the upload and
      // its reports must not restart the window (a new part or extract does).
      if (!p || p.stage !== "upload" || p.bytes === undefined || p.total === undefined || !(p.total > 0)) return;
      rates.current.add({
        at: now(),
        bytes: p.bytes,
        total: p.total,
        part: p.part ?? 1,
        partTotal: p.partTotal ?? 1,
        extractId: p.extractId ?? "",
      });
      setEstimate(rates.current.estimate());
    });
  }, [now]);
  return estimate;
}

function History({ entries }: { entries: HistoryEntry[] }) {
  const [open, setOpen] = useState(false);
  const running = entries[0]?.status === "in-progress" ? entries[0] : null;
  const finished = entries.filter((e) => e.status !== "in-progress");
  return (
    <div className="history">
      <div
        className="history-toggle"
        role="button"
        tabIndex={0}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            setOpen((o) => !o);
          }
        }}
      >
        <span aria-hidden="true">{open ? "▾" : "▸"}</span> Progress Details (this agent only)
      </div>
      {open && (
        <ul className="history-list">
          {running && (
            <li className="history-running">
              <span className="history-id">{running.id}</span> <span>In progress…</span>{" "}
              <span>{filesText(running.files)}</span>
            </li>
          )}
          {finished.map((e) => (
            <li key={e.id} className={e.status === "error" ? "history-error" : "history-success"}>
              <Icon name={e.status === "error" ? "warning" : "check"} />
              <span className="history-id">{e.id}</span> <span>{e.status === "error" ? "Failed" : "Completed"}</span>{" "}
              <span>{filesText(e.files)}</span>
            </li>
          ))}
          {!running && finished.length === 0 && <li>No folders processed yet.</li>}
        </ul>
      )}
    </div>
  );
}

export function MigrationScreen() {
  const { source } = useParams();
  const actor = useAgentActor();
  useEffect(() => {
    actor.send({ type: "SET_SOURCE", source: source || "filefolders" });
  }, [actor, source]);
  const state = useSelector(actor, (s) => s.value as string);
  const error = useSelector(actor, (s) => s.context.error);
  const task = useSelector(actor, (s) => s.context.taskProgress);
  const stats = useSelector(actor, (s) => s.context.stats);
  const percent = useSelector(actor, (s) => s.context.percentComplete);
  const extract = useSelector(actor, (s) => s.context.currentExtract);
  const history = useSelector(actor, (s) => s.context.extractHistory);
  const packing = useSelector(actor, (s) => s.context.packing);
  const rate = useUploadRate();
  const online = useNetwork().connectionStatus === "online";
  // The error a retry was sent for: "Retrying…" until the error changes or
  // clears. A retry clears it at once, so a retry that fails again with the
  // same text offers the button again.
  const [retriedError, setRetriedError] = useState<string | null>(null);
  const retrying = error !== null && retriedError === error;
  useEffect(() => {
    const sub = actor.subscribe((s) => {
      if (s.context.error === null) setRetriedError(null);
    });
    return () => sub.unsubscribe();
  }, [actor]);

  const retry = () => {
    if (retrying || error === null) return;
    setRetriedError(error);
    actor.send({ type: "RETRY_EXTRACT" });
  };

  const pct = task ? taskPercent(task) : 0;
  return (
    <section className="screen screen-migration" aria-labelledby="migration-title">
      <h1 id="migration-title">Extract &amp; Upload</h1>
      <UploadLimitNotice />
      {state === "extract" && !error && !task && <p>Waiting for extraction instructions…</p>}
      {error && (
        <div className="migration-error" role="alert">
          <p className="notice notice-error">{error}</p>
          <Button onClick={retry} loading={retrying} disabled={!online}>
            {retrying ? "Retrying…" : "Retry"}
          </Button>
          <NeedsServiceNote />
        </div>
      )}
      {!error && (task || stats) && (
        <>
          {task && (
            <Well className="progress-card">
              <div className="progress-head">
                <h2>{currentExtractTitle(extract)}</h2>
                <span className="progress-pct">{`${pct}%`}</span>
              </div>
              <ProgressBar value={pct} max={100} label="Current extract" />
              <p className="progress-stage">{stageText(task)}</p>
              {task.message && <p className="progress-message">{task.message}</p>}
              {packing && <p className="progress-packing">{`Next part: ${stageText(packing)}`}</p>}
              {rate && task.stage === "upload" && (
                <p className="progress-rate" aria-live="off">
                  {`${formatBytes(rate.bytesPerSecond)}/s · about ${formatDuration(rate.secondsLeft)} left`}
                </p>
              )}
            </Well>
          )}
          {stats && (
            <Well className="progress-card">
              <div className="progress-head">
                <h2>Overall Progress</h2>
                <span className="progress-pct">{`${percent}%`}</span>
              </div>
              <ProgressBar value={stats.foldersDone} max={Math.max(1, stats.foldersTotal)} label="Overall progress" />
              <div className="progress-foot">
                <span>{`${formatCount(stats.foldersDone)} Folders`}</span>
                <span>{`${formatCount(stats.foldersTotal)} Folders`}</span>
              </div>
            </Well>
          )}
          {history.length > 0 && <History entries={history} />}
        </>
      )}
    </section>
  );
}
