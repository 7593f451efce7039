#include <gtest/gtest.h>

#include <map>

#include "chain_fixtures.h"
#include "core/network/header.h"
#include "core/network/target.h"

namespace halvoren {
namespace {

using namespace chain_test;

class Headers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { load_x11(); }
};

TEST_F(Headers, GenesisOfEachNetworkRoundTripsAndHashesToItsGenesis) {
  const std::pair<const char *, const NetworkParams *> cases[] = {
      {kMainnetGenesis, &BitcoinMainnet()}, {kTestnetGenesis, &BitcoinTestnet()}, {kRegtestGenesis, &BitcoinRegtest()}};
  for (const auto &[hex, params] : cases) {
    SCOPED_TRACE(params->name);
    const BlockHeader h = deserialize_header(bfh(hex), 0);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.prev_block_hash, NULL_HASH);
    EXPECT_EQ(h.merkle_root, "e0028eb9648db56b1ac77cf090b99048a8007e2bb64b68f092c03c7f56a662c7");
    EXPECT_EQ(serialize_header(h), hex);
    EXPECT_EQ(hash_header(h), params->GENESIS);
    EXPECT_EQ(hash_raw_header(hex), params->GENESIS);
    // A record without a previous hash stands for 64 zeros.
    BlockHeader no_prev = h;
    no_prev.prev_block_hash.clear();
    EXPECT_EQ(hash_header(no_prev), params->GENESIS);
  }
  const BlockHeader main = deserialize_header(bfh(kMainnetGenesis), 7);
  EXPECT_EQ(main.timestamp, 1390095618u);
  EXPECT_EQ(main.bits, 0x1e0ffff0u);
  EXPECT_EQ(main.nonce, 28917698u);
  EXPECT_EQ(main.block_height, 7);
  EXPECT_EQ(hash_header(std::nullopt), std::string(64, '0'));
}

TEST_F(Headers, MalformedInputIsRefusedWithItsText) {
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes{}, "Invalid header: "},
      {Bytes(79, 1), "Invalid header length: 79"},
      {Bytes(81, 1), "Invalid header length: 81"},
  };
  for (const auto &[raw, text] : cases) {
    try {
      deserialize_header(raw, 0);
      ADD_FAILURE() << "accepted " << raw.size() << " bytes";
    } catch (const InvalidHeader &e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  EXPECT_THROW(hash_raw_header("zz"), InvalidHeader);
  EXPECT_THROW(hash_raw_header("00"), InvalidHeader);
}

TEST(Bits, CompactConversionsAtTheEdges) {
  EXPECT_EQ(MAX_TARGET, uint256(0xfffff) << 216);
  EXPECT_EQ(target_to_bits(MAX_TARGET), 0x1e0fffffu);
  EXPECT_EQ(bits_to_target(0x1e0fffff), MAX_TARGET);
  EXPECT_EQ(to_decimal(MAX_TARGET), "110427836236357352041769395878404723568785424659630784333489133269811200");

  // bits, target
  const std::pair<uint32_t, uint256> exact[] = {
      {0x1d00ffff, uint256(0xffff) << 208},
      {0x1b0404cb, uint256(0x0404cb) << 192},
      {0x03008000, uint256(0x8000)},
      {0x037fffff, uint256(0x7fffff)},
      {0x1e7fffff, uint256(0x7fffff) << 216},
  };
  for (const auto &[bits, target] : exact) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(bits_to_target(bits), target);
    EXPECT_EQ(target_to_bits(target), bits);
  }
  // A mantissa with its top bit set moves up one byte; digits below the third byte drop.
  EXPECT_EQ(target_to_bits(uint256(0x800000)), 0x04008000u);
  EXPECT_EQ(target_to_bits(uint256(0x12)), 0x03000012u);
  EXPECT_EQ(target_to_bits((uint256(0x123456) << 100) + 12345), target_to_bits(uint256(0x123456) << 100));
  EXPECT_EQ(target_to_bits(uint256(0x123456) << 104), 0x10123456u);
  EXPECT_THROW(target_to_bits(uint256(1) << 248), InvalidBits);

  const std::pair<uint32_t, const char *> refused[] = {
      {0x020fffff, "First part of bits should be in [0x03, 0x1e]"},
      {0x1f0fffff, "First part of bits should be in [0x03, 0x1e]"},
      {0x207fffff, "First part of bits should be in [0x03, 0x1e]"},
      {0x1e007fff, "Second part of bits should be in [0x8000, 0x7fffff]"},
      {0x1e800000, "Second part of bits should be in [0x8000, 0x7fffff]"},
  };
  for (const auto &[bits, text] : refused) {
    try {
      bits_to_target(bits);
      ADD_FAILURE() << std::hex << bits << " accepted";
    } catch (const InvalidBits &e) {
      EXPECT_EQ(std::string(e.what()), text) << std::hex << bits;
    }
  }
}

