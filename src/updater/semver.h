// Semantic Versioning 2.0.0 precedence, for versions written with a leading
// "v" ("v1.5.4", "v2.0.0-rc.1+build.7").
//
// Besides the full form, the shorthands "vMAJOR" and "vMAJOR.MINOR" are valid
// and stand for vMAJOR.0.0 and vMAJOR.MINOR.0 (they take no pre-release or
// build part). Numbers have no leading zeros and any length; pre-release
// identifiers are non-empty [0-9A-Za-z-] runs, numeric ones without leading
// zeros; build metadata is checked for form and otherwise ignored.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace orlank::updater::semver {

bool IsValid(std::string_view v);
// -1, 0 or +1 as v sorts before, with or after w. An invalid version sorts
// before every valid one; two invalid versions are equal.
int Compare(std::string_view v, std::string_view w);

}  // namespace orlank::updater::semver
