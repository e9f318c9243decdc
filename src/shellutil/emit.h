// Guarded event emission toward the window.
//
// Background tasks send events that may arrive before the window exists, after
// it closed or while a run is torn down. SafeEmitWith drops such events with a
// debug line instead of failing, and stops an emitter's exception at this
// point (a warning line). It never fails toward its caller and takes no lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace orlank::shellutil {

using EventArgs = std::vector<core::Json>;
// Hands an event to the window shell. Events carry at most one argument.
using Emitter = std::function<void(const core::ContextPtr& ctx, const std::string& name,
                                   const EventArgs& args)>;

void SafeEmitWith(const core::ContextPtr& ctx, const Emitter& emit, const std::string& name,
                  const EventArgs& args = {});

// The window shell's own event emission; empty until the shell installs it.
// Packages start their emitter variables from this and tests replace them.
Emitter ShellEmitter();
void SetShellEmitter(Emitter e);

}  // namespace orlank::shellutil
