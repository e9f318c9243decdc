// Which files are packed without compression.
//
// Formats that are compressed already (archives, images, audio and video,
// PDF and the Office Open XML documents) shrink by a fraction of a percent at
// the cost of a full deflate pass, so their entries are stored instead.
// Thread-safe; the extension set is built once, on first use.
#pragma once

#include <string_view>

namespace orlank::zipwriter {

// True when the path's extension (from its last dot to the end, provided no
// "/" or "\" follows that dot), lower-cased, is one of the pre-compressed
// formats: ".pdf", ".DOCX" and "a.tar.gz" are; "x.pdf.tmp", "x.tar", "README"
// and "dir.d/file" are not.
bool IsPreCompressed(std::string_view path);

}  // namespace orlank::zipwriter
