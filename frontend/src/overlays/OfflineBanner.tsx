import { OFFLINE_TEXT, useNetwork } from "../providers/NetworkProvider";
import { Icon } from "../ui/kit";

export function OfflineBanner() {
  const { connectionStatus } = useNetwork();
  if (connectionStatus !== "offline") return null;
  return (
    <div className="offline-banner" role="status">
      <Icon name="offline" />
      <span>{OFFLINE_TEXT}</span>
    </div>
  );
}
