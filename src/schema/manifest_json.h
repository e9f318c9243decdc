// The manifest document as the service reads it, byte for byte: keys in
// record order, clients in ascending byte order of their names, "skipped"
// omitted when false, "<", ">" and "&" escaped as \u003c, \u003e, \u0026,
// invalid UTF-8 as \ufffd (core::AppendJSONString's rules).
//
// The encoder streams: it never builds a JSON tree of the manifest (a tree
// costs several hundred bytes per file; a source can hold millions), and
// WriteManifestJSON hands the text to its sink in blocks, so an upload can go
// to a file without the whole document in memory.
//
// Pure functions of a read-only manifest; callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "schema/types.h"

namespace orlank::schema {

enum class JSONStyle {
  Compact,  // one line followed by a line feed: the uploaded document
  Indent,   // two spaces per level, no final line feed: the copy saved for the user
};

// Receives the document in order, in blocks of about 64 KiB. A failure stops
// the encoding and is returned by WriteManifestJSON unchanged.
using JSONSink = std::function<core::Status(std::string_view block)>;

core::Status WriteManifestJSON(const Manifest& m, JSONStyle style, const JSONSink& sink);

// The whole document as one text.
std::string EncodeManifest(const Manifest& m);         // Compact, with the final line feed
std::string MarshalManifestIndent(const Manifest& m);  // Indent

}  // namespace orlank::schema
