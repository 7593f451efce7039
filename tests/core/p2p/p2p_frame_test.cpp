// Frames: the 24-byte header written by hand, start strings of each chain, the length
// limit checked before any payload, checksum mismatches reported, and the incremental
// reader finding start strings across junk and split reads.
#include <gtest/gtest.h>

#include <random>

#include "core/foundations/chain_params.h"
#include "core/p2p/p2p_frame.h"
#include "p2p_test_data.h"

namespace halvoren {
namespace {

using p2p_test::fuzz_reader;

// The header takes 4 + 12 + 4 + 4 = 24 bytes (48 hex digits). Here no payload follows.
const std::string kVerackFrame =
    "bf0c6bbd"                  // mainnet start string
    "76657261636b000000000000"  // "verack", zero padded
    "00000000"                  // empty payload
    "5df6e0e2";                 // checksum of nothing

// The 24-byte header followed by the 8-byte payload, 32 bytes in all.
const std::string kPingFrame =
    "cee2caff"                  // testnet start string
    "70696e670000000000000000"  // "ping"
    "08000000"                  // 8 bytes
    "ce09ff13"                  // first 4 bytes of sha256d(payload)
    "efbeadde00000000";         // nonce 0xdeadbeef

TEST(P2PFrame, StartStringsOfEachChain) {
  EXPECT_EQ(start_string(BitcoinMainnet()), (StartString{0xbf, 0x0c, 0x6b, 0xbd}));
  EXPECT_EQ(start_string(BitcoinTestnet()), (StartString{0xce, 0xe2, 0xca, 0xff}));
  // Regtest uses the same start string as testnet, so a reader set up for one also accepts frames
  // from the other.
  EXPECT_EQ(start_string(BitcoinRegtest()), (StartString{0xce, 0xe2, 0xca, 0xff}));
}

TEST(P2PFrame, WritesHeaderFieldByField) {
  EXPECT_EQ(bh2u(frame_message(MAINNET_START_STR, "verack", {})), kVerackFrame);
  EXPECT_EQ(bh2u(frame_message(TESTNET_START_STR, "ping", bfh("efbeadde00000000"))), kPingFrame);
  // Twelve characters fill the field; thirteen are refused.
  Bytes twelve = frame_message(MAINNET_START_STR, "abcdefghijkl", {});
  // Offset 4 skips the start string; the 12 command bytes carry no terminating zero.
  EXPECT_EQ(bh2u(Bytes(twelve.begin() + 4, twelve.begin() + 16)), "6162636465666768696a6b6c");
  try {
    frame_message(MAINNET_START_STR, "abcdefghijklm", {});
    FAIL() << "13-character command written";
  } catch (const SerializationError &e) {
    EXPECT_STREQ(e.what(), "command str to long");
  }
}

// The payload starts right after the 24-byte header. Flipping its lowest bit must make
// checksum_matches fail.
TEST(P2PFrame, ParsesHeader) {
  Bytes f = bfh(kPingFrame);
  ZunoFrameHeader h = ZunoFrameHeader::parse(f.data());
  EXPECT_EQ(h.start, TESTNET_START_STR);
  EXPECT_EQ(h.command, "ping");
  EXPECT_EQ(h.length, 8u);
  EXPECT_TRUE(h.checksum_matches(f.data() + 24, 8));
  f[24] ^= 1;
  EXPECT_FALSE(h.checksum_matches(f.data() + 24, 8));
}

// Both length cases carry a wrong checksum, yet the error reported is the size one. This shows the
// length is rejected from the header alone. The command field must be printable ASCII, padded with
// zeros only, with no nonzero byte after the first zero.
TEST(P2PFrame, RefusesBadHeaders) {
  struct Case {
    const char *what;
    std::string header;
    const char *error;
  };
  const Case cases[] = {
      {"length one above 32 MiB", "bf0c6bbd" "696e76000000000000000000" "01000002" "00000000",
       "incoming msg payload to large"},
      {"length 0xffffffff", "bf0c6bbd" "696e76000000000000000000" "ffffffff" "00000000",
       "incoming msg payload to large"},
      {"byte after the padding", "bf0c6bbd" "696e76000000000000000001" "00000000" "5df6e0e2", "invalid msg command"},
      {"control character", "bf0c6bbd" "696e0a000000000000000000" "00000000" "5df6e0e2", "invalid msg command"},
      {"non-ASCII byte", "bf0c6bbd" "696ec3000000000000000000" "00000000" "5df6e0e2", "invalid msg command"},
  };
  for (const auto &c : cases) {
    Bytes h = bfh(c.header);
    try {
      ZunoFrameHeader::parse(h.data());
      ADD_FAILURE() << c.what << " accepted";
    } catch (const SerializationError &e) {
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
  }
  // Exactly 32 MiB is allowed.
  Bytes h = bfh("bf0c6bbd" "696e76000000000000000000" "00000002" "00000000");
  // The length bytes 00000002 read little-endian give 0x02000000, which is 32 MiB and equals
  // PAYLOAD_LIMIT.
  EXPECT_EQ(ZunoFrameHeader::parse(h.data()).length, PAYLOAD_LIMIT);
}

// When no start string is found, all but the last 3 bytes are discarded, since 3 bytes could be
// the head of a 4-byte start string split across reads. For example, "0102030405bf0c6b" discards 5
// and keeps bf0c6b.
TEST(P2PFrame, ScanForStartString) {
  struct Case {
    std::string buffer;
    std::optional<size_t> found;
    size_t discard;
  };
  const Case cases[] = {
      {"bf0c6bbd00", 0, 0},
      {"0102bf0c6bbd", 2, 2},
      {"bf0c6b", std::nullopt, 0},                // too short: keep everything
      {"0102030405bf0c6b", std::nullopt, 5},      // keep the last three (a split start string)
      {"0102030405060708", std::nullopt, 5},
      {"bf0cbf0c6bbd", 2, 2},                     // a false start right before the real one
      {"", std::nullopt, 0},
  };
  for (const auto &c : cases) {
    Bytes b = bfh(c.buffer);
    StartScan s = scan_for_start(b.data(), b.size(), MAINNET_START_STR);
    EXPECT_EQ(s.found, c.found) << c.buffer;
    EXPECT_EQ(s.discard, c.discard) << c.buffer;
  }
}

// Each byte is fed on its own and next() is drained after every feed, so the reader must hold
// partial headers and partial start strings between calls.
TEST(P2PFrameReader, CutsFramesFedByteByByteAcrossJunk) {
  // The stream has 7 junk bytes before the first frame and the 2-byte false start "bf0c" before
  // the second; junk_before reports these counts for each frame.
  Bytes stream = bfh("00112233445566" + kVerackFrame + "bf0c" + kVerackFrame);
  ZunoFrameReader reader(MAINNET_START_STR);
  std::vector<ZunoFrame> frames;
  for (uint8_t b : stream) {
    reader.feed(&b, 1);
    while (auto f = reader.next()) frames.push_back(std::move(*f));
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].cmd, "verack");
  EXPECT_TRUE(frames[0].payload.empty());
  EXPECT_TRUE(frames[0].checksum_ok);
  EXPECT_EQ(frames[0].junk_before, 7u);
  EXPECT_EQ(frames[1].junk_before, 2u);
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(P2PFrameReader, StartStringSplitBetweenTwoReads) {
  Bytes frame = bfh(kPingFrame);
  // 2000 hex digits '7' decode to 1000 bytes of 0x77, which never start a start string.
  // junk_before must still count all 1000 after the split.
  Bytes first = bfh(std::string(2000, '7'));  // junk
  first.insert(first.end(), frame.begin(), frame.begin() + 2);
  ZunoFrameReader reader(TESTNET_START_STR);
  reader.feed(first);
  EXPECT_FALSE(reader.next());
  EXPECT_LE(reader.buffered(), 3u);  // the junk is gone, the half start string kept
  reader.feed(frame.data() + 2, frame.size() - 2);
  auto f = reader.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cmd, "ping");
  EXPECT_EQ(bh2u(f->payload), "efbeadde00000000");
  EXPECT_EQ(f->junk_before, 1000u);
}

// A frame with a wrong checksum is still cut at its declared length, so the reader stays aligned
// and the frame after it is read normally.
TEST(P2PFrameReader, BadChecksumIsReportedAndTheNextFrameStillRead) {
  Bytes bad = bfh(kPingFrame);
  bad.back() ^= 0x80;
  Bytes stream = bad;
  append(stream, bfh(kPingFrame));
  ZunoFrameReader reader(TESTNET_START_STR);
  reader.feed(stream);
  auto f1 = reader.next();
  auto f2 = reader.next();
  ASSERT_TRUE(f1 && f2);
  EXPECT_FALSE(f1->checksum_ok);
  EXPECT_EQ(f1->payload.size(), 8u);  // consumed all the same
  EXPECT_TRUE(f2->checksum_ok);
  // An empty payload must carry the constant checksum.
  Bytes empty_bad = bfh(kVerackFrame);
  // Byte 20 is the first checksum byte (4 + 12 + 4); zeroing it breaks the fixed checksum of the
  // empty payload.
  empty_bad[20] = 0;
  ZunoFrameReader r2(MAINNET_START_STR);
  r2.feed(empty_bad);
  auto f3 = r2.next();
  ASSERT_TRUE(f3);
  EXPECT_FALSE(f3->checksum_ok);
}

TEST(P2PFrameReader, OversizedLengthRefusedBeforeThePayloadArrives) {
  ZunoFrameReader reader(MAINNET_START_STR);
  // Only the header is fed, with length 0x02000001, one byte over the limit. The throw comes at
  // next() before any payload bytes exist.
  reader.feed(bfh("bf0c6bbd" "6d6e6c6973746469666600" "00" "01000002" "00000000"));
  EXPECT_THROW(reader.next(), SerializationError);
  // A legal length waits for the payload without holding more than what was fed.
  ZunoFrameReader waiting(MAINNET_START_STR);
  // Exactly the limit is accepted. Once the header is taken, buffered() reports 0 while the reader
  // waits for a payload that never arrives.
  waiting.feed(bfh("bf0c6bbd" "6d6e6c6973746469666600" "00" "00000002" "00000000"));
  EXPECT_FALSE(waiting.next());
  EXPECT_EQ(waiting.buffered(), 0u);
}

TEST(P2PFrameReader, JunkKeepsMemoryBounded) {
  ZunoFrameReader reader(MAINNET_START_STR);
  // Every byte equals the first byte of the mainnet start string but is never followed by 0x0c, so
  // each feed leaves at most 3 bytes buffered.
  Bytes junk(65536, 0xbf);
  for (int i = 0; i < 16; ++i) {
    reader.feed(junk);
    EXPECT_FALSE(reader.next());
    EXPECT_LE(reader.buffered(), 3u);
  }
  // The 3 bytes still buffered are not yet counted as junk, hence the count of 16 × 65536 − 3.
  EXPECT_EQ(reader.junk_pending(), 16u * 65536 - 3);
}

TEST(P2PFrameReader, SurvivesMutatedStreams) {
  Bytes good = bfh(kVerackFrame + kPingFrame + kVerackFrame);
  int decoded = fuzz_reader(good, [](const Bytes &m) {
    ZunoFrameReader reader(MAINNET_START_STR);
    // Random read sizes, as a socket delivers them.
    std::mt19937 rng(static_cast<uint32_t>(m.size()));
    size_t at = 0;
    while (at < m.size()) {
      size_t n = std::min(m.size() - at, static_cast<size_t>(1 + rng() % 16));
      reader.feed(m.data() + at, n);
      at += n;
      while (auto f = reader.next()) {
        EXPECT_LE(f->payload.size(), PAYLOAD_LIMIT);
      }
    }
  });
  // The count returned by fuzz_reader must be positive, so that some mutated streams still yield
  // frames.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace halvoren
