// The end of the upload: a burst of confetti, the summary, and the files that
// were skipped, which the user can save as a CSV file.
import { useSelector } from "@xstate/react";
import confetti from "canvas-confetti";
import { useCallback, useEffect, useState } from "react";

import { App, emit, isUnboundError } from "../api";
import { TOAST_ERROR, TOAST_SUCCESS } from "../events";
import { groupSkipped, moreLine, skippedCSV, skippedHeadline, uploadSummary } from "../logic/skipped";
import { useAgentActor } from "../providers/AgentStateProvider";
import { Button, Icon } from "../ui/kit";

export const CONFETTI_PIECES = 500;
// Above the page, below the menu drawer (30), the overlays, dialogs and
// toasts, which stay readable and usable while it falls.
export const CONFETTI_LAYER = 20;
export const CSV_FILENAME = "skipped-files.csv";

const reducedMotion = () =>
  typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

// Pages without a 2D canvas (test environments) get no confetti.
let drawable: boolean | null = null;
function canDraw(): boolean {
  if (drawable === null) {
    try {
      drawable = document.createElement("canvas").getContext("2d") !== null;
    } catch {
      drawable = false;
    }
  }
  return drawable;
}

// One full-window canvas, drawn on the page's own thread (no worker loaded
// from a blob address).
let shooter: confetti.CreateTypes | null = null;
function fire(): confetti.CreateTypes {
  if (!shooter) shooter = confetti.create(undefined, { resize: true, useWorker: false, disableForReducedMotion: true });
  return shooter;
}

// One burst; nothing when the user prefers reduced motion.
export function burst() {
  if (reducedMotion() || !canDraw()) return;
  void fire()({
    particleCount: CONFETTI_PIECES,
    spread: 100,
    startVelocity: 45,
    origin: { y: 0.6 },
    zIndex: CONFETTI_LAYER,
    disableForReducedMotion: true,
  });
}

// Without a bound save operation (a page opened outside the agent) the
// browser's own download does it.
function download(filename: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "text/csv;charset=utf-8" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function UploadCompleteScreen() {
  const actor = useAgentActor();
  const stats = useSelector(actor, (s) => s.context.stats);
  const skipped = useSelector(actor, (s) => s.context.skipped);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    burst();
    return () => {
      shooter?.reset();
    };
  }, []);

  const [foldersLine, filesLine] = uploadSummary(stats, skipped.length);
  const groups = groupSkipped(skipped);

  const save = useCallback(async () => {
    setSaving(true);
    const text = skippedCSV(skipped);
    try {
      const saved = await App.SaveCSVFile(CSV_FILENAME, text);
      if (saved) void emit(TOAST_SUCCESS, `Saved to ${saved}`).catch(() => {});
    } catch (e) {
      if (isUnboundError(e)) {
        download(CSV_FILENAME, text);
      } else {
        void emit(TOAST_ERROR, `Could not save the list: ${typeof e === "string" ? e : "unknown error"}`).catch(() => {});
      }
    } finally {
      setSaving(false);
    }
  }, [skipped]);

  return (
    <section className="screen screen-complete" aria-labelledby="complete-title">
      <button type="button" className="celebrate" aria-label="Celebrate again" onClick={burst}>
        <Icon name="celebrate" size={22} />
      </button>
      <h1 id="complete-title">Upload Complete!</h1>
      <p>
        Your upload was received. Orlank will now process the files into your Orlank account, which may take some time.
      </p>
      <p>
        Please let your migration specialist know that you've completed the upload so they can begin processing files on
        our end.
      </p>
      <h2>Upload Summary</h2>
      <ul className="summary">
        <li>{foldersLine}</li>
        <li>{filesLine}</li>
      </ul>
      {skipped.length > 0 && (
        <>
          <h2>Skipped Files</h2>
          <p>{skippedHeadline(skipped.length)}</p>
          {groups.map((g) => (
            <div key={g.extractId} className="skipped-group">
              <h3>{`Folder: ${g.extractId}`}</h3>
              <ul>
                {g.shown.map((e, i) => (
                  <li key={`${e.path}-${i}`}>{e.reason ? `${e.path} — ${e.reason}` : e.path}</li>
                ))}
              </ul>
              {moreLine(g) && <p className="skipped-more">{moreLine(g)}</p>}
            </div>
          ))}
          <Button variant="secondary" onClick={() => void save()} loading={saving}>
            Save list as CSV
          </Button>
        </>
      )}
    </section>
  );
}
