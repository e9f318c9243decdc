/*
 * Splits URLs and query strings into decoded parts and writes them back with the escaping each
 * part needs. One escape routine serves all writers; a mode tells it which reserved characters may
 * stay as they are. ParseURL peels a string from the outside in: fragment, scheme, query,
 * authority, then path. The query stays raw in the URL and is decoded only when ParseQuery turns
 * it into Values, so escaped separators inside a value survive the split. Errors come back as
 * results that quote the offending text.
 */
#include "core/url.h"

#include "core/strings.h"

namespace orlank::core {
namespace {

// The part of a URL being written; it decides which reserved characters would be mistaken for
// delimiters there.
enum class Mode { Path, PathSegment, QueryComponent, Fragment, UserPassword };

// Letters, digits and "-_.~" stay plain in each mode. Reserved characters depend on the mode, and
// whatever is left, such as a space, "%" or a byte above 0x7F, is escaped.
bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        // "/" would end the segment here, while Mode::Path keeps it because a whole path is
        // written at once.
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are taken as unsigned, since a negative char would index hex out of range. UTF-8 is
  // escaped byte by byte: C3 A9 becomes "%C3%A9".
  for (unsigned char c : s) {
    // A literal "+" is escaped to "%2B" in this mode, so the two stay distinct when decoded.
    if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }
std::string PathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }
std::string FragmentEscape(std::string_view s) { return escape(s, Mode::Fragment); }

// Decodes in one pass and never looks at its own output again: "%2541" gives "%41", not "A".
Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first, so a "%" with fewer than two characters after it is an error
      // and nothing past the end is read.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Fail(Errorf("invalid URL escape {}", Quote(bad)));
      }
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A missing key and an empty first value look the same here; Has tells them apart.
std::string Values::Get(std::string_view key) const {
  auto it = m_.find(std::string(key));
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    for (const auto& v : vs) {
      // Each pair writes at least "=", so a non-empty out means a pair came before. A key without
      // values writes nothing.
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Values ParseQuery(std::string_view query, std::optional<Error>* firstError) {
  Values v;
  // Splitting comes before decoding, so "a=1%262" stays one pair with the value "1&2".
  for (const auto& part : Split(query, "&")) {
    if (part.empty()) continue;
    if (part.find(';') != std::string::npos) {
      // Only the first error is kept, and an error the caller's optional already holds is not
      // replaced.
      if (firstError && !*firstError) *firstError = Error("invalid semicolon separator in query");
      continue;
    }
    size_t eq = part.find('=');
    // Only the first "=" separates: "a=b=c" gives "b=c". Without one, eq is npos, so the whole
    // part is the key and the value is empty.
    std::string_view rk = std::string_view(part).substr(0, eq);
    std::string_view rv = eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1);
    auto k = QueryUnescape(rk);
    auto val = QueryUnescape(rv);
    if (!k || !val) {
      if (firstError && !*firstError) *firstError = k ? val.error() : k.error();
      continue;
    }
    v.Add(*k, *val);
  }
  return v;
}

std::string URL::Hostname() const {
  // An IPv6 literal is bracketed because it holds colons itself: "[::1]:443" gives "::1".
  if (!host.empty() && host.front() == '[') {
    size_t e = host.find(']');
    return e == std::string::npos ? host : host.substr(1, e - 1);
  }
  size_t c = host.rfind(':');
  return c == std::string::npos ? host : host.substr(0, c);
}

std::string URL::Port() const {
  size_t c = host.rfind(':');
  size_t b = host.rfind(']');
  // A last colon before "]" belongs to the IPv6 address, not to a port, so "[::1]" has none.
  if (c == std::string::npos || (b != std::string::npos && c < b)) return "";
  return host.substr(c + 1);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque && (!scheme.empty() || !host.empty())) {
    out += "//";
    if (!user.empty()) out += escape(user, Mode::UserPassword) + "@";
    out += host;
  }
  // Without this slash a relative path would run into the host name.
  if (!path.empty() && path.front() != '/' && !host.empty()) out += '/';
  out += escape(path, Mode::Path);
  // The flag keeps a bare "?" whose query is empty.
  if (hasQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment || !fragment.empty()) out += "#" + FragmentEscape(fragment);
  return out;
}

// Keeps scheme, user and host. p is taken as an already decoded path, so a "?" in it is written as
// "%3F" and starts no query.
URL URL::WithPath(std::string_view p) const {
  URL u = *this;
  u.path = std::string(p);
  u.rawQuery.clear();
  u.hasQuery = false;
  u.fragment.clear();
  u.hasFragment = false;
  return u;
}

Result<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) return Fail(Errorf("parse {}: net/url: invalid control character in URL", Quote(raw)));
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first because it may itself contain "?", ":" or "/".
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    auto frag = Unescape(rest.substr(h + 1), false);
    if (!frag) return Fail(Wrap(fmt::format("parse {}", Quote(raw)), frag.error()));
    u.fragment = *frag;
    u.hasFragment = true;
    rest = rest.substr(0, h);
  }
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with these, so the text is read as a relative reference without one.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Errorf("parse {}: missing protocol scheme", Quote(raw)));
      u.scheme = ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Any other character ends the search, so a colon after "/" or "?" is not taken for a
    // scheme's.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  // "mailto:a@b" ends here with the path "a@b", not decoded. So does "localhost:8080", as scheme
  // "localhost" and path "8080".
  if (!u.scheme.empty() && !HasPrefix(rest, "/")) {
    u.opaque = true;
    u.path = std::string(rest);
    return u;
  }
  if (HasPrefix(rest, "//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" separates, so earlier ones count as part of the user.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      auto user = Unescape(authority.substr(0, at), false);
      if (!user) return Fail(Wrap(fmt::format("parse {}", Quote(raw)), user.error()));
      u.user = *user;
      authority = authority.substr(at + 1);
    }
    // A percent sign is accepted only with a bracketed host, where an IPv6 zone may need it.
    if (authority.find('%') != std::string_view::npos && authority.find('[') == std::string_view::npos) {
      return Fail(Errorf("parse {}: invalid URL escape in host", Quote(raw)));
    }
    // A port must be digits.
    std::string host(authority);
    // A temporary URL lends its Port method, so brackets are treated the same here as for callers.
    // An empty port, as in "h:", passes.
    URL tmp;
    tmp.host = host;
    for (char c : tmp.Port()) {
      if (c < '0' || c > '9') return Fail(Errorf("parse {}: invalid port {} after host", Quote(raw), Quote(":" + tmp.Port())));
    }
    u.host = host;
  }
  auto path = Unescape(rest, false);
  if (!path) return Fail(Wrap(fmt::format("parse {}", Quote(raw)), path.error()));
  u.path = *path;
  return u;
}

}  // namespace orlank::core
