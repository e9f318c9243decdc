// Cryptographic random bytes, SHA-256, constant-time comparison and standard
// Base64, one interface for both systems: OpenSSL's libcrypto on Linux,
// BCrypt on Windows. Thread-safe; nothing here logs or keeps its input.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orlank::core {

// Fills buf from the system's CSPRNG. Fails ("crypto/rand: random source
// failed") only when the system's source does.
Status RandomBytes(std::span<unsigned char> buf);

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest Sha256(std::string_view data);

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::span<const uint8_t> bytes);

// Compares two secrets in a time that does not depend on where they differ.
bool SecretEqual(std::string_view a, std::string_view b);

// Standard Base64 with padding (RFC 4648 section 4).
std::string Base64Encode(std::string_view in);

}  // namespace orlank::core
