// Presigned storage URLs of the stand-in.
//
// A URL names one object in path style, "/storage/<bucket>/<key>", and carries
// X-Amz-Date (issue time, "20250301T140509Z"), X-Amz-Expires (seconds) and
// X-Amz-Signature: the hex HMAC-SHA256, under the server's signing key, of
// the method, the decoded path, the date and the expiry, one per line. Only a
// PUT of exactly that path within the lifetime passes. Thread-safe (const).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/timeutil.h"

namespace orlank::devservice {

enum class URLCheck { Ok, Malformed, BadSignature, Expired };

class URLSigner {
 public:
  explicit URLSigner(std::string key) : key_(std::move(key)) {}

  // The query string (without "?") for a PUT of path issued at `issued`.
  std::string SignQuery(std::string_view method, std::string_view path, core::WallTime issued,
                        std::chrono::seconds lifetime) const;
  URLCheck Verify(std::string_view method, std::string_view path, std::string_view date,
                  std::string_view expires, std::string_view signature, core::WallTime now) const;

 private:
  std::string sign(std::string_view method, std::string_view path, std::string_view date,
                   std::string_view expires) const;
  std::string key_;
};

}  // namespace orlank::devservice
