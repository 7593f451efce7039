#include "core/foundations/ecies.h"

#include <gtest/gtest.h>

#include <random>

#include "core/foundations/aes.h"
#include "core/foundations/base64.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"

namespace halvoren {
namespace {

class Ecies : public ::testing::Test {
 protected:
  const ECPrivkey key{sha256("ecies recipient")};
  const Bytes message = to_bytes("the quick brown fox jumps over the lazy dog");

  Bytes raw(const std::string &envelope) { return *base64_decode(envelope); }

  void expect_text(const std::string &envelope, const std::string &magic, const std::string &text) {
    try {
      key.decrypt_message(envelope, magic);
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const InvalidPassword &) {
      ADD_FAILURE() << "InvalidPassword, expected " << text;
    } catch (const HalvorenError &e) {
      EXPECT_EQ(e.what(), text);
    }
  }
};

TEST_F(Ecies, RoundTripAndLayout) {
  for (const char *magic : {"BIE1", "BIE2"}) {
    for (size_t len : {0, 1, 15, 16, 17, 1000}) {
      const Bytes msg(len, 'x');
      const std::string envelope = key.encrypt_message(msg, magic);
      const Bytes data = raw(envelope);
      const size_t cipher_len = (len / 16 + 1) * 16;
      EXPECT_EQ(data.size(), 4 + 33 + cipher_len + 32);
      EXPECT_EQ(std::string(data.begin(), data.begin() + 4), magic);
      EXPECT_TRUE(data[4] == 0x02 || data[4] == 0x03);
      EXPECT_EQ(key.decrypt_message(envelope, magic), msg);
    }
  }
  // Fresh ephemeral key every time.
  EXPECT_NE(key.encrypt_message(message), key.encrypt_message(message));
}

TEST_F(Ecies, EnvelopeBuiltFromPrimitivesDecrypts) {
  const ECPrivkey ephemeral(sha256("ephemeral"));
  const Bytes shared = (key * ephemeral.get_secret_bytes()).get_public_key_bytes(true);
  const Bytes k = sha512(shared);
  const Bytes iv(k.begin(), k.begin() + 16), key_e(k.begin() + 16, k.begin() + 32), key_m(k.begin() + 32, k.end());
  Bytes body = to_bytes("BIE1");
  append(body, ephemeral.get_public_key_bytes(true));
  append(body, aes_encrypt_with_iv(key_e, iv, message));
  append(body, hmac_oneshot(key_m, body, HashAlgo::sha256));
  EXPECT_EQ(key.decrypt_message(base64_encode(body)), message);
}

TEST_F(Ecies, EveryFlippedByteIsAWrongPassword) {
  const Bytes data = raw(key.encrypt_message(message));
  for (size_t i = 0; i < data.size(); ++i) {
    Bytes bad = data;
    bad[i] ^= 0x40;
    const std::string envelope = base64_encode(bad);
    try {
      key.decrypt_message(envelope);
      ADD_FAILURE() << "byte " << i << " accepted";
    } catch (const InvalidPassword &) {
      EXPECT_GE(i, 4u);
    } catch (const ECCError &e) {
      // The magic and the ephemeral key are checked before the MAC.
      EXPECT_LT(i, 37u) << e.what();
    }
  }
  const ECPrivkey stranger(sha256("stranger"));
  EXPECT_THROW(stranger.decrypt_message(key.encrypt_message(message)), InvalidPassword);
}

TEST_F(Ecies, RefusedEnvelopes) {
  const Bytes data = raw(key.encrypt_message(Bytes{}));
  ASSERT_EQ(data.size(), ECIES_MIN_ENVELOPE);
  expect_text(base64_encode(Bytes(data.begin(), data.end() - 1)), "BIE1", "invalid ciphertext: length");
  expect_text("", "BIE1", "invalid ciphertext: length");
  expect_text(base64_encode(data), "BIE2", "invalid ciphertext: invalid magic bytes");
  Bytes bad_point = data;
  bad_point[4] = 0x05;
  expect_text(base64_encode(bad_point), "BIE1", "invalid ciphertext: invalid ephemeral pubkey");
  EXPECT_THROW(key.decrypt_message(base64_encode(data) + "!"), ECCError);
  EXPECT_THROW(key.encrypt_message(message, "BIE"), std::invalid_argument);
}

TEST_F(Ecies, FuzzDecrypt) {
  std::mt19937 rng(37);
  const Bytes data = raw(key.encrypt_message(message));
  for (int round = 0; round < 1000; ++round) {
    Bytes b = data;
    b.resize(rng() % (data.size() + 20));
    for (size_t i = data.size(); i < b.size(); ++i) b[i] = static_cast<uint8_t>(rng());
    if (!b.empty() && rng() % 2) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    if (b == data) continue;
    EXPECT_THROW(key.decrypt_message(base64_encode(b)), HalvorenError);
    std::string text(rng() % 200, 'A');
    for (auto &c : text) c = static_cast<char>(rng());
    EXPECT_THROW(key.decrypt_message(text), HalvorenError);
  }
}

}  // namespace
}  // namespace halvoren
