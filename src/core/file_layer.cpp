/*
 * Forwards durable-write calls to the system and keeps one process-wide pointer that can redirect
 * them to another layer. A null pointer stands for the system layer.
 */
#include "core/file_layer.h"

#include <atomic>

namespace orlank::core {
namespace {

class SystemLayer final : public FileLayer {
 public:
  int Open(const std::string& path, int flags, int mode) override { return sys::Open(path, flags, mode); }
  ssize_t Write(int fd, const void* buf, size_t n) override { return sys::Write(fd, buf, n); }
  int Fsync(int fd) override { return sys::Fsync(fd); }
  int Close(int fd) override { return sys::Close(fd); }
  int Rename(const std::string& from, const std::string& to) override { return sys::Rename(from, to); }
  int SyncDir(const std::string& dir) override {
#ifdef _WIN32
    (void)dir;
    return 0;
#else
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = ::fsync(fd);
    // close may overwrite errno, so the value left by fsync is kept and put back for the caller.
    int e = errno;
    ::close(fd);
    errno = e;
    return r;
#endif
  }
  int Unlink(const std::string& path) override { return sys::Unlink(path); }
};

std::atomic<FileLayer*> current{nullptr};

}  // namespace

FileLayer& SystemFileLayer() {
  static SystemLayer layer;
  return layer;
}

FileLayer& CurrentFileLayer() {
  // Loaded once, so a concurrent SetFileLayer(nullptr) cannot turn the pointer null between the
  // test and the dereference.
  FileLayer* l = current.load();
  return l != nullptr ? *l : SystemFileLayer();
}

void SetFileLayer(FileLayer* layer) { current.store(layer); }

}  // namespace orlank::core
