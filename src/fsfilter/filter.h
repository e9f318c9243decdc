// The exclusion rule: names that are never migrated.
//
// Hidden names (a leading "."), "desktop.ini" in any letter case and names
// ending in ".svdata" are operating-system or tool clutter, not client
// documents. The walkers that migrate (the stream of the extract flow and the
// two extractors) skip an excluded folder with everything below it and leave
// an excluded file out; the counting scan applies only the hidden-name rule,
// and unsafe-name validation applies none.
//
// Pure function, callable from any thread.
#pragma once

#include <string_view>

namespace orlank::fsfilter {

// True when an entry with this name (the last path element) is left out.
bool ShouldExclude(std::string_view name);

}  // namespace orlank::fsfilter
