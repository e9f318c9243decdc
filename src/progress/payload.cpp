/*
 * Turns a progress record into JSON and sends it through one shared emitter; stage, step and steps
 * are written even when zero or empty.
 */
#include "progress/payload.h"

#include "shellutil/events.h"

namespace orlank::progress {

core::Json Payload::ToJSON() const {
  core::Json j = core::Json::object();
  j["stage"] = stage;
  j["step"] = step;
  j["steps"] = steps;
  if (part != 0) j["part"] = part;
  if (partTotal != 0) j["partTotal"] = partTotal;
  if (!message.empty()) j["message"] = message;
  if (!extractID.empty()) j["extractId"] = extractID;
  if (bytes != 0) j["bytes"] = bytes;
  if (total != 0) j["total"] = total;
  return j;
}

shellutil::Emitter& PackageEmitter() {
  // Built on the first call and returned by reference, so assigning to it changes what later Emit
  // calls use.
  static shellutil::Emitter e = shellutil::ShellEmitter();
  return e;
}

void Emit(const core::ContextPtr& ctx, const Payload& p) {
  shellutil::SafeEmitWith(ctx, PackageEmitter(), shellutil::kEventAgentProgress, {p.ToJSON()});
}

}  // namespace orlank::progress
