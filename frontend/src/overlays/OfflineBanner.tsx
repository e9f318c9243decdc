import { useNetwork } from "../providers/NetworkProvider";
import { Icon } from "../ui/kit";

// While offline: why (the browser is offline, or the service does not
// answer). Controls that need the service point here for their reason.
export const OFFLINE_BANNER_ID = "offline-reason";

export function OfflineBanner() {
  const { connectionStatus, offlineReason } = useNetwork();
  if (connectionStatus !== "offline" || !offlineReason) return null;
  return (
    <div className="offline-banner" role="status" id={OFFLINE_BANNER_ID}>
      <Icon name="offline" />
      <span>{offlineReason}</span>
    </div>
  );
}

// A short note beside an action that needs the service, while it cannot run.
export function NeedsServiceNote() {
  const { connectionStatus, offlineReason } = useNetwork();
  if (connectionStatus !== "offline" || !offlineReason) return null;
  return <p className="needs-service">{`Unavailable while offline: ${offlineReason}`}</p>;
}
