// The "agent:progress" record and its emission.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "shellutil/emit.h"

namespace orlank::progress {

using Stage = std::string;
inline const Stage kStagePrepare = "prepare";
inline const Stage kStagePresign = "presign";
inline const Stage kStageUpload = "upload";
inline const Stage kStageFinalize = "finalize";
inline const Stage kStageZip = "zip";

struct Payload {
  Stage stage;
  int step = 0;
  int steps = 0;
  int part = 0;       // written when not zero
  int partTotal = 0;  // written when not zero
  std::string message;    // written when not empty
  std::string extractID;  // written when not empty
  int64_t bytes = 0;      // written when not zero
  int64_t total = 0;      // written when not zero

  core::Json ToJSON() const;
};

// The package's emitter; starts as the window shell's and may be replaced.
shellutil::Emitter& PackageEmitter();
// SafeEmitWith(ctx, PackageEmitter(), "agent:progress", {p}).
void Emit(const core::ContextPtr& ctx, const Payload& p);

}  // namespace orlank::progress
