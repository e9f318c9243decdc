// URLs and percent-encoding with the rules our service and browser expect
// (those of Go's net/url, which the service side uses too).
//
//   QueryEscape("a b&c")   == "a+b%26c"      (query component / form value)
//   PathEscape("a b/c")    == "a%20b%2Fc"    (one path segment)
//   FragmentEscape("/x?y=a b") == "/x?y=a%20b" (keeps "/", "?", "=", "&" ...)
//   Values{{"b",{"2"}},{"a",{"1"}}}.Encode() == "a=1&b=2" (sorted by key)
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orlank::core {

std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
std::string FragmentEscape(std::string_view s);
// Decodes %XX (and "+" as a space when plusIsSpace). Fails on a bad escape.
Result<std::string> Unescape(std::string_view s, bool plusIsSpace);
inline Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
inline Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

// A multi-valued query, keys in ascending order.
class Values {
 public:
  Values() = default;
  Values(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init)
      : m_(init) {}
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const { return m_.find(std::string(key)) != m_.end(); }
  void Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }
  void Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }
  void Del(std::string_view key) { m_.erase(std::string(key)); }
  const std::map<std::string, std::vector<std::string>>& All() const { return m_; }
  // "k=v&k2=v2", form-encoded, keys sorted.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// Parses a query string; malformed pairs are skipped (their first error is
// returned beside the values, as the service side does).
Values ParseQuery(std::string_view query, std::optional<Error>* firstError = nullptr);

struct URL {
  std::string scheme;    // lower case
  std::string user;      // decoded userinfo, rarely used
  std::string host;      // host[:port], as written
  std::string path;      // decoded
  std::string rawQuery;  // without "?"
  std::string fragment;  // decoded
  bool hasQuery = false;     // "?" present
  bool hasFragment = false;  // "#" present
  bool opaque = false;       // "scheme:opaque" without "//"

  // Host without the port.
  std::string Hostname() const;
  std::string Port() const;
  Values Query() const { return ParseQuery(rawQuery); }
  // The URL written back, path escaped for a path and fragment for a fragment.
  std::string String() const;
  // Resolves a path reference against this URL: base "https://h/app" joined
  // with "/wg/token" gives "https://h/wg/token".
  URL WithPath(std::string_view path) const;
};

// Parses an absolute or relative URL. Fails on a bad escape, a control
// character, or a scheme that is not letters/digits/+/-/. after a letter.
Result<URL> ParseURL(std::string_view raw);

}  // namespace orlank::core
