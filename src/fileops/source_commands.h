// The App commands of the source-folder screens: check, validate, quick
// check, scan, propose and apply renames, pick a folder.
//
// App owns one SourceFolderCommands and binds it under "App" (Bind). The
// commands resolve their input, check it and hand the work to this package;
// their error texts reach the page as they are. Paths given by the page are
// made absolute against the process's working directory ("failed to resolve
// path: ..." when that fails), except where a command says it uses the path
// unchanged.
//
// Every command may run on any thread and they may overlap; the object keeps
// no state beyond its two suppliers, which must be callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "fileops/fileops.h"
#include "fileops/path_validation.h"
#include "fileops/unsafe_paths.h"
#include "fileops/unsafe_paths_fix.h"
#include "bridge/registry.h"
#include "bridge/runtime.h"

namespace orlank::fileops {

class SourceFolderCommands {
 public:
  struct Options {
    // The agent's folder depth (the account service's); null or negative: 0.
    std::function<int()> intermediaryDepth;
    // The application context once the shell has started; empty before.
    std::function<bridge::AppContext()> appContext;
    // How often ScanFolder reports progress (tests shrink the interval).
    ProgressThrottle throttle;
  };

  explicit SourceFolderCommands(Options opts) : opts_(std::move(opts)) {}

  // True for an existing folder (links followed); false for "", a path that
  // cannot be queried, or anything else. The path is used unchanged.
  bool CheckSourcePath(const std::string& path) const;
  // Names below the folder that cannot be migrated. "path is required" for "".
  core::Result<std::vector<UnsafePath>> ValidateSourcePath(const std::string& path) const;
  // The quick check at depth 0, only its error. "path is required" for "".
  core::Status ValidateSourcePathLight(const std::string& path) const;
  // The quick check at the agent's depth. "path is required" for "".
  core::Result<PathInfo> QuickPathInfo(const std::string& path) const;
  // The counting scan of the path unchanged; each progress report goes to the
  // window as "scan:progress" {fileCount, folderCount, path}, straight through
  // the shell (not the guarded emission), when the application context is set.
  core::Result<FolderStats> ScanFolder(const std::string& path) const;
  // "source path is required" for "".
  core::Result<std::vector<RenameProposal>> ProposeUnsafeRenames(const std::string& sourcePath,
                                                                 const std::vector<UnsafePath>& unsafe) const;
  core::Status ApplyUnsafeRenames(const std::string& sourcePath, const std::vector<RenameProposal>& proposals) const;
  core::Result<std::string> BrowseForFolder() const;

  // Binds the eight commands under "App" with the page's encodings (an empty
  // validation result as null). The object must outlive the registry's use.
  void Bind(bridge::Registry& registry) const;

 private:
  bridge::AppContext appContext() const;
  Options opts_;
};

}  // namespace orlank::fileops
