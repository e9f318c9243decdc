// Random bytes, SHA-256, Base64 and secret comparison: OpenSSL on Linux,
// BCrypt on Windows, the same answers.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/crypto.h"

namespace orlank::core {
namespace {

// Compares hashing, Base64 and secret comparison with fixed answers, and checks that random bytes
// differ between draws.
TEST(Crypto, Sha256KnownAnswers) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  // Prints the input's length on failure, as one input is 1000 characters long.
  for (const auto& c : cases) EXPECT_EQ(HexEncode(Sha256(c.in)), c.hex) << c.in.size();
}

TEST(Crypto, Base64OfRFC4648Vectors) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  // The last case has bytes above 127: ff fe splits into 63, 63 and 56, giving "//4" plus one pad.
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
}

TEST(Crypto, RandomBytesAndSecretComparison) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Both arrays start zeroed, so a RandomBytes that wrote nothing would leave them equal and fail
  // here.
  EXPECT_NE(a, b);
  EXPECT_TRUE(SecretEqual("token", "token"));
  EXPECT_FALSE(SecretEqual("token", "tokeN"));
  // A matching prefix isn't enough; the lengths must agree too.
  EXPECT_FALSE(SecretEqual("token", "token2"));
  EXPECT_FALSE(SecretEqual("", "x"));
}

}  // namespace
}  // namespace orlank::core
