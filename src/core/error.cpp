#include "core/error.h"

#include <cstring>

namespace orlank::core {

std::string Error::Message() const {
  if (!cause_) return text_;
  if (text_.empty()) return cause_->Message();
  return text_ + ": " + cause_->Message();
}

bool Error::Is(const Sentinel& s) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->sentinel_ == &s) return true;
  }
  return false;
}

Error Wrap(std::string prefix, Error cause) {
  Error e(std::move(prefix));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error ErrnoError(int code) {
  char buf[256];
#ifdef _WIN32
  std::string text = strerror_s(buf, sizeof buf, code) == 0 ? std::string(buf) : "errno " + std::to_string(code);
  if (code == ELOOP) text = "too many levels of symbolic links";  // a refused reparse point
#else
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(code, buf, sizeof buf);
#endif
  // Lower case like the rest of our error texts ("no such file or directory").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(std::move(text)).WithDetail(ErrnoDetail{code});
}

Error PathError(std::string_view op, std::string_view path, int code) {
  return Wrap(fmt::format("{} {}", op, path), ErrnoError(code));
}

}  // namespace orlank::core
