#include "core/foundations/ecc.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/hash.h"

namespace halvoren {
namespace {

const NetworkParams *const kMain = &BitcoinMainnet();

Bytes secret_of(const char *hex) { return bfh(hex); }

void expect_error(const std::function<void()> &f, const std::string &text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const HalvorenError &e) {
    EXPECT_EQ(e.what(), text);
  }
}

// Published RFC 6979 secp256k1/SHA-256 vectors (low-S form).
struct Rfc6979Vector {
  const char *secret;
  const char *message;
  const char *sig64;
};
const Rfc6979Vector kRfc6979[] = {
    {"0000000000000000000000000000000000000000000000000000000000000001", "Satoshi Nakamoto",
     "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
     "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5"},
    {"0000000000000000000000000000000000000000000000000000000000000001",
     "All those moments will be lost in time, like tears in rain. Time to die...",
     "8600dbd41e348fe5c9465ab92d23e3db8b98b873beecd930736488696438cb6b"
     "547fe64427496db33bf66019dacbf0039c04199abb0122918601db38a72cfc21"},
    {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", "Satoshi Nakamoto",
     "fd567d121db66e382991534ada77a6bd3106f0a1098c231e47993447cd6af2d0"
     "6b39cd0eb1bc8603e159ef5c20a5c8ad685a45b06ce9bebed3f153d10d93bed5"},
    {"f8b8af8ce3c7cca5e300d33939540c10d45ce001b8f252bfbc57ba0342904181", "Alan Turing",
     "7063ae83e7f62bbb171798131b4a0564b956930092b33b07b395615d9ec7e15c"
     "58dfcc1e00a35e1572f366ffe34ba0fc47db1e7189759b9fb233c5b05ab388ea"},
    {"e91671c46231f833a6406ccbea0e3e392c76c167bac1cb013f6f1013980455c2",
     "There is a computer disease that anybody who works with computers knows about. It's a very serious disease "
     "and it interferes completely with the work. The trouble with computers is that you 'play' with them!",
     "b552edd27580141f3b2a5463048cb7cd3e047b97c9f98076c32dbdf85a68718b"
     "279fa72dd19bfae05577e06c7c0c1900c371fcd5893f7e1d56a37d30174671f6"},
};

TEST(Ecc, Rfc6979VectorsAndLowRGrinding) {
  for (const auto &v : kRfc6979) {
    SCOPED_TRACE(v.message);
    const ECPrivkey key(secret_of(v.secret));
    const Bytes hash = sha256(std::string_view(v.message));
    EXPECT_EQ(bh2u(key.sign(hash, SigEncoding::compact, false)), v.sig64);

    const Bytes ground = key.sign(hash);
    EXPECT_LT(ground[0], 0x80);
    if (bfh(v.sig64)[0] < 0x80)
      EXPECT_EQ(bh2u(ground), v.sig64);  // nothing to grind
    else
      EXPECT_NE(bh2u(ground), v.sig64);
    EXPECT_EQ(key.sign(hash), ground);  // still deterministic
    EXPECT_NO_THROW(key.verify_message_hash(ground, hash));
  }
}

TEST(Ecc, SignaturesStayShortAndDeterministic) {
  for (int i = 0; i < 64; ++i) {
    const ECPrivkey key(sha256(std::to_string(i)));
    const Bytes hash = sha256("message " + std::to_string(i));
    const Bytes der = key.sign_transaction(hash);
    EXPECT_LE(der.size(), 70u);
    EXPECT_EQ(key.sign_transaction(hash), der);
    const Bytes compact = sig_string_from_der_sig(der);
    EXPECT_EQ(compact, key.sign(hash));
    EXPECT_EQ(der_sig_from_sig_string(compact), der);
    EXPECT_TRUE(verify_signature(key.get_public_key_bytes(), compact, hash));
    EXPECT_TRUE(verify_signature(key.get_public_key_bytes(false), compact, hash));
  }
}

TEST(Ecc, MessageSigningRoundTripAndTampering) {
  const ECPrivkey key(sha256("message key"));
  const Bytes message = to_bytes("Hello, Zuno");
  const std::string addr_c = public_key_to_p2pkh(key.get_public_key_bytes(true), kMain);
  const std::string addr_u = public_key_to_p2pkh(key.get_public_key_bytes(false), kMain);

  const Bytes sig_c = key.sign_message(message, true);
  const Bytes sig_u = key.sign_message("Hello, Zuno", false);
  ASSERT_EQ(sig_c.size(), 65u);
  EXPECT_GE(sig_c[0], 31);
  EXPECT_LE(sig_c[0], 34);
  EXPECT_GE(sig_u[0], 27);
  EXPECT_LE(sig_u[0], 30);

  EXPECT_TRUE(verify_message_with_address(addr_c, sig_c, message, kMain));
  EXPECT_TRUE(verify_message_with_address(addr_u, sig_u, message, kMain));
  // The compressed flag decides which address the signature belongs to.
  EXPECT_FALSE(verify_message_with_address(addr_u, sig_c, message, kMain));
  EXPECT_FALSE(verify_message_with_address(addr_c, sig_u, message, kMain));
  EXPECT_FALSE(verify_message_with_address(addr_c, sig_c, to_bytes("Hello, Zuno!"), kMain));
  EXPECT_FALSE(verify_message_with_address(addr_c, Bytes(sig_c.begin(), sig_c.end() - 1), message, kMain));
  for (size_t i = 0; i < sig_c.size(); ++i) {
    Bytes bad = sig_c;
    bad[i] ^= 0x01;
    EXPECT_FALSE(verify_message_with_address(addr_c, bad, message, kMain)) << "byte " << i;
  }

  EXPECT_NO_THROW(key.verify_message_for_address(sig_c, message));
  auto [recovered, compressed] = ECPubkey::from_signature65(sig_c, message_hash(message));
  EXPECT_EQ(recovered, key);
  EXPECT_TRUE(compressed);

  // Message hash: magic, compact-size length, message.
  Bytes preimage{0x19};
  append(preimage, to_bytes("Sorvelin Signed Message:\n"));
  EXPECT_EQ(MESSAGE_MAGIC(), preimage);
  preimage.push_back(static_cast<uint8_t>(message.size()));
  append(preimage, message);
  EXPECT_EQ(message_hash(message), sha256d(preimage));
  EXPECT_EQ(msg_magic(message).size(), 26u + 1 + message.size());
}

TEST(Ecc, DigestSigning) {
  const ECPrivkey key(sha256("digest key"));
  const Bytes digest = sha256d("payload");
  const Bytes sig = key.sign_digest(digest, true);
  EXPECT_NO_THROW(key.verify_digest_for_address(sig, digest));
  auto [recovered, compressed] = ECPubkey::from_signature65(sig, digest);
  EXPECT_EQ(recovered, key);
  EXPECT_TRUE(compressed);
  Bytes other = digest;
  other[0] ^= 1;
  EXPECT_THROW(key.verify_digest_for_address(sig, other), ECCError);
  const ECPrivkey stranger(sha256("someone else"));
  EXPECT_THROW(stranger.verify_digest_for_address(sig, digest), ECCError);
  // Compact part alone, and its DER form.
  const Bytes sig64(sig.begin() + 1, sig.end());
  EXPECT_TRUE(verify_signature(key.get_public_key_bytes(), sig64, digest));
  EXPECT_EQ(der_sig_from_sig_string(sig64), key.sign(digest, SigEncoding::der));
}

TEST(Ecc, ErrorTexts) {
  const ECPrivkey key(sha256("k"));
  const Bytes h = sha256("h");
  const Bytes sig = key.sign_message(to_bytes("m"), true);
  expect_error([&] { key.sign(Bytes(31)); }, "msg_hash to be signed must be bytes, and 32 bytes exactly");
  expect_error([&] { key.verify_message_hash(Bytes(63), h); }, "wrong encoding used for signature? len=63 (should be 64)");
  expect_error([&] { key.verify_message_hash(key.sign(h), Bytes(33)); }, "msg_hash must be bytes, and 32 bytes exactly");
  expect_error([&] { key.verify_message_hash(key.sign(sha256("other")), h); }, "Bad signature");
  expect_error([&] { ECPubkey::from_signature65(Bytes(64), h); }, "wrong encoding used for signature? len=64 (should be 65)");
  for (uint8_t header : {uint8_t{26}, uint8_t{35}, uint8_t{0}, uint8_t{255}}) {
    Bytes bad = sig;
    bad[0] = header;
    expect_error([&] { ECPubkey::from_signature65(bad, h); }, "Bad encoding");
  }
  expect_error([&] { ECPubkey::from_sig_string(Bytes(64, 1), 4, h); }, "recid is 4, but should be 0 <= recid <= 3");
  expect_error([&] { ECPubkey::from_sig_string(Bytes(64, 0xff), 0, h); }, "failed to parse signature");
  expect_error([&] { get_r_and_s_from_sig_string(Bytes(10)); }, "sig_string must be bytes, and 64 bytes exactly");
  expect_error([&] { sig_string_from_der_sig(bfh("3006020101020101ff")); }, "Bad signature");
  expect_error([&] { ECPubkey(bfh("02" + std::string(64, '0'))); }, "public key could not be parsed or is invalid");
  expect_error([&] { ECPubkey().get_public_key_bytes(); }, "point is at infinity");
  expect_error([&] { ECPrivkey{Bytes(31, 1)}; }, "unexpected size for secret. should be 32 bytes, not 31");
  expect_error([&] { ECPrivkey{Bytes(32, 0)}; }, "Invalid secret scalar (not within curve order)");
  expect_error([&] { ECPrivkey{CURVE_ORDER()}; }, "Invalid secret scalar (not within curve order)");
  expect_error([&] { ECPrivkey::normalize_secret_bytes(CURVE_ORDER()); }, "invalid EC private key scalar: zero");
  expect_error([&] { ECPrivkey::normalize_secret_bytes(Bytes{}); }, "invalid EC private key scalar: zero");
}

TEST(Ecc, SecretsAndPoints) {
  Bytes n_plus_1 = CURVE_ORDER();
  n_plus_1.back() += 1;
  const Bytes one = ECPrivkey::normalize_secret_bytes(n_plus_1);
  EXPECT_EQ(bh2u(one), std::string(63, '0') + "1");
  EXPECT_EQ(ECPrivkey::from_arbitrary_size_secret(n_plus_1), ECPubkey::generator());
  Bytes long_secret(40, 0);
  long_secret.back() = 7;
  EXPECT_EQ(ECPrivkey::from_arbitrary_size_secret(long_secret).get_secret_bytes().back(), 7);
  EXPECT_EQ(ECPrivkey::from_secret_scalar(Bytes{2}), ECPubkey::generator() * 2);

  const ECPubkey g = ECPubkey::generator();
  EXPECT_EQ(g.get_public_key_hex(), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  EXPECT_EQ(g + g, g * 2);
  EXPECT_EQ(g * 3, g * 2 + g);
  EXPECT_EQ(3 * g, g * 3);
  EXPECT_TRUE((g * CURVE_ORDER()).is_at_infinity());
  EXPECT_TRUE((g * 0).is_at_infinity());
  EXPECT_EQ(g * n_plus_1, g);
  Bytes n_minus_1 = CURVE_ORDER();
  n_minus_1.back() -= 1;
  EXPECT_TRUE((g + g * n_minus_1).is_at_infinity());
  EXPECT_EQ(ECPubkey() + g, g);
  EXPECT_TRUE((ECPubkey() * 5).is_at_infinity());
  EXPECT_FALSE(g == ECPubkey());
  EXPECT_EQ(ECPubkey(), ECPubkey());
  EXPECT_FALSE(ECPubkey().point());

  const auto [x, y] = *g.point();
  EXPECT_EQ(ECPubkey::from_x_and_y(x, y), g);
  EXPECT_EQ(ECPubkey(g.get_public_key_bytes(false)), g);
  EXPECT_THROW(ECPubkey::from_x_and_y(x, x), InvalidECPointException);
  // Ordering by x only; infinity first.
  EXPECT_TRUE(ECPubkey() < g);
  EXPECT_FALSE(g < ECPubkey());
  EXPECT_EQ(g < g * 2, g.x() < (g * 2).x());
  std::unordered_set<ECPubkey> set{g, g * 2, g + g, ECPubkey()};
  EXPECT_EQ(set.size(), 3u);

  EXPECT_TRUE(ECPubkey::is_pubkey_bytes(g.get_public_key_bytes()));
  EXPECT_FALSE(ECPubkey::is_pubkey_bytes(Bytes{}));
  const ECPrivkey random_key = ECPrivkey::generate_random_key();
  EXPECT_NE(random_key.get_secret_bytes(), ECPrivkey::generate_random_key().get_secret_bytes());
}

TEST(Ecc, HighSAndSignatureForms) {
  const ECPrivkey key(sha256("high s"));
  const Bytes h = sha256("msg");
  const Bytes sig = key.sign(h);
  auto [r, s] = get_r_and_s_from_sig_string(sig);
  // s' = n - s is the same signature in high-S form: it verifies after normalization.
  Bytes high_s(32);
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = CURVE_ORDER()[i] - s[i] - borrow;
    borrow = d < 0;
    high_s[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  Bytes high_sig = r;
  append(high_sig, high_s);
  EXPECT_NO_THROW(key.verify_message_hash(high_sig, h));
  EXPECT_EQ(sig_string_from_r_and_s(r, high_s), sig);
  EXPECT_EQ(get_r_and_s_from_sig_string(high_sig).second, s);
  EXPECT_EQ(get_r_and_s_from_der_sig(der_sig_from_r_and_s(r, high_s)), std::make_pair(r, s));
  EXPECT_EQ(construct_sig65(sig, 2, true)[0], 33);
  EXPECT_EQ(construct_sig65(sig, 0, false)[0], 27);
  EXPECT_THROW(sig_string_from_r_and_s(Bytes(33, 0xff), s), ECCError);
  EXPECT_THROW(sig_string_from_r_and_s(CURVE_ORDER(), s), ECCError);
}

TEST(Ecc, FuzzParsers) {
  std::mt19937 rng(256);
  const ECPrivkey key(sha256("fuzz"));
  const Bytes h = sha256("fuzz msg");
  const Bytes der = key.sign(h, SigEncoding::der);
  const Bytes sig65 = key.sign_digest(h, true);
  const Bytes pub = key.get_public_key_bytes(false);
  auto mutate = [&](Bytes b) {
    if (!b.empty() && rng() % 2) b.resize(rng() % b.size());
    for (int k = rng() % 3; k > 0 && !b.empty(); --k) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    return b;
  };
  for (int round = 0; round < 2000; ++round) {
    const Bytes p = mutate(pub);
    if (ECPubkey::is_pubkey_bytes(p)) {
      EXPECT_EQ(ECPubkey(p).get_public_key_bytes(false).size(), 65u);
    }
    try {
      (void)get_r_and_s_from_der_sig(mutate(der));
    } catch (const ECCError &) {
    }
    try {
      (void)ECPubkey::from_signature65(mutate(sig65), h);
    } catch (const ECCError &) {
    }
    Bytes random(rng() % 80);
    for (auto &b : random) b = static_cast<uint8_t>(rng());
    try {
      (void)sig_string_from_der_sig(random);
    } catch (const ECCError &) {
    }
    (void)verify_message_with_address("XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE", random, h, kMain);
  }
}

}  // namespace
}  // namespace halvoren
