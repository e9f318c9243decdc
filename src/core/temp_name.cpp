#include "core/temp_name.h"

#include <cerrno>
#include <cstdint>
#include <random>

#include "core/path.h"

namespace orlank::core {

Result<TempFile> CreateTempWith(std::string_view dir, std::string_view pattern, std::string_view separators,
                                const std::function<int(const std::string& path)>& create) {
  const std::string d = dir.empty() ? TempDir() : std::string(dir);
  if (pattern.find_first_of(separators) != std::string_view::npos) {
    return Fail(Errorf("pattern contains path separator"));
  }
  const size_t star = pattern.rfind('*');
  const std::string prefix(star == std::string_view::npos ? pattern : pattern.substr(0, star));
  const std::string suffix(star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1));
  thread_local std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = JoinPath(d, prefix + std::to_string(static_cast<uint32_t>(rng())) + suffix);
    const int fd = create(path);
    if (fd >= 0) return TempFile{path, fd};
    if (errno != EEXIST) return Fail(PathError("open", path, errno));
  }
  return Fail(Errorf("createtemp {}: too many attempts", d));
}

}  // namespace orlank::core
