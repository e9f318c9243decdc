// The events the work runner sends to the window, and the one way it sends them.
//
// Every event of the package except "agent:progress" goes through the event
// sink (emitEvent): the guarded emission of shellutil on the package's
// emitter, so an event on a cancelled run's context, or before the window
// exists, is dropped rather than sent. "agent:progress" goes through the
// progress package's own emitter. Tests replace both emitters.
//
// Names are the system's own; the page matches them exactly.
#pragma once

#include <string>

#include "core/context.h"
#include "shellutil/emit.h"

namespace orlank::agent {

inline constexpr char kEventExtractStart[] = "agent:extract:start";
inline constexpr char kEventExtractCompleted[] = "agent:extract:completed";
inline constexpr char kEventExtractSkipped[] = "agent:extract:skipped";

// Replaces the package's emitter (initially the window shell's) and returns
// the one it replaced. Any thread; runs in flight may still use the old one
// for an event already on its way.
shellutil::Emitter SetEventEmitter(shellutil::Emitter e);

// The event sink: SafeEmitWith(ctx, <package emitter>, name, args).
void emitEvent(const core::ContextPtr& ctx, const std::string& name, const shellutil::EventArgs& args = {});

}  // namespace orlank::agent
