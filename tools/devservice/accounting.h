// Per-extract accounting: what a client folder or drawer holds on the source,
// and the tally of what the agent delivered for it.
//
// The stand-in runs beside the agent, so when it is told where the source
// lies (Tenant::sourcePath) it lists each unit of an accepted manifest itself
// and later checks the files received for that unit against the listing:
// every file present exactly once, with the right size and digest, named
// under the right unit. Files the agent leaves out on purpose cannot be told
// apart from lost ones by what it sends (its status updates carry no skip
// list), so the test or demo declares them (Workflow::DeclareSkipped).
//
// Which files must arrive follows the migration's rule of names never
// migrated, written out here again (NeverMigrated) rather than taken from the
// agent's own filter: a fault in the agent's filter would otherwise be made
// by the accounting too and go unseen.
//
// Digests: CRC-32 as 8 lower-case hex digits for a folder source (what a zip
// entry carries), SHA-256 as 64 lower-case hex digits for a cabinet (dms
// uploads are whole files). Files above kMaxFileSize are listed without a
// digest and never read.
//
// ListClientFolder and ListDrawer read the disk (call them outside any lock);
// TallyUnit is a pure function. All are thread-safe.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orlank::devservice {

struct SourceFile {
  std::string path;    // relative to the unit folder, "/" separators
  int64_t size = 0;
  std::string digest;  // empty above kMaxFileSize
};

struct UnitListing {
  std::vector<SourceFile> files;     // what the service waits for, walk order
  std::vector<std::string> ignored;  // cabinet files that are no documents (other type, empty)
};

// A file as it arrived: a zip entry of a part ("<unit>/<path>") or a dms
// upload (its file name only).
struct ReceivedFile {
  std::string name;
  int64_t size = 0;
  std::string digest;
};

// True for a name (the last path element) the agent leaves out of a
// migration: one beginning with ".", "desktop.ini" and any name ending in
// ".svdata", letter case ignored. A folder with such a name is left out with
// everything below it.
bool NeverMigrated(std::string_view name);

// Every regular file below root/unit whose name and folders are not
// NeverMigrated, with its CRC-32. Errors: "<path> is not a folder"; a walk or
// read error as the file system gave it.
core::Result<UnitListing> ListClientFolder(const std::string& root, const std::string& unit);
// The document files (.cci/.ccd in any letter case, not empty) below
// root/drawer with their SHA-256; other regular files go to `ignored`.
// Errors as ListClientFolder.
core::Result<UnitListing> ListDrawer(const std::string& root, const std::string& drawer);

// How received files are matched to the listing.
enum class MatchBy {
  UnitPath,  // zip entries: the name must be "<unit>/<path of the listing>"
  FileName,  // dms uploads: the last element of the listing's path
};

struct Tally {
  int64_t expected = 0;  // files in the listing
  int64_t received = 0;  // listed files that arrived intact (counted once)
  std::vector<std::string> missing;     // listed, not declared skipped, not arrived intact
  std::vector<std::string> duplicated;  // listed files that arrived more than once
  std::vector<std::string> skipped;     // declared skipped and not arrived
  std::vector<std::string> mismatched;  // arrived with another size or digest (received names)
  std::vector<std::string> unexpected;  // arrived but not in the listing (received names)
  std::vector<std::string> ignored;     // the listing's ignored files

  // Nothing missing, doubled, damaged or foreign.
  bool Clean() const;
  // "2 missing, 1 duplicated" style summary of what is wrong ("" when clean).
  std::string Problem() const;
  // {"expected", "received", "missing", "duplicated", "skipped", "mismatched",
  //  "unexpected", "ignored": counts; "<same>_paths": up to kMaxTallyPaths
  //  names each; "clean": bool}.
  core::Json ToJSON() const;
};

inline constexpr size_t kMaxTallyPaths = 100;

// declaredSkips: paths relative to the unit folder.
Tally TallyUnit(const std::string& unit, const UnitListing& listing, const std::set<std::string>& declaredSkips,
                const std::vector<ReceivedFile>& received, MatchBy by);

}  // namespace orlank::devservice
