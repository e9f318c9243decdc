/*
 * Names the agent's temporary work folder, creates or checks it, and empties it. ClearWorkDir goes
 * through PrepareWorkDir first, so nothing is removed from a folder that fails the checks.
 */
#include "platform/work_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"
#include "core/path.h"
#include "platform/single_instance.h"

namespace orlank::platform {

std::string AgentWorkDir() { return core::JoinPath(core::TempDir(), "orlank-work-" + AppDataScope()); }

core::Status PrepareWorkDir(const std::string& dir) {
  auto info = core::Lstat(dir);
  if (!info) {
    const auto* e = info.error().As<core::ErrnoDetail>();
    // Only a missing folder leads to creation; other lstat failures are returned.
    if (e == nullptr || e->code != ENOENT) return core::Fail(info.error());
    if (auto st = core::MkdirAll(dir, 0700); !st) return st;
    // Read again so that a newly created folder passes through the same checks as an existing one.
    info = core::Lstat(dir);
    if (!info) return core::Fail(info.error());
  }
  if (!info->IsDir()) return core::Failf("workdir {}: not a folder", dir);
#ifndef _WIN32
  // Only this user's folder, which nobody else can fill: lstat's owner is
  // the folder's, not that of a link's target.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return core::Fail(core::PathError("lstat", dir, errno));
  if (st.st_uid != ::getuid()) return core::Failf("workdir {}: owned by uid {}", dir, st.st_uid);
  // 022 covers the write bits of group and others: 0755 passes, while 0770 leaves 020 and is
  // refused.
  if ((st.st_mode & 022) != 0) {
    return core::Failf("workdir {}: mode {:04o}, others may write", dir, st.st_mode & 07777);
  }
#endif
  return core::Ok();
}

core::Status ClearWorkDir(const std::string& dir) {
  if (auto st = PrepareWorkDir(dir); !st) return st;
  auto entries = core::ReadDir(dir);
  if (!entries) return core::Fail(entries.error());
  for (const auto& e : *entries) {
    if (auto st = core::RemoveAll(core::JoinPath(dir, e.name)); !st) return st;
  }
  return core::Ok();
}

}  // namespace orlank::platform
