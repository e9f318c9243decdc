// A fault planted in the exclusion filter. This file defines
// fsfilter::ShouldExclude itself, so a program linked with it takes the
// filter from here and no member from the filter's library. It is linked into
// two test programs only, never into the product:
//   - orlank-file-migration-agent-faultyfilter, the product's own main and
//     packages with this filter;
//   - test_excluded_names, which hosts the stand-in: were the stand-in to
//     take the agent's filter for its accounting, it would take this one and
//     share the fault, and the test would see nothing wrong.
//
// The faults are the kind a rewrite of the rule could bring in:
//   - "desktop.ini" is compared with its letter case, so "Desktop.INI" is
//     migrated;
//   - ".svdata" is looked for anywhere in the name, not only at its end, and
//     with its letter case, so "notes.svdata.txt" is left out and the folder
//     "Backup.SVDATA" is migrated.
#include "fsfilter/filter.h"

namespace orlank::fsfilter {

bool ShouldExclude(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  if (name == "desktop.ini") return true;
  return name.find(".svdata") != std::string_view::npos;
}

}  // namespace orlank::fsfilter
