// Errors as values.
//
// An Error carries its own text, an optional wrapped cause and optional typed
// detail. Message() is the whole chain: Wrap("encode manifest", cause) reads
// "encode manifest: <cause>". Callers never parse the text to decide what to
// do; they test the chain with Is (a sentinel) or As<T> (typed detail such as
// an HTTP status). No exception crosses a module boundary: functions that can
// fail return Result<T> (std::expected<T, Error>) or Status.
//
// Errors are immutable and cheap to copy (the cause is shared), so they may be
// handed between threads freely.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orlank::core {

// A named error value that callers compare by identity, like a Go sentinel
// (`ErrAgentInvalidated`). Declare one as `inline const Sentinel kErrX{"text"}`.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text) : text_(std::move(text)) {}
  // The sentinel itself as an error; Is(sentinel) holds.
  Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}  // NOLINT(google-explicit-constructor)

  // The whole text: this level's text, then ": " and the cause's message.
  std::string Message() const;
  // Only this level's text (the prefix of a wrapped error).
  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any cause is the sentinel.
  bool Is(const Sentinel& s) const;
  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (const T* d = std::any_cast<T>(&e->detail_)) return d;
    }
    return nullptr;
  }

  // Returns a copy carrying typed detail (any copyable value).
  template <class T>
  Error WithDetail(T detail) const {
    Error e = *this;
    e.detail_ = std::move(detail);
    return e;
  }
  // Returns a copy that also counts as the sentinel, keeping this text.
  Error Marked(const Sentinel& s) const {
    Error e = *this;
    e.sentinel_ = &s;
    return e;
  }

  friend Error Wrap(std::string prefix, Error cause);

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* sentinel_ = nullptr;
  std::any detail_;
};

// "prefix: <cause>", keeping the cause recognisable to Is/As.
Error Wrap(std::string prefix, Error cause);

// fmt-formatted error text: Errorf("path does not exist: {}", path).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A value or the reason there is none. [[nodiscard]]: a failure nobody looks
// at is a fault that hides, so a caller that means to drop one says so with
// (void) and a comment saying why. Everything std::expected offers works;
// its monadic operations give back std::expected, which converts.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};
// Success or the reason for failing; [[nodiscard]] like Result.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline Status Ok() { return {}; }

// An operating-system failure: the text of errno as the C library words it,
// with the errno value as detail (tests use As<ErrnoDetail>()).
struct ErrnoDetail {
  int code = 0;
};
Error ErrnoError(int code);
// "op path: <strerror>", like Go's *PathError ("open /x: no such file or directory").
Error PathError(std::string_view op, std::string_view path, int code);

}  // namespace orlank::core

template <>
struct fmt::formatter<orlank::core::Error> : fmt::formatter<std::string> {
  auto format(const orlank::core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};
