/*
 * Both safeEmit forms forward to shellutil::SafeEmitWith, one with an empty argument list, the
 * other with its single JSON value moved in.
 */
#include "authservice/emit.h"

#include <utility>

namespace orlank::authservice {

void safeEmit(const shellutil::Emitter& emit, const core::ContextPtr& ctx, const std::string& name) {
  shellutil::SafeEmitWith(ctx, emit, name, {});
}

void safeEmit(const shellutil::Emitter& emit, const core::ContextPtr& ctx, const std::string& name,
              core::Json arg) {
  shellutil::SafeEmitWith(ctx, emit, name, {std::move(arg)});
}

}  // namespace orlank::authservice
