// Event names that more than one package sends, each defined once.
//
// A package's own events live in its events.h; the names here are sent from
// several places (the account service and the work runner both report errors
// and statistics, the folder commands and the manifest cache both report scan
// progress). The page's list of names is checked against every events.h.
#pragma once

namespace orlank::shellutil {

// A pipeline or instruction failure: message text.
inline constexpr char kEventAgentError[] = "agent:error";
// The service's statistics object.
inline constexpr char kEventAgentStats[] = "agent:stats";
// The progress record of a run (progress::Payload).
inline constexpr char kEventAgentProgress[] = "agent:progress";
// The source folder is no longer reachable: its path.
inline constexpr char kEventSourceDisconnected[] = "agent:source_disconnected";
// Folder scan progress: a small map.
inline constexpr char kEventScanProgress[] = "scan:progress";

}  // namespace orlank::shellutil
