// A real folder tree on disk for the folder-analysis tests: made in the
// system temporary folder, removed when the fixture goes. Large files are
// sparse, so a "3 GiB" file costs no disk space.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <string>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/path.h"

namespace orlank::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = core::JoinPath(core::TempDir(), "orlank-test-XXXXXX");
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    root_ = tmpl;
  }
  ~TempTree() {
    // Put back permissions a test took away, so the tree can be removed.
    ::chmod(root_.c_str(), 0755);
    (void)core::WalkDir(root_, [](const core::WalkEntry& e, const core::Error*) {
      if (e.type == core::FileType::Directory) ::chmod(e.path.c_str(), 0755);
      return core::WalkAction::Continue;
    });
    (void)core::RemoveAll(root_);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : core::JoinPath(root_, rel); }

  // A file of `size` bytes (sparse beyond the first bytes), parents made.
  std::string file(const std::string& rel, int64_t size = 1) const {
    std::string p = path(rel);
    EXPECT_TRUE(core::MkdirAll(core::DirName(p), 0755).has_value()) << p;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << p;
    if (size > 0) {
      EXPECT_EQ(::write(fd, "x", 1), 1);
      EXPECT_EQ(::ftruncate(fd, size), 0);
    }
    ::close(fd);
    return p;
  }
  std::string dir(const std::string& rel) const {
    std::string p = path(rel);
    EXPECT_TRUE(core::MkdirAll(p, 0755).has_value()) << p;
    return p;
  }
  void symlink(const std::string& target, const std::string& rel) const {
    std::string p = path(rel);
    EXPECT_TRUE(core::MkdirAll(core::DirName(p), 0755).has_value());
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
  }
  bool exists(const std::string& rel) const { return core::Exists(path(rel)); }

 private:
  std::string root_;
};

// Runs fn on a thread that cannot bypass file permissions, so a folder made
// unreadable with chmod stays unreadable even when the tests run as root.
// Capabilities belong to a thread on Linux, so the raw capset call (not a
// process-wide one) leaves the rest of the test process alone.
template <class F>
void WithoutPermissionBypass(F&& fn) {
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
      ::syscall(SYS_capset, &hdr, data);
    }
    fn();
  });
  t.join();
}

}  // namespace orlank::testing
