/*
 * Decides whether an uploaded manifest is acceptable and turns an accepted one into units of work.
 * CheckManifestFile takes a stored file through size, JSON and byte-form checks, picks the folder
 * or the component check by the tenant's source, and then fills in what the disk holds for the
 * units. Both document checks begin with the same head check and stop at the first problem, which
 * comes back as a verdict with ok left false. No state is kept between calls except one constant
 * pattern, so a verdict depends on the document, the tenant and, when a source path is set, the
 * disk.
 */
#include "devservice/manifest_check.h"

#include <regex>
#include <set>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timeutil.h"

namespace orlank::devservice {
namespace {

// A failed verdict is built afresh, so units and counts gathered before the problem was found are
// dropped.
ManifestVerdict bad(std::string problem) {
  ManifestVerdict v;
  v.problem = std::move(problem);
  return v;
}

// Common head of both documents.
std::string checkHead(const core::Json& doc, const Tenant& tenant) {
  if (!doc.is_object()) return "manifest is not a JSON object";
  auto v = doc.find("manifestVersion");
  if (v == doc.end() || !v->is_string() || *v != "1.0") return "manifestVersion must be \"1.0\"";
  auto g = doc.find("generatedAt");
  // Compiled once, on the first call. The pattern fixes only the shape: 2025-13-01T00:00:00Z fits
  // it, so the parse that follows has to judge the values. Fractions such as 09.5Z and offsets
  // such as +01:00 already fail here.
  static const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$)");
  if (g == doc.end() || !g->is_string() || !std::regex_match(g->get<std::string>(), kStamp) ||
      !core::ParseRFC3339(g->get<std::string>()))
    return "generatedAt must be an RFC 3339 UTC time with whole seconds";
  auto t = doc.find("tenantId");
  if (t == doc.end() || !t->is_string()) return "tenantId is missing";
  if (*t != tenant.id) return fmt::format("tenantId {} is not this tenant", core::Quote(t->get<std::string>()));
  return "";
}

// The type test comes first because the conversion is meant for integers only. 3.0 is a
// floating-point number in JSON terms here and fails, as does -1.
bool isCount(const core::Json& j) { return j.is_number_integer() && j.get<int64_t>() >= 0; }

}  // namespace

ManifestVerdict CheckFolderManifest(const core::Json& doc, const Tenant& tenant) {
  if (auto p = checkHead(doc, tenant); !p.empty()) return bad(p);
  auto s = doc.find("summary");
  if (s == doc.end() || !s->is_object()) return bad("summary is missing");
  for (const char* k : {"totalClients", "totalFiles", "totalSizeBytes"}) {
    if (!s->contains(k) || !isCount((*s)[k])) return bad(fmt::format("summary.{} must be a count", k));
  }
  auto c = doc.find("clients");
  if (c == doc.end() || !c->is_object()) return bad("clients must be an object");

  ManifestVerdict v;
  // A negative depth counts as 0. With depth 1 a client name needs two elements, so "a/b" passes
  // the test below while "a" and "a/b/c" do not.
  const size_t depth = static_cast<size_t>(std::max(0, tenant.intermediaryDepth));
  int64_t totalFiles = 0, totalBytes = 0;
  for (const auto& [name, list] : c->items()) {
    if (!CleanRelativePath(name)) return bad(fmt::format("client name {} is not a clean relative path", core::Quote(name)));
    if (core::Split(name, "/").size() != depth + 1)
      return bad(fmt::format("client name {} does not match intermediary depth {}", core::Quote(name), depth));
    for (const auto& element : core::Split(name, "/")) {
      if (NeverMigrated(element)) return bad(fmt::format("client {} has a name never migrated", core::Quote(name)));
    }
    if (!list.is_array() || list.empty()) return bad(fmt::format("client {} has no file list", core::Quote(name)));
    // Without a source path there is no disk to compare with, and the name checks above have to
    // suffice.
    if (!tenant.sourcePath.empty()) {
      auto info = core::Stat(core::JoinPath(tenant.sourcePath, name));
      if (!info || !info->IsDir()) return bad(fmt::format("client {} is not a folder of the source", core::Quote(name)));
    }
    WorkUnit u{name, 0, 0, std::nullopt};
    std::set<std::string> paths;
    for (const auto& f : list) {
      if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("sizeBytes") ||
          !isCount(f["sizeBytes"]))
        return bad(fmt::format("client {} has a malformed file entry", core::Quote(name)));
      const std::string path = f["path"].get<std::string>();
      const int64_t size = f["sizeBytes"].get<int64_t>();
      bool skipped = false;
      if (auto sk = f.find("skipped"); sk != f.end()) {
        if (!sk->is_boolean()) return bad(fmt::format("client {}: skipped must be a boolean", core::Quote(name)));
        skipped = sk->get<bool>();
      }
      // An empty path stands for a client folder without files. It has to be the sole entry, with
      // size 0 and skipped true, and it is not counted, so the unit ends with 0 files and 0 bytes.
      if (path.empty()) {
        if (list.size() != 1 || size != 0 || !skipped)
          return bad(fmt::format("client {} has a misplaced empty-folder placeholder", core::Quote(name)));
        continue;
      }
      if (!CleanRelativePath(path))
        return bad(fmt::format("client {}: path {} is not a clean relative path", core::Quote(name), core::Quote(path)));
      // Paths are compared byte for byte, so names that differ only in case count as two files.
      if (!paths.insert(path).second)
        return bad(fmt::format("client {}: path {} is listed twice", core::Quote(name), core::Quote(path)));
      // The flag must agree with the size in both directions. A file of exactly 2147483648 bytes
      // is still migrated; 0 and 2147483649 bytes must be marked skipped.
      bool shouldSkip = size == 0 || size > kMaxFileSize;
      if (skipped != shouldSkip)
        return bad(fmt::format("client {}: path {} has the wrong skipped flag", core::Quote(name), core::Quote(path)));
      // Skipped files count here but not in the summary totals. Sizes 0, 10 and 20 give files 3
      // for the unit, but add 2 to totalFiles and 30 to totalBytes.
      ++u.files;
      ++v.entries;
      if (!skipped) {
        u.bytes += size;
        ++totalFiles;
        totalBytes += size;
      }
    }
    v.units.push_back(std::move(u));
  }
  // The totals can be compared only after the whole walk. A client with just the placeholder still
  // counts as a client.
  if ((*s)["totalClients"].get<int64_t>() != static_cast<int64_t>(v.units.size()))
    return bad("summary.totalClients does not match the clients");
  if ((*s)["totalFiles"].get<int64_t>() != totalFiles) return bad("summary.totalFiles does not match the files");
  if ((*s)["totalSizeBytes"].get<int64_t>() != totalBytes)
    return bad("summary.totalSizeBytes does not match the files");
  v.ok = true;
  return v;
}

