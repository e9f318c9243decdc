/*
 * Issues and checks the signed query of an upload URL. SignQuery and Verify both go through sign,
 * so they agree as long as they are given the same method, decoded path, date text and expiry
 * text.
 */
#include "devservice/presign.h"

#include <charconv>

#include <fmt/format.h>

#include "devservice/crypto.h"

namespace orlank::devservice {
namespace {

constexpr int64_t kMaxLifetimeSeconds = 7 * 24 * 3600;

// "20250301T140509Z" <-> "2025-03-01T14:05:09Z".
std::string toRFC3339(std::string_view d) {
  // An empty result makes the parse in Verify fail, which ends as Malformed.
  if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return "";
  return fmt::format("{}-{}-{}T{}:{}:{}Z", d.substr(0, 4), d.substr(4, 2), d.substr(6, 2), d.substr(9, 2),
                     d.substr(11, 2), d.substr(13, 2));
}

}  // namespace

std::string URLSigner::sign(std::string_view method, std::string_view path, std::string_view date,
                            std::string_view expires) const {
  return HMACHex(key_, fmt::format("{}\n{}\n{}\n{}", method, path, date, expires));
}

std::string URLSigner::SignQuery(std::string_view method, std::string_view path, core::WallTime issued,
                                 std::chrono::seconds lifetime) const {
  std::string date = core::FormatUTC(issued, "%Y%m%dT%H%M%SZ");
  // Verify refuses lifetimes below one second, so none is issued.
  std::string expires = std::to_string(std::max<int64_t>(1, lifetime.count()));
  return fmt::format("X-Amz-Date={}&X-Amz-Expires={}&X-Amz-Signature={}", date, expires,
                     sign(method, path, date, expires));
}

URLCheck URLSigner::Verify(std::string_view method, std::string_view path, std::string_view date,
                           std::string_view expires, std::string_view signature, core::WallTime now) const {
  int64_t secs = 0;
  // The whole text must be a number: "60s" stops at the s and is refused.
  auto [p, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), secs);
  if (ec != std::errc() || p != expires.data() + expires.size() || secs < 1 || secs > kMaxLifetimeSeconds)
    return URLCheck::Malformed;
  auto issued = core::ParseRFC3339(toRFC3339(date));
  if (!issued || signature.size() != 64) return URLCheck::Malformed;
  // The signature is judged before the expiry, so an altered date reports BadSignature, not
  // Expired.
  if (!ConstantTimeEqual(sign(method, path, date, expires), signature)) return URLCheck::BadSignature;
  if (now > *issued + std::chrono::seconds(secs)) return URLCheck::Expired;
  return URLCheck::Ok;
}

}  // namespace orlank::devservice
