// Small cryptographic helpers of the stand-in service (OpenSSL libcrypto).
//
// Everything here is thread-safe and allocation-only; nothing is logged.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orlank::devservice {

// n random bytes from the OS source written as 2n lower-case hex digits.
std::string RandomHex(size_t n);
// Lower-case hex SHA-256 of the bytes.
std::string SHA256Hex(std::string_view data);
// SHA-256 of a stream of bytes fed in pieces (uploads, source files), so
// nothing is held whole. One owner at a time.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(const void* data, size_t n);
  // Lower-case hex of everything fed so far; call once.
  std::string FinishHex();

 private:
  void* ctx_;  // EVP_MD_CTX
};
// Lower-case hex HMAC-SHA256 of msg under key.
std::string HMACHex(std::string_view key, std::string_view msg);
// Standard Base64 (with padding) decoding; fails on any other input.
core::Result<std::string> Base64Decode(std::string_view in);
std::string Base64Encode(std::string_view in);
// Comparison whose time does not depend on where the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orlank::devservice