ManifestVerdict CheckComponentManifest(const core::Json& doc, const Tenant& tenant) {
  if (auto p = checkHead(doc, tenant); !p.empty()) return bad(p);
  auto c = doc.find("components");
  if (c == doc.end() || !c->is_array()) return bad("components must be an array");
  ManifestVerdict v;
  std::set<std::string> ids;
  for (const auto& comp : *c) {
    if (!comp.is_object() || !comp.contains("drawerId") || !comp["drawerId"].is_string() ||
        !comp.contains("drawerName") || !comp["drawerName"].is_string() || !comp.contains("expectedFileCount") ||
        !isCount(comp["expectedFileCount"]) || !comp.contains("sizeBytes") || !isCount(comp["sizeBytes"]))
      return bad("malformed component");
    std::string id = comp["drawerId"].get<std::string>();
    // The id is used as a single folder name below the source, so separators and the two dot names
    // are refused.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\\') != std::string::npos)
      return bad(fmt::format("drawerId {} is not a folder name", core::Quote(id)));
    if (NeverMigrated(id)) return bad(fmt::format("drawer {} has a name never migrated", core::Quote(id)));
    if (comp["drawerName"] != id) return bad(fmt::format("drawer {}: drawerName differs from drawerId", core::Quote(id)));
    if (!ids.insert(id).second) return bad(fmt::format("drawer {} is listed twice", core::Quote(id)));
    WorkUnit u{id, comp["expectedFileCount"].get<int64_t>(), comp["sizeBytes"].get<int64_t>(), std::nullopt};
    if (u.files == 0 && u.bytes != 0) return bad(fmt::format("drawer {} has bytes but no files", core::Quote(id)));
    // This document has no entries for single files, so the expected counts are summed instead.
    v.entries += u.files;
    v.units.push_back(std::move(u));
  }
  v.ok = true;
  return v;
}

ManifestVerdict CheckManifestFile(const std::string& path, const Tenant& tenant) {
  auto info = core::Stat(path);
  if (!info) return bad("manifest cannot be read");
  // Checked on the file's size, before the contents are loaded into memory.
  if (info->size > kMaxManifestBytes) return bad("manifest is too large");
  auto text = core::ReadFile(path);
  if (!text) return bad("manifest cannot be read");
  auto doc = core::ParseJSON(*text);
  if (!doc) return bad("manifest is not valid JSON: " + doc.error().Message());
  // The uploaded form: the compact document on one line, then one line feed.
  if (text->empty() || text->back() != '\n' || text->find('\n') != text->size() - 1 ||
      *text != core::Marshal(*doc) + "\n")
    return bad("manifest is not one line of compact JSON followed by a line feed");
  const bool cabinet = tenant.source == "filecabinetcs";
  ManifestVerdict v = cabinet ? CheckComponentManifest(*doc, tenant) : CheckFolderManifest(*doc, tenant);
  // A failed verdict goes back as it is; a good one without a source path goes back with each
  // unit's source unset.
  if (!v.ok || tenant.sourcePath.empty()) return v;
  // By reference, because the listing is stored in the unit that is returned.
  for (auto& u : v.units) {
    auto listing = cabinet ? ListDrawer(tenant.sourcePath, u.id) : ListClientFolder(tenant.sourcePath, u.id);
    if (!listing)
      return bad(fmt::format("{} {} cannot be listed: {}", cabinet ? "drawer" : "client", core::Quote(u.id),
                             listing.error().Message()));
    u.source = std::move(*listing);
  }
  return v;
}

}  // namespace orlank::devservice
