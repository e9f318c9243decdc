/*
 * Both directions of JSON. Encoding is one recursive walk over the value that appends to a single
 * string, with helpers for floats and for string literals, the latter also callable on its own.
 * Decoding feeds the library's parser events through a wrapper that counts open containers before
 * it lets the document builder see them. Sorting is a separate step that returns a copy, so a
 * caller who needs ordered keys sorts first and then encodes.
 */
#include "core/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/utf8.h"

namespace orlank::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // a Go encoder refuses these; null keeps the document readable
    return;
  }
  double a = std::fabs(f);
  // Zero is kept out of the exponent form, otherwise it would print as 0e+00.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double. The
  // fixed form stays below 1e21, so it has at most 21 digits before the point and fits in buf.
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    size_t n = s.size();
    // to_chars writes at least two exponent digits, so 1e-07 loses its zero and becomes 1e-7,
    // while 1e-10 has a 1 in that place and stays. Positive exponents start at 21 here and need no
    // trimming.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  out += s;
}

void write(std::string& out, const Json& v, std::string_view prefix, std::string_view indent,
           int depth) {
  // Either string being non-empty switches to the multi-line layout; a prefix alone gives line
  // breaks without indentation.
  bool pretty = !indent.empty() || !prefix.empty();
  auto newline = [&](int d) {
    out += '\n';
    // The prefix follows each line break, so the first line of the output does not carry it.
    out += prefix;
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      appendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        write(out, e, prefix, indent, depth + 1);
      }
      // The closing bracket goes back to the container's own depth: with a two-space indent, the 1
      // in {"a":[1]} is indented by four spaces and its ] by two.
      if (pretty) newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        AppendJSONString(out, it.key());
        out += pretty ? ": " : ":";
        write(out, it.value(), prefix, indent, depth + 1);
      }
      if (pretty) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

namespace {
// ASCII characters written as they are: printable, and none of " \\ < > &.
constexpr auto kPlainJSON = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, so that multi-byte sequences reach the decoder and get checked.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();
}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of characters that need no escape go in at once: most names are such a run.
    size_t run = i;
    while (run < s.size() && kPlainJSON[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, size] = DecodeRune(s.substr(i));
    // The size tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // copied as it is. Each bad byte gets an escape of its own, and the scan resumes at the next
    // byte.
    if (rune == kRuneError && size == 1) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, size);
    }
    i += size;
  }
  out += '"';
}

std::string Marshal(const Json& v) {
  std::string out;
  write(out, v, "", "", 0);
  return out;
}

std::string MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  write(out, v, prefix, indent, 0);
  return out;
}

namespace {

// nlohmann's own document builder with a depth count in front: a container
// beyond the limit stops the (iterative) parser at once, before it is built.
class DepthLimitedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // dom_ builds straight into out, so out must outlive the builder. With exceptions off, a parse
  // error comes back as false instead of being thrown.
  DepthLimitedBuilder(Json& out, int maxDepth) : dom_(out, /*allow_exceptions=*/false), max_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  // enter() runs first, so a container over the limit never reaches dom_, and the false result
  // makes the parser stop.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() {
    // Leaving a container gives its level back, so siblings do not add up: [[],[]] reaches depth
    // 2, not 3.
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    // Keeps the text of the message, since ParseJSON reads it only after the parser has returned.
    complaint_ = ex.what();
    return dom_.parse_error(pos, token, ex);
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& complaint() const { return complaint_; }

 private:
  bool enter() {
    // With a limit of 2, [[1]] passes and the third bracket of [[[ sets the flag. A limit of 0
    // still admits a bare number or string, as only containers are counted.
    if (++depth_ > max_) tooDeep_ = true;
    return !tooDeep_;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int max_;
  int depth_ = 0;
  bool tooDeep_ = false;
  std::string complaint_;
};

}  // namespace

Result<Json> ParseJSON(std::string_view text, int maxDepth) {
  Json v;
  DepthLimitedBuilder builder(v, maxDepth);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  // Tested before ok: a stop by depth also makes sax_parse return false but records no complaint,
  // so it would otherwise end as the bare "invalid JSON" without its mark.
  if (builder.tooDeep()) {
    return Fail(Errorf("invalid JSON: nested deeper than {} levels", maxDepth).Marked(kErrJSONTooDeep));
  }
  if (!ok) {
    if (!builder.complaint().empty()) return Fail(Errorf("invalid JSON: {}", builder.complaint()));
    return Fail("invalid JSON");
  }
  return v;
}

Json SortKeys(const Json& v) {
  if (v.is_array()) {
    // Starting from an explicit array keeps an empty one as []; a default Json is null. The same
    // holds for the object below.
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  // ordered_json appends a new key at the end, so inserting in sorted order is what fixes the
  // order of the result. Comparison is by byte: "B" comes before "a".
  for (const auto& k : keys) out[k] = SortKeys(v.at(k));
  return out;
}

}  // namespace orlank::core
