#include "core/foundations/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "core/foundations/bytes.h"

namespace halvoren {
namespace {

struct HashVector {
  std::string input;
  const char *sha256_hex;
  const char *ripemd160_hex;
};

// FIPS 180-2 and the RIPEMD-160 authors' test strings.
const HashVector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {"a", "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb",
     "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {"message digest", "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650",
     "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "f371bc4a311f2b009eef952dd83ca80e2b60026c8e935592d0f9c308453c813e",
     "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "52783243c1697bdbe16d37f97f68f08325dc1528"},
};

TEST(Hash, PublishedVectors) {
  for (const auto &v : kVectors) {
    SCOPED_TRACE(v.input.substr(0, 20));
    const Bytes data = to_bytes(v.input);
    EXPECT_EQ(bh2u(sha256(data)), v.sha256_hex);
    EXPECT_EQ(bh2u(ripemd160(data)), v.ripemd160_hex);
    EXPECT_EQ(bh2u(ripemd160_portable(data.data(), data.size())), v.ripemd160_hex);
  }
}

TEST(Hash, PortableRipemdMatchesOpenSslAtBlockBoundaries) {
  // The padding branches (55, 56, 63, 64 bytes...) are where a hand-written hash breaks.
  if (!ripemd160_from_openssl()) GTEST_SKIP() << "OpenSSL offers no RIPEMD-160 here";
  Bytes data;
  for (size_t n = 0; n <= 200; ++n) {
    ASSERT_EQ(ripemd160_portable(data.data(), data.size()), ripemd160(data)) << "length " << n;
    data.push_back(static_cast<uint8_t>(n * 7 + 3));
  }
}

TEST(Hash, DoubleShaAndHash160) {
  EXPECT_EQ(bh2u(sha256d("")), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  EXPECT_EQ(sha256d(to_bytes("abc")), sha256(sha256(to_bytes("abc"))));
  // The generator point, compressed.
  const Bytes g = bfh("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  EXPECT_EQ(bh2u(hash_160(g)), "751e76e8199196d454941c45d1b3a323f1433bd6");
  EXPECT_EQ(hash_160("abc"), ripemd160(sha256("abc")));
}

TEST(Hash, HmacRfc4231) {
  struct Case {
    Bytes key;
    Bytes msg;
    const char *sha256_hex;
    const char *sha512_hex;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
       "1702e696c203a126854"},
      {to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b"
       "4b636e070a38bce737"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0a"
       "ec8b915a985d786598"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(bh2u(hmac_oneshot(c.key, c.msg, HashAlgo::sha256)), c.sha256_hex);
    EXPECT_EQ(bh2u(hmac_oneshot(c.key, c.msg, HashAlgo::sha512)), c.sha512_hex);
  }
}

}  // namespace
}  // namespace halvoren
