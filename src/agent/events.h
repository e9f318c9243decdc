// The events the work runner sends to the window, and the one sink they go
// through.
//
// A run's pipelines are handed one EventSink and send every event through it,
// "agent:progress" included. A sink built from an emitter sends everything
// there; the default sink is the window's: the package's emitter for the
// agent's events and the progress package's emitter for "agent:progress"
// (tests and the account service replace those two). Either way the emission
// is guarded (shellutil::SafeEmitWith): an event on a cancelled run's context,
// or before the window exists, is dropped rather than sent.
//
// Names are the system's own; the page matches them exactly.
//
// Threads: a sink is a value, copied into each pipeline; Emit may be called
// from any thread (upload progress comes from the HTTP client's side).
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "progress/payload.h"
#include "shellutil/emit.h"

namespace orlank::agent {

inline constexpr char kEventExtractStart[] = "agent:extract:start";
inline constexpr char kEventExtractCompleted[] = "agent:extract:completed";
inline constexpr char kEventExtractSkipped[] = "agent:extract:skipped";

class EventSink {
 public:
  // The window's sink (the package emitters, looked up at each event).
  EventSink() = default;
  // Every event through e; an empty e is the window's sink.
  explicit EventSink(shellutil::Emitter e) : emit_(std::move(e)) {}

  void Emit(const core::ContextPtr& ctx, const std::string& name, const shellutil::EventArgs& args = {}) const;
  // "agent:progress" with p.
  void Progress(const core::ContextPtr& ctx, const progress::Payload& p) const;
  // "agent:extract:completed" {"id", "files" (when files >= 0)}; nothing for
  // an empty ID or a null ctx.
  void ExtractCompleted(const core::ContextPtr& ctx, const std::string& extractID, int64_t files) const;

 private:
  shellutil::Emitter emit_;
};

// Replaces the package's emitter (initially the window shell's) and returns
// the one it replaced. Any thread; runs in flight may still use the old one
// for an event already on its way.
shellutil::Emitter SetEventEmitter(shellutil::Emitter e);

}  // namespace orlank::agent
