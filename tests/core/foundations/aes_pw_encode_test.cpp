#include <gtest/gtest.h>

#include <random>

#include "core/foundations/aes.h"
#include "core/foundations/base64.h"
#include "core/foundations/pw_encode.h"

namespace halvoren {
namespace {

TEST(Aes, NistCbcVectors) {
  // SP 800-38A F.2.1 and F.2.5, first block (our PKCS#7 block follows it).
  const Bytes iv = bfh("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = bfh("6bc1bee22e409f96e93d7e117393172a");
  const Bytes c128 = aes_encrypt_with_iv(bfh("2b7e151628aed2a6abf7158809cf4f3c"), iv, plain);
  EXPECT_EQ(bh2u(c128).substr(0, 32), "7649abac8119b246cee98e9b12e9197d");
  const Bytes key256 = bfh("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes c256 = aes_encrypt_with_iv(key256, iv, plain);
  EXPECT_EQ(bh2u(c256).substr(0, 32), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  // A 16-byte plaintext gets a whole block of padding.
  EXPECT_EQ(c256.size(), 32u);
  EXPECT_EQ(aes_decrypt_with_iv(key256, iv, c256), plain);
  EXPECT_EQ(aes_encrypt_with_iv(key256, iv, Bytes{}).size(), 16u);
  EXPECT_EQ(aes_encrypt_with_iv(Bytes(24, 1), iv, Bytes(17)).size(), 32u);

  EXPECT_THROW(aes_encrypt_with_iv(Bytes(20), iv, plain), std::invalid_argument);
  EXPECT_THROW(aes_encrypt_with_iv(key256, Bytes(15), plain), std::invalid_argument);
  EXPECT_THROW(aes_decrypt_with_iv(key256, iv, Bytes(31)), InvalidPassword);
  EXPECT_THROW(aes_decrypt_with_iv(key256, iv, Bytes{}), InvalidPassword);
  EXPECT_THROW(aes_decrypt_with_iv(bfh("2b7e151628aed2a6abf7158809cf4f3c"), iv, c256), InvalidPassword);
}

TEST(Aes, Pkcs7) {
  EXPECT_EQ(append_PKCS7_padding(Bytes{}), Bytes(16, 16));
  EXPECT_EQ(append_PKCS7_padding(Bytes(15, 0)).back(), 1);
  EXPECT_EQ(strip_PKCS7_padding(append_PKCS7_padding(Bytes(5, 9))), Bytes(5, 9));
  struct Case {
    Bytes data;
    const char *error;
  };
  Bytes inconsistent(16, 3);
  inconsistent[14] = 2;
  Bytes zero_pad(16, 1);
  zero_pad.back() = 0;
  const Case bad[] = {{Bytes{}, "invalid length"},
                      {Bytes(15, 1), "invalid length"},
                      {zero_pad, "invalid padding byte (out of range)"},
                      {Bytes(16, 17), "invalid padding byte (out of range)"},
                      {inconsistent, "invalid padding byte (inconsistent)"}};
  for (const auto &c : bad) {
    try {
      strip_PKCS7_padding(c.data);
      ADD_FAILURE() << c.error;
    } catch (const InvalidPadding &e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(Aes, EncodeAesBytesAndBase64) {
  const Bytes secret(32, 7);
  const Bytes msg = to_bytes("secret words");
  const Bytes enc = EncodeAES_bytes(secret, msg);
  EXPECT_EQ(enc.size(), 16u + 16u);
  EXPECT_NE(EncodeAES_bytes(secret, msg), enc);  // fresh IV
  EXPECT_EQ(DecodeAES_bytes(secret, enc), msg);
  EXPECT_EQ(DecodeAES_base64(secret, EncodeAES_base64(secret, msg)), msg);
  EXPECT_THROW(DecodeAES_bytes(secret, Bytes(enc.begin(), enc.begin() + 16)), InvalidPassword);
  EXPECT_THROW(DecodeAES_base64(secret, "not base64!"), InvalidPassword);
}

TEST(PwEncode, PasswordRules) {
  const std::string seed = "abandon ability able";
  // Absent or empty password on encoding: stored in clear.
  EXPECT_EQ(pw_encode(seed, std::nullopt), seed);
  EXPECT_EQ(pw_encode(seed, std::string()), seed);
  // Absent password on decoding: returned as is. Empty password: a real (wrong) password.
  EXPECT_EQ(pw_decode(seed, std::nullopt), seed);
  EXPECT_THROW(pw_decode(seed, std::string()), InvalidPassword);

  const std::string enc = pw_encode(seed, std::string("pw"));
  EXPECT_NE(enc, seed);
  EXPECT_EQ(base64_decode(enc)->size(), 16u + 32u);
  EXPECT_EQ(pw_decode(enc, std::string("pw")), seed);
  EXPECT_THROW(pw_decode(enc, std::string("pW")), InvalidPassword);
  EXPECT_THROW(pw_decode(enc, std::string()), InvalidPassword);
  EXPECT_THROW(pw_decode(seed, std::string("pw")), InvalidPassword);
  const std::string unicode = "pässwörd ✓";
  EXPECT_EQ(pw_decode(pw_encode("ключ", unicode), unicode), "ключ");
  EXPECT_EQ(pw_decode_bytes(pw_encode_bytes(Bytes{0xff, 0x00}, std::string("x")), std::string("x")),
            (Bytes{0xff, 0x00}));
}

TEST(PwEncode, VersionsAndNonUtf8Plaintext) {
  const std::optional<std::string> pw = "pw";
  try {
    pw_decode("x", pw, 2);
    ADD_FAILURE();
  } catch (const UnsupportedPasswordHashVersion &e) {
    EXPECT_STREQ(e.what(),
                 "Unsupported password hash version: 2\nTo open this wallet, try 'git checkout password_v2'.\n"
                 "Alternatively, restore from seed.");
  }
  try {
    pw_encode("x", pw, 3);
    ADD_FAILURE();
  } catch (const UnexpectedPasswordHashVersion &e) {
    EXPECT_STREQ(e.what(),
                 "Unexpected password hash version: 3\nYou are most likely using an outdated version of Zuno "
                 "Halvoren. Please update.");
  }
  EXPECT_THROW(pw_decode("x", pw, 0), InvalidPassword);  // both kinds are wrong passwords too
  // The version is not checked when no password is involved.
  EXPECT_EQ(pw_decode("x", std::nullopt, 3), "x");

  // Right key, valid padding, but not UTF-8 inside.
  const std::string enc = pw_encode_bytes(Bytes{0xc3, 0x28}, pw);
  EXPECT_THROW(pw_decode(enc, pw), InvalidPassword);
  EXPECT_EQ(pw_decode_bytes(enc, pw), (Bytes{0xc3, 0x28}));
}

TEST(PwEncode, FuzzDecode) {
  std::mt19937 rng(16);
  const std::optional<std::string> pw = "pw";
  const Bytes good = *base64_decode(pw_encode("some secret text", pw));
  for (int round = 0; round < 800; ++round) {
    Bytes b = good;
    b.resize(rng() % (good.size() + 8));
    if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(rng());
    // Without a MAC a damaged IV can still decrypt; what comes out is always valid text.
    try {
      const std::string out = pw_decode(base64_encode(b), pw);
      EXPECT_TRUE(is_valid_utf8(out));
      EXPECT_GE(b.size(), 32u);
    } catch (const InvalidPassword &) {
    }
  }
}

}  // namespace
}  // namespace halvoren
