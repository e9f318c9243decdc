// Rename proposals for unsafe names, and applying them.
//
// ProposeRenames gives every unsafe entry a clean, collision-free name; the
// window shows the list and hands it back, possibly altered, to ApplyRenames.
// The list is therefore outside input: ApplyRenames checks every proposal
// before it renames anything, resolves folders without following links, and
// never replaces an existing entry.
//
// Names are compared without regard to letter case when looking for a free
// name, because the target stores Windows-compatible names: "Report.pdf" and
// "report.pdf" cannot both arrive there.
//
// Stateless; both operations run on the caller's thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "fileops/unsafe_paths.h"

namespace orlank::fileops {

struct RenameProposal {
  std::string oldPath;  // "oldPath": relative to the source root, "/" separators
  std::string newPath;  // "newPath": oldPath with its last element replaced by newName
  std::string oldName;  // "oldName"
  std::string newName;  // "newName"
  bool operator==(const RenameProposal&) const = default;
};

// Deeper entries first, so that a folder is renamed after its contents (their
// paths still name the old folder). Every input entry yields one proposal.
// Errors: "failed to resolve root: ...", "failed to deduplicate name %q in %q: ...".
core::Result<std::vector<RenameProposal>> ProposeRenames(const std::string& root,
                                                         const std::vector<UnsafePath>& unsafe);

// Renames in the given order; the first failure stops the run ("failed to
// rename %q to %q: ..."), renames before it stay done. A proposal whose paths
// are absolute, hold an empty, "." or ".." element or a NUL byte, or whose new path is not
// the old path's folder plus one name is refused ("invalid rename proposal
// %q to %q: ...") before anything is renamed.
core::Status ApplyRenames(const std::string& root, const std::vector<RenameProposal>& proposals);

// Names given out during one proposal run, per folder key (relative folder
// path, "" for the root), lower-cased; and the lower-cased names found on disk
// in each folder looked at, read once per folder.
struct Placement {
  std::map<std::string, std::set<std::string>> given;
  std::map<std::string, std::set<std::string>> onDisk;
};

// The first free name among cleaned, cleaned (2), cleaned (3), ... in absFolder.
// Error: "failed to stat %q: ..." when the folder cannot be read for a reason
// other than absence.
core::Result<std::string> DeduplicateName(const std::string& cleaned, const std::string& absFolder,
                                          Placement& placed, const std::string& folderKey);
// "report.pdf", 2 -> "report (2).pdf"; "archive.tar.gz" -> "archive.tar (2).gz";
// ".env" -> " (2).env".
std::string AppendSuffix(std::string_view name, int n);
// Lower case for name comparisons (full Unicode simple mapping where the C
// library offers it, ASCII otherwise).
std::string FoldName(std::string_view name);

core::Json ToJSON(const RenameProposal& p);
core::Json RenameProposalsToJSON(const std::vector<RenameProposal>& list);
// Accepts null (an empty list) or an array of proposal objects.
core::Result<std::vector<RenameProposal>> ParseRenameProposals(const core::Json& v);

}  // namespace orlank::fileops

namespace orlank::fileops {
// nlohmann's hooks, as for UnsafePath.
void to_json(core::Json& j, const RenameProposal& p);
void from_json(const core::Json& j, RenameProposal& p);
}  // namespace orlank::fileops
