/*
 * Writes a manifest as JSON text directly into a buffer and passes that buffer to a sink whenever
 * it has grown large enough. Document walks the summary and the clients, clientFiles writes each
 * client's list, and small helpers add punctuation and indentation. The public functions differ
 * only in style and in whether the caller's sink or an appending string receives the blocks.
 */
#include "schema/manifest_json.h"

#include <charconv>

#include "core/json.h"

namespace orlank::schema {
namespace {

constexpr size_t kBlockSize = 64 * 1024;

class Writer {
 public:
  Writer(JSONStyle style, const JSONSink& sink) : pretty_(style == JSONStyle::Indent), sink_(sink) {
    // The buffer is flushed only after an entry has taken it past kBlockSize, so the extra room
    // usually avoids a reallocation.
    buf_.reserve(kBlockSize + 4096);
  }

  core::Status Document(const Manifest& m) {
    open('{');
    key(1, "manifestVersion", true);
    core::AppendJSONString(buf_, m.manifestVersion);
    key(1, "generatedAt", false);
    core::AppendJSONString(buf_, m.generatedAt);
    key(1, "tenantId", false);
    core::AppendJSONString(buf_, m.tenantID);
    key(1, "summary", false);
    open('{');
    key(2, "totalClients", true);
    number(m.summary.totalClients);
    key(2, "totalFiles", false);
    number(m.summary.totalFiles);
    key(2, "totalSizeBytes", false);
    number(m.summary.totalSizeBytes);
    close(1, '}');
    key(1, "clients", false);
    // Written directly because open and close would put a line break between the braces in the
    // indented style.
    if (m.clients.empty()) {
      buf_ += "{}";
    } else {
      open('{');
      bool firstClient = true;
      for (const auto& [name, files] : m.clients) {
        if (!firstClient) buf_ += ',';
        firstClient = false;
        newline(2);
        core::AppendJSONString(buf_, name);
        buf_ += pretty_ ? ": " : ":";
        if (auto st = clientFiles(files); !st) return st;
      }
      close(1, '}');
    }
    close(0, '}');
    if (!pretty_) buf_ += '\n';
    return flush();
  }

 private:
  core::Status clientFiles(const ClientFileListPtr& files) {
    // A missing list and an empty one stay distinguishable: null against [].
    if (!files) {
      buf_ += "null";
      return core::Ok();
    }
    if (files->empty()) {
      buf_ += "[]";
      return core::Ok();
    }
    open('[');
    bool first = true;
    for (const auto& f : *files) {
      if (!first) buf_ += ',';
      first = false;
      newline(3);
      open('{');
      key(4, "path", true);
      core::AppendJSONString(buf_, f.path);
      key(4, "sizeBytes", false);
      number(f.sizeBytes);
      if (f.skipped) {
        key(4, "skipped", false);
        buf_ += "true";
      }
      close(3, '}');
      // Tested after each file, so a block may end inside a client's list and is not valid JSON by
      // itself. A sink failure returns from here through Document and ends the encoding.
      if (buf_.size() >= kBlockSize) {
        if (auto st = flush(); !st) return st;
      }
    }
    close(2, ']');
    return core::Ok();
  }

  void open(char c) { buf_ += c; }
  void close(int depth, char c) {
    newline(depth);
    buf_ += c;
  }
  void newline(int depth) {
    if (!pretty_) return;
    buf_ += '\n';
    buf_.append(static_cast<size_t>(depth) * 2, ' ');
  }
  // The comma belongs to the following key, so the first one in an object must pass true. In
  // compact style key(4, "sizeBytes", false) appends ,"sizeBytes": and ignores the depth.
  void key(int depth, std::string_view k, bool first) {
    if (!first) buf_ += ',';
    newline(depth);
    buf_ += '"';
    buf_ += k;  // our own keys: plain ASCII, nothing to escape
    buf_ += pretty_ ? "\": " : "\":";
  }
  void number(int64_t v) {
    // The longest int64_t, -9223372036854775808, has 20 characters, so the conversion always fits.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, v);
    buf_.append(digits, r.ptr);
  }

  core::Status flush() {
    if (buf_.empty()) return core::Ok();
    auto st = sink_(buf_);
    // The buffer is reused, so the view given to the sink is valid only during the call.
    buf_.clear();
    return st;
  }

  bool pretty_;
  // Held by reference: the sink must outlive the Writer.
  const JSONSink& sink_;
  std::string buf_;
};

std::string encodeWhole(const Manifest& m, JSONStyle style) {
  std::string out;
  JSONSink sink = [&out](std::string_view block) -> core::Status {
    out.append(block);
    return core::Ok();
  };
  (void)WriteManifestJSON(m, style, sink);  // an appending sink cannot fail
  return out;
}

}  // namespace

core::Status WriteManifestJSON(const Manifest& m, JSONStyle style, const JSONSink& sink) {
  Writer w(style, sink);
  return w.Document(m);
}

std::string EncodeManifest(const Manifest& m) { return encodeWhole(m, JSONStyle::Compact); }

std::string MarshalManifestIndent(const Manifest& m) { return encodeWhole(m, JSONStyle::Indent); }

}  // namespace orlank::schema
