// JSON as our peers read and write it.
//
// Json is nlohmann's ordered_json: records keep their fields in declaration
// order, which is part of several formats. Marshal/MarshalIndent write exactly
// what a Go-style encoder writes:
//   - "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026,
//     \u2028, \u2029; control characters as \n, \r, \t, \b, \f or \u00XX;
//   - invalid UTF-8 replaced by the escape \ufffd;
//   - numbers: integers as digits, floats in the shortest form that reads back
//     (exponent form below 1e-6 and from 1e21 on, "1e-7" not "1e-07");
//   - MarshalIndent puts each member on its own line, ": " after keys, and
//     leaves empty objects and arrays as {} and [].
// Keys are written in the order the Json holds them; a Go map's sorted keys
// come from SortKeys. "Omitted when empty" is each record's own to_json.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orlank::core {

using Json = nlohmann::ordered_json;

std::string Marshal(const Json& v);
std::string MarshalIndent(const Json& v, std::string_view prefix = "", std::string_view indent = "  ");
// Appends s as a JSON string literal (with quotes), escaped as above.
void AppendJSONString(std::string& out, std::string_view s);

// Documents from outside (bridge bodies, files, service answers) nest a few
// levels; anything deeper than this is refused rather than built, since
// copying, encoding or sorting a value recurses once per level.
inline constexpr int kMaxJSONDepth = 512;
// Marks the refusal of a document nested deeper than the limit.
inline const Sentinel kErrJSONTooDeep{"JSON nested too deeply"};

// Parses text; the error reads like the decoder's complaint, never throws.
// Arrays and objects nested more than maxDepth levels (the outermost one is
// level 1) fail with an error marked kErrJSONTooDeep:
// "invalid JSON: nested deeper than 512 levels". The check runs inside the
// one parsing pass, which recurses nowhere, and stops it at the first level
// too many, before that level is built.
Result<Json> ParseJSON(std::string_view text, int maxDepth = kMaxJSONDepth);

// A copy whose objects have their keys in ascending byte order, at every level.
Json SortKeys(const Json& v);

}  // namespace orlank::core
