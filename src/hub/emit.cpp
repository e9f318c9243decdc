/*
 * Forwards both SafeEmit overloads to one guarded call, with an argument list that is empty or
 * holds the single value.
 */
#include "hub/emit.h"

#include <utility>

namespace orlank::hub {

void SafeEmit(const shellutil::Emitter& emit, const core::ContextPtr& ctx, const std::string& name) {
  shellutil::SafeEmitWith(ctx, emit, name, {});
}

void SafeEmit(const shellutil::Emitter& emit, const core::ContextPtr& ctx, const std::string& name,
              core::Json arg) {
  shellutil::SafeEmitWith(ctx, emit, name, {std::move(arg)});
}

}  // namespace orlank::hub
