// On the migration screen while the upload speed limit holds uploads back:
// the cap and its hours. Asked again every LIMIT_RECHECK_MS, so a window
// that opens or closes during the run, or a change in the Preferences, shows
// without a reload.
import { useEffect, useState } from "react";

import { App } from "../api";
import { normalizeUploadLimit, uploadLimitText, type UploadLimit } from "../logic/uploadLimit";
import { Icon } from "../ui/kit";

export const LIMIT_RECHECK_MS = 15_000;

export function UploadLimitNotice({ recheckMs = LIMIT_RECHECK_MS }: { recheckMs?: number }) {
  const [limit, setLimit] = useState<UploadLimit | null>(null);
  useEffect(() => {
    let live = true;
    const ask = () =>
      App.GetUploadLimit().then(
        (v) => live && setLimit(normalizeUploadLimit(v)),
        () => live && setLimit(null),
      );
    void ask();
    const timer = setInterval(() => void ask(), recheckMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [recheckMs]);
  if (!limit?.enabled || !limit.inForce) return null;
  return (
    <p className="notice limit-notice" role="status">
      <Icon name="info" /> {uploadLimitText(limit)}
    </p>
  );
}
