// The update banner and the critical-update dialog, fed by "update:available".
import { useEffect, useState } from "react";

import { on, openURL, quit } from "../api";
import { UPDATE_AVAILABLE } from "../events";
import { isObject } from "../machine/normalize";
import type { UpdateInfo } from "../types";
import { Button, Icon, Modal } from "../ui/kit";

export function parseUpdateInfo(p: unknown): UpdateInfo | null {
  if (!isObject(p) || typeof p.version !== "string") return null;
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  return {
    version: p.version,
    level: text(p.level),
    date: text(p.date),
    releaseNotes: text(p.releaseNotes),
    downloadUrl: text(p.downloadUrl),
  };
}

function urlPath(url: string | undefined): string {
  try {
    return url ? new URL(url).pathname : "";
  } catch {
    return "";
  }
}

// What the download is, when it is not the Windows installer: a Linux agent is
// offered its Debian package, which the package manager can install instead.
export function downloadHint(url: string | undefined): string | null {
  if (urlPath(url).toLowerCase().endsWith(".deb")) {
    return "The download is the Debian package: open it to install the update, or update through your package manager.";
  }
  return null;
}

function download(info: UpdateInfo) {
  if (info.downloadUrl) void openURL(info.downloadUrl).catch((e) => console.warn("update: download not opened", e));
}

export function UpdateBanner({ info, onLater }: { info: UpdateInfo; onLater: () => void }) {
  return (
    <div className="update-banner" role="status">
      <Icon name="info" />
      <span>Update available: v{info.version}</span>
      <Button variant="secondary" onClick={() => download(info)} disabled={!info.downloadUrl}>
        Download
      </Button>
      {downloadHint(info.downloadUrl) && <span className="update-hint">{downloadHint(info.downloadUrl)}</span>}
      <Button variant="ghost" onClick={onLater}>
        Later
      </Button>
    </div>
  );
}

export function CriticalUpdateModal({ info }: { info: UpdateInfo }) {
  return (
    <Modal
      open
      role="alertdialog"
      title="Critical Update Required"
      footer={
        <>
          <Button variant="secondary" onClick={() => void quit().catch((e) => console.warn("update: quit failed", e))}>
            Quit
          </Button>
          <Button onClick={() => download(info)}>Download Update</Button>
        </>
      }
    >
      <p>
        A critical update (v{info.version}) is required to continue using this application. Please download and install the
        update to ensure compatibility and security.
      </p>
      {downloadHint(info.downloadUrl) && <p className="update-hint">{downloadHint(info.downloadUrl)}</p>}
      {info.releaseNotes && (
        <>
          <h3 className="release-notes-title">What&apos;s New:</h3>
          <p className="release-notes">{info.releaseNotes}</p>
        </>
      )}
    </Modal>
  );
}

export function UpdateNotices() {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [dismissed, setDismissed] = useState(false);
  useEffect(
    () =>
      on(UPDATE_AVAILABLE, (p) => {
        const next = parseUpdateInfo(p);
        if (!next) return;
        setInfo(next);
        setDismissed(false);
      }),
    [],
  );
  if (!info) return null;
  if (info.level === "critical") return <CriticalUpdateModal info={info} />;
  if (dismissed) return null;
  return <UpdateBanner info={info} onLater={() => setDismissed(true)} />;
}