TEST(Bits, HashesReadBigEndianAndWork) {
  EXPECT_EQ(hash_to_number("00000000000000000000000000000000000000000000000000000000000001ff"), uint256(0x1ff));
  EXPECT_EQ(hash_to_number("8000000000000000000000000000000000000000000000000000000000000000"), uint256(1) << 255);
  EXPECT_EQ(from_decimal(to_decimal(MAX_TARGET)), MAX_TARGET);
  EXPECT_THROW(from_decimal(std::string(78, '9')), std::invalid_argument);
  EXPECT_THROW(from_decimal("12a"), std::invalid_argument);
  // (2^256 - T - 1) / (T + 1) + 1 for the maximum target.
  EXPECT_EQ(work_from_target(MAX_TARGET), uint256(1048577));
}

// 24 headers below height 1000, newest first: (timestamp, bits).
using Window = std::vector<std::pair<uint32_t, uint32_t>>;

Window window(int64_t step, uint32_t bits_odd, uint32_t bits_even) {
  Window w;
  for (int n = 1; n <= 24; ++n)
    w.emplace_back(static_cast<uint32_t>(1700000000 - step * (n - 1)), n % 2 ? bits_odd : bits_even);
  return w;
}

uint256 dgw_over(const Window &w, int height = 1000) {
  return dark_gravity_wave_target(height, [&](int h) -> std::optional<BlockHeader> {
    const int n = height - h;
    if (n < 1 || n > static_cast<int>(w.size())) return std::nullopt;
    BlockHeader b;
    b.timestamp = w[static_cast<size_t>(n - 1)].first;
    b.bits = w[static_cast<size_t>(n - 1)].second;
    b.block_height = h;
    return b;
  });
}

TEST(DarkGravityWave, HandMadeWindows) {
  struct Case {
    const char *name;
    Window w;
    uint32_t expected_bits;
  };
  // Expected values worked out independently of this code.
  const Case cases[] = {
      // 23 gaps of 150 s: 3450 s of a nominal 3600.
      {"regular", window(150, 0x1b0404cb, 0x1b0404cb), 0x1b03d9ed},
      // Rounded through the compact form: the exact quotient has more digits.
      {"slightly slow", window(151, 0x1b0404cb, 0x1b0404cb), 0x1b03e07f},
      // Too fast: the span counts as 1200 s.
      {"fast", window(50, 0x1b0404cb, 0x1b0404cb), 0x1b0156ee},
      // Times running backwards give a negative span, clamped to 1200 s like a fast one;
      // read as unsigned it would wrap and triple the target instead.
      {"backwards", window(-10, 0x1b0404cb, 0x1b0404cb), 0x1b0156ee},
      // The running average weights the newest target.
      {"mixed targets", window(150, 0x1b0404cb, 0x1b080000), 0x1b05aec3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint256 t = dgw_over(c.w);
    EXPECT_EQ(target_to_bits(t), c.expected_bits);
    EXPECT_EQ(t, bits_to_target(c.expected_bits));
  }
}

TEST(DarkGravityWave, CapsAtTheMaximumTarget) {
  // Slow blocks at the easiest target: three times it, capped.
  EXPECT_EQ(dgw_over(window(1000, 0x1e0fffff, 0x1e0fffff)), MAX_TARGET);
  // Above the cap the maximum itself comes back, not a compact rounding of the excess.
  const uint256 t = dgw_over(window(1000, 0x1e0ffff0, 0x1e0a0000));
  EXPECT_EQ(t, MAX_TARGET);
}

TEST(DarkGravityWave, NamesTheFirstMissingHeader) {
  Window w = window(150, 0x1b0404cb, 0x1b0404cb);
  w.resize(23);
  try {
    dgw_over(w, 5000);
    ADD_FAILURE() << "no MissingHeader";
  } catch (const MissingHeader &e) {
    EXPECT_EQ(e.height(), 5000 - 24);
  }
  // Bad bits inside the window are refused, not guessed.
  Window bad = window(150, 0x1b0404cb, 0x1b0404cb);
  bad[5].second = 0x1f00ffff;
  EXPECT_THROW(dgw_over(bad), InvalidBits);
}

}  // namespace
}  // namespace halvoren
