// The one way the account service sends its events (names in events.h).
//
// Every event of the package goes through SafeEmit, the guarded emission of
// shellutil: an event without a live application context (before start-up,
// after shutdown, in a torn-down run) is dropped with a debug line, and an
// emitter that throws is stopped there. Names are the system's own; the page
// and the tests match them exactly.
//
// Stateless; callable from any thread. SafeEmit takes no lock, so callers
// decide what they hold while emitting (see service.h).
#pragma once

#include <string>

#include "core/context.h"
#include "core/json.h"
#include "hub/events.h"
#include "shellutil/emit.h"

namespace orlank::hub {

// Sends one event (no argument) on ctx through the guarded emission.
void SafeEmit(const shellutil::Emitter& emit, const core::ContextPtr& ctx, const std::string& name);
// Sends one event with its single argument.
void SafeEmit(const shellutil::Emitter& emit, const core::ContextPtr& ctx, const std::string& name,
              core::Json arg);

}  // namespace orlank::hub
