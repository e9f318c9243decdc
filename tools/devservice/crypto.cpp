/*
 * Wraps OpenSSL's libcrypto so that callers handle hex and Base64 strings instead of raw buffers.
 * Random bytes, digests and MACs all end in toHex, which gives them one spelling, so two digests
 * can be compared as strings or used as map keys. A failed random source or digest set-up ends the
 * process, while bad Base64 comes back as an error result for the caller to handle.
 */
#include "devservice/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace orlank::devservice {
namespace {

// Each byte becomes two digits, high half first: 0xAF gives 10 and then 15, written as "af".
std::string toHex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string RandomHex(size_t n) {
  std::string buf(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
    // Without a random source no token can be issued safely; this never
    // happens on a working system and must not degrade into weak tokens.
    std::fputs("orlank-devservice: random source failed\n", stderr);
    std::abort();
  }
  return toHex(reinterpret_cast<const unsigned char*>(buf.data()), n);
}

std::string SHA256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return toHex(md, sizeof md);
}

SHA256Stream::SHA256Stream() : ctx_(EVP_MD_CTX_new()) {
  // The context is kept as a void pointer so that the header needs no OpenSSL include; each use
  // casts it back.
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::fputs("orlank-devservice: SHA-256 unavailable\n", stderr);
    std::abort();
  }
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void SHA256Stream::Update(const void* data, size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

std::string SHA256Stream::FinishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return toHex(md, len);
}

std::string HMACHex(std::string_view key, std::string_view msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
  return toHex(md, len);
}

core::Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return core::Fail("illegal base64 data");
  // EVP_DecodeBlock would itself trim surrounding white space, so the strict alphabet is enforced
  // before it runs. An equals sign passes only in the last two places.
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || (c == '=' && i + 2 >= in.size());
    if (!ok) return core::Fail("illegal base64 data");
  }
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return core::Fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as decoded zero bytes. For "TQ==" it returns 3, pad is 2, and
  // the result is the single byte "M".
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Base64Encode(std::string_view in) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. Four input bytes need 8
  // characters, so 9 are reserved and the resize drops the last.
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length test returns early, so only the contents are compared in constant time, not the
  // length.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orlank::devservice
