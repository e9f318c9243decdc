#include "updater/update_info.h"

#include <fmt/format.h>

#include <optional>

namespace orlank::updater {
namespace {

// nlohmann's document builder behind a depth check: a start of an object or
// array beyond the limit ends the parse before anything deeper is built.
class DepthLimitedBuilder {
 public:
  using Json = core::Json;
  DepthLimitedBuilder(Json& root, int maxDepth) : dom_(root, /*allow_exceptions=*/false), max_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = fmt::format("invalid JSON: {}", ex.what());
    return false;
  }

  // Set once the parse was abandoned.
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= max_) return true;
    error_ = fmt::format("nesting exceeds {} levels", max_);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const int max_;
  int depth_ = 0;
  std::optional<std::string> error_;
};

core::Result<core::Json> parseLimited(std::string_view text, int maxDepth) {
  core::Json root;
  DepthLimitedBuilder b(root, maxDepth);
  const bool ok = core::Json::sax_parse(text.begin(), text.end(), &b);
  if (!ok || b.error()) return core::Fail(b.error().value_or("invalid JSON"));
  return root;
}

core::Status readField(const core::Json& entry, size_t index, const char* key, std::string& out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return core::Failf("entry {}: \"{}\" is not a string", index, key);
  out = it->get<std::string>();
  return core::Ok();
}

}  // namespace

void to_json(core::Json& j, const UpdateInfo& u) {
  j = core::Json{{"version", u.Version}, {"level", u.Level}, {"date", u.Date}, {"releaseNotes", u.ReleaseNotes}};
  if (!u.DownloadURL.empty()) j["downloadUrl"] = u.DownloadURL;
}

core::Result<std::vector<UpdateInfo>> ParseUpdateManifest(std::string_view text) {
  auto doc = parseLimited(text, kMaxManifestDepth);
  if (!doc) return core::Fail(doc.error());
  std::vector<UpdateInfo> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return core::Fail("manifest is not a JSON array");
  out.reserve(doc->size());
  for (size_t i = 0; i < doc->size(); ++i) {
    const core::Json& e = (*doc)[i];
    UpdateInfo u;
    if (!e.is_null()) {
      if (!e.is_object()) return core::Failf("entry {} is not an object", i);
      for (auto [key, field] : {std::pair{"version", &u.Version}, std::pair{"level", &u.Level},
                                std::pair{"date", &u.Date}, std::pair{"releaseNotes", &u.ReleaseNotes},
                                std::pair{"downloadUrl", &u.DownloadURL}}) {
        if (auto st = readField(e, i, key, *field); !st) return core::Fail(st.error());
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace orlank::updater
