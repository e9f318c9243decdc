// An environment variable set (or unset, with a null value) for the life of
// one object, and restored to what it was afterwards. Tests only; not for
// concurrent use with other threads reading the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace orlank::testutil {

#ifdef _WIN32
// The C runtime keeps its narrow and wide copies of the environment in step.
inline void setenv(const char* name, const char* value, int) { _putenv_s(name, value); }
inline void unsetenv(const char* name) { _putenv_s(name, ""); }
#else
using ::setenv;
using ::unsetenv;
#endif

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      testutil::setenv(name, value, 1);
    } else {
      testutil::unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) {
      testutil::setenv(name_, old_->c_str(), 1);
    } else {
      testutil::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace orlank::testutil
