// What both transports share: the file body, the answer's header lookup,
// the URL without its query and the error of an answer over its limit.
#include <algorithm>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/sysio.h"
#include "http/transport.h"

namespace orlank::http {

core::Result<size_t> FileBody::Read(char* buf, size_t n) {
  if (size_ >= 0) {
    const int64_t left = size_ - offset_;
    if (left <= 0) return size_t{0};
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
  }
  for (;;) {
    ssize_t got = core::sys::Pread(fd_, buf, n, offset_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::Fail(core::PathError("read", path_, errno));
    if (got == 0 && size_ < 0) return size_t{0};
    // The file shrank under us: the announced length can no longer be sent.
    if (got == 0) return core::Failf("read {}: file shorter than its announced {} bytes", path_, size_);
    offset_ += got;
    return static_cast<size_t>(got);
  }
}

std::string WithoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

core::Error AnswerTooLargeError(std::string_view url, int64_t limit) {
  std::string size;
  if (limit > 0 && limit % (int64_t{1} << 20) == 0) size = fmt::format("{} MiB", limit >> 20);
  else if (limit > 0 && limit % 1024 == 0) size = fmt::format("{} KiB", limit >> 10);
  else size = fmt::format("{} bytes", limit);
  return core::Errorf("answer from {} exceeds {}", WithoutQuery(url), size).Marked(kErrAnswerTooLarge);
}

}  // namespace orlank::http
