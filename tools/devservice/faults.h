// Faults that tests inject into the stand-in.
//
// A FaultBoard holds armed faults, each with a count of requests it still
// applies to; a request consumes one count of the first matching fault. The
// board is thread-safe. JSON form (POST /admin/faults):
//   {"kind": "put_status", "count": 2, "status": 503, "scope": "package"}
//   {"kind": "put_drop", "after_bytes": 65536, "scope": "package"}
//                                                  drop the connection mid-body
//   {"kind": "put_early_ok", "after_bytes": 0, "scope": "package"}
//        answer 200 once after_bytes of the body have arrived (0: before any),
//        then swallow the rest without storing it, as a proxy or a broken
//        endpoint answering early does; scope: the upload type it applies to
//        ("manifest", "package", "dms", "log" or "any")
//   {"kind": "delay", "delay_ms": 1500, "scope": "api"|"put"|"any"}
//   {"kind": "expired_urls", "count": 1}           next upload URLs are already expired
//   {"kind": "api_401"}                            next agents/user API call answers 401
//   {"kind": "register_409"}                       next registration answers 409
//   {"kind": "instruction_status", "status": 503}  next instruction GET answers 5xx
//   {"kind": "agent_list_status", "status": 500, "count": 6}
//                                                  next agent-list GETs answer that status
//   {"kind": "instruction_not_json"}               next instruction GET answers 200 with an HTML page
//   {"kind": "instruction_oversized"}              next instruction GET answers 200 with 9 MiB of JSON
//   {"kind": "put_redirect", "scope": "package"}   next upload answers 307 to the same URL
//   {"kind": "put_drip", "delay_ms": 300, "scope": "package"}
//                                                  next upload is read slowly: a pause of
//                                                  delay_ms after every MiB (a slow line
//                                                  that never stalls while the pause is short)
//   {"kind": "drop", "duration_ms": 5000}          for that long from arming, every request
//                                                  but the admin API loses its connection
//                                                  unanswered (a service out of reach)
//   {"kind": "clear"}                              disarms everything
// "count" defaults to 1; a drop ignores it and ends with its duration. The
// put faults' scope (default "any") is the upload type they apply to.
// The board counts what it served per kind (Served): a fault taken by a
// request, and every request a drop lost, so a test can tell its fault fired.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orlank::devservice {

enum class FaultKind {
  PutStatus, PutDrop, Delay, ExpiredURLs, API401, Register409, InstructionStatus, PutEarlyOK,
  AgentListStatus, Drop, InstructionNotJSON, InstructionOversized, PutRedirect, PutDrip
};

struct Fault {
  FaultKind kind = FaultKind::PutStatus;
  int count = 1;
  int status = 0;
  std::chrono::milliseconds delay{0};  // for Delay; for PutDrip the pause per MiB
  int64_t afterBytes = 0;
  std::string scope = "any";  // for Delay: "api", "put" or "any"; for the put faults: an upload type or "any"
  std::chrono::milliseconds duration{0};             // for Drop
  std::chrono::steady_clock::time_point until{};     // for Drop: set when armed

  static core::Result<Fault> FromJSON(const core::Json& j);
  core::Json ToJSON() const;
};

class FaultBoard {
 public:
  void Arm(Fault f);
  void Clear();
  // Consumes one count of the first armed fault of the kind (and, for Delay
  // and PutEarlyOK, of a matching scope) and returns it.
  std::optional<Fault> Take(FaultKind kind, std::string_view scope = "any");
  // True while an armed drop lasts; an expired one is disarmed here.
  bool Dropping();
  core::Json State() const;
  // Kind name -> how many requests a fault of that kind was served to.
  core::Json Served() const;

 private:
  mutable std::mutex mu_;
  std::vector<Fault> armed_;
  std::map<std::string, int> served_;
};

}  // namespace orlank::devservice
