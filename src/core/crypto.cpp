/*
 * Wraps the platform's random source and SHA-256, and adds hex and Base64 encoders written by
 * hand. The two platform branches differ in their success codes: BCrypt reports 0, RAND_bytes
 * reports 1. SecretEqual builds on Sha256 to compare digests of fixed size.
 */
#include "core/crypto.h"

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

#include <climits>
#include <cstdlib>

namespace orlank::core {

Status RandomBytes(std::span<unsigned char> buf) {
#ifdef _WIN32
  // The length is narrowed for the system call below; without this check a larger one would be cut
  // short and leave part of buf unfilled.
  if (buf.size() > ULONG_MAX) return Fail("random request too large");
  if (BCryptGenRandom(nullptr, buf.data(), static_cast<ULONG>(buf.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return Fail("crypto/rand: random source failed");
  }
#else
  if (buf.size() > static_cast<size_t>(INT_MAX)) return Fail("random request too large");
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
    return Fail("crypto/rand: random source failed");
#endif
  return Ok();
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
#ifdef _WIN32
  // One provider for the process; hash objects are per call, so threads
  // never share one.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return h;
  }();
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The return type has no room for an error, so a missing provider or hash object ends the
  // process instead of yielding the zeroed digest.
  if (alg == nullptr || BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) != 0) std::abort();
  BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                 static_cast<ULONG>(data.size()), 0);
  BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
  BCryptDestroyHash(hash);
#else
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
#endif
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t c : bytes) {
    // High nibble first: 0xAF gives index 10, then 15, so "af".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool SecretEqual(std::string_view a, std::string_view b) {
  // Hash both sides so the comparison takes the same time whatever the lengths.
  Sha256Digest ha = Sha256(a), hb = Sha256(b);
  unsigned char diff = 0;
  // Differences are gathered with OR and no early exit, so the loop does the same work wherever
  // the digests differ.
  for (size_t i = 0; i < ha.size(); ++i) diff |= static_cast<unsigned char>(ha[i] ^ hb[i]);
  return diff == 0 && a.size() == b.size();
}

std::string Base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 input bytes give 4 * (6 / 3) = 8 characters.
  out.reserve(4 * ((in.size() + 2) / 3));
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts stop a negative char from spreading sign bits over its neighbours. "Man"
    // becomes 0x4D616E, split into 19, 22, 5, 46: "TWFu".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left, and the missing ones count as zero bits: "M" gives "TQ==", "Ma"
  // gives "TWE=".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace orlank::core
