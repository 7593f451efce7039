#include "core/network/checkpoints.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "chain_fixtures.h"
#include "support/program_runner.h"

namespace halvoren {
namespace {

using namespace chain_test;

template <typename F>
std::string error_of(F &&f) {
  try {
    f();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "(no error)";
}

// Checkpoint entry for the chunk ending at `h`, from `headers` (indexed from `offset`).
json::Value entry_for(const std::vector<RawHeader> &headers, int h, const uint256 &target, int offset = 0) {
  json::Array list;
  for (int k = 0; k < CHECKPOINT_HEADERS; ++k) {
    const RawHeader &raw = headers[static_cast<size_t>(h - k - offset)];
    list.push_back(json::Array{h - k, bh2u(raw.data(), raw.size())});
  }
  return json::Array{hash_of(headers[static_cast<size_t>(h - offset)]), json::Value::integer_text(to_decimal(target)),
                     std::move(list)};
}

// Test-network headers from its genesis on (the test network checks links only).
const std::vector<RawHeader> &testnet_chain() {
  static const std::vector<RawHeader> chain = [] {
    std::vector<RawHeader> c{raw_of(kTestnetGenesis)};
    const auto more = extend(c[0], 0, 2 * CHUNK_SIZE + 80, 31, false, 0x1e0fffff);
    c.insert(c.end(), more.begin(), more.end());
    return c;
  }();
  return chain;
}

// The shipped data files are loaded again afterwards, so other tests see the program's state.
class TestnetCheckpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { load_x11(); }
  void SetUp() override {
    const auto &c = testnet_chain();
    cp_json_ = json::Array{entry_for(c, 2015, MAX_TARGET), entry_for(c, 4031, MAX_TARGET)};
    const std::string text = json::dump(cp_json_);
    gzFile f = gzopen((data_.path() / "checkpoints_testnet.json.gz").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
    gzclose(f);
    load_chain_data_files(data_.path().string());
    context_ = ChainContext::for_network(BitcoinTestnet());
    reg_ = open_registry(dir(), context_);
  }
  void TearDown() override { load_chain_data_files((fs::path(HALVOREN_SOURCE_DIR) / "chaindata").string()); }
  const fs::path &dir() const { return headers_.path(); }
  std::shared_ptr<Blockchain> best() const { return reg_->get_best_chain(); }

  testing::TempDir data_, headers_;
  json::Value cp_json_;
  ChainContext context_;
  std::unique_ptr<ChainRegistry> reg_;
};

TEST_F(TestnetCheckpoints, FileIsReadAndOnlyItsHeadersAreLaidDown) {
  const auto &c = testnet_chain();
  ASSERT_EQ(context_.checkpoints.size(), 2u);
  EXPECT_EQ(context_.max_checkpoint(), 4031);
  EXPECT_EQ(context_.checkpoints[1].hash, hash_of(c[4031]));
  EXPECT_EQ(context_.checkpoints[1].target, MAX_TARGET);
  EXPECT_EQ(checkpoints_to_json(context_.checkpoints), cp_json_);

  EXPECT_EQ(best()->height(), 4031);
  EXPECT_EQ(fs::file_size(dir() / "blockchain_headers"), 4032u * HEADER_SIZE);
  EXPECT_EQ(best()->read_header(4031), header_at(c, 4031));
  EXPECT_EQ(best()->read_header(2015 - 24), header_at(c, 2015 - 24));
  EXPECT_FALSE(best()->read_header(2015 - 25));  // zeros: not laid down
  EXPECT_FALSE(best()->read_header(100));
  EXPECT_THROW(best()->get_hash(100), MissingHeader);
  EXPECT_EQ(best()->get_hash(2015), hash_of(c[2015]));
  EXPECT_EQ(best()->get_hash(-1), std::string(64, '0'));
  EXPECT_EQ(best()->get_hash(0), BitcoinTestnet().GENESIS);
  // No fork may start inside the region.
  EXPECT_EQ(error_of([&] { Blockchain(*reg_, 100, best(), hash_of(c[100]), hash_of(c[99])); }),
            "cannot fork below max checkpoint. forkpoint: 100");
}

TEST_F(TestnetCheckpoints, ChunksInsideTheRegionAreAcceptedByHashAndNeverCutIt) {
  const auto &c = testnet_chain();
  // The first chunk after the region needs only the checkpoint below it.
  ASSERT_TRUE(best()->connect_chunk(2, chunk_hex(c, 2, 80)));
  EXPECT_EQ(best()->height(), 2 * CHUNK_SIZE + 79);

  std::vector<RawHeader> other(c.begin(), c.begin() + CHUNK_SIZE);
  other[2015] = extend(c[2014], 2014, 1, 77, false, 0x1e0fffff)[0];
  EXPECT_EQ(error_of([&] { best()->verify_chunk(0, concat(other, 0, CHUNK_SIZE)); }),
            "hash mismatches with expected: " + hash_of(c[2015]) + " vs " + hash_of(other[2015]));
  EXPECT_FALSE(best()->connect_chunk(0, bh2u(concat(other, 0, CHUNK_SIZE))));

  ASSERT_TRUE(best()->connect_chunk(0, chunk_hex(c, 0)));
  EXPECT_EQ(best()->height(), 2 * CHUNK_SIZE + 79);
  EXPECT_EQ(best()->read_header(100), header_at(c, 100));
  EXPECT_EQ(best()->read_header(4031), header_at(c, 4031));
  EXPECT_FALSE(best()->read_header(3000));

  // A header after the region that no longer connects costs the headers above the region only.
  {
    std::fstream f(dir() / "blockchain_headers", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(4032 * HEADER_SIZE);
    f << bytes_of(c, 4040, 1);
  }
  reg_ = open_registry(dir(), context_);
  EXPECT_EQ(best()->height(), 4031);
  EXPECT_EQ(best()->read_header(100), header_at(c, 100));
  EXPECT_EQ(best()->read_header(4031), header_at(c, 4031));

  // Forks are never kept inside the region.
  const fs::path low = dir() / "forks" / fork_file_name(3000, hash_of(c[2999]), hash_of(c[3000]));
  std::ofstream(low, std::ios::binary) << bytes_of(c, 3000, 2);
  reg_ = open_registry(dir(), context_);
  EXPECT_FALSE(fs::exists(low));
  EXPECT_EQ(reg_->count(), 1u);
}

TEST_F(TestnetCheckpoints, ExportWritesTheCheckpointsBack) {
  const auto &c = testnet_chain();
  ASSERT_TRUE(best()->connect_chunk(2, chunk_hex(c, 2, 10)));
  const fs::path out = headers_.path() / "exported.json";
  export_checkpoints(*best(), out);
  const std::string text = slurp(out);
  EXPECT_NE(text.find("\n    [\n        \""), std::string::npos) << text.substr(0, 200);  // indent of 4
  const json::Value back = json::parse(text);
  EXPECT_EQ(back, cp_json_);
  EXPECT_EQ(checkpoints_from_json(back), context_.checkpoints);

  // A chunk of the region handed to a fork lands in the best chain, which the fork reads through.
  const auto branch = extend(c[4034], 4034, 3, 88, false, 0x1e0fffff);
  const auto fork = best()->fork(header_at(branch, 4035, 4035));
  ASSERT_NE(fork, best());
  ASSERT_TRUE(fork->connect_chunk(0, chunk_hex(c, 0)));
  EXPECT_EQ(best()->read_header(100), header_at(c, 100));
  EXPECT_EQ(fork->read_header(100), header_at(c, 100));
  EXPECT_EQ(best()->height(), 4041);
  EXPECT_EQ(slurp(fork->path()), bytes_of(branch, 0, 1));
}

TEST(Checkpoints, MalformedListsAreRefusedAndTheProgramRunsWithNone) {
  const std::string h(64, 'a'), hdr(160, '0');
  const auto one = [&](json::Value entry) { return json::Value(json::Array{std::move(entry)}); };
  const std::pair<const char *, json::Value> bad[] = {
      {"not a list", json::Object{}},
      {"short entry", one(json::Array{h, 1})},
      {"bad hash", one(json::Array{"xyz", 1, json::Array{}})},
      {"fraction target", one(json::Array{h, json::Value::number_text("1.5"), json::Array{}})},
      {"negative target", one(json::Array{h, -1, json::Array{}})},
      {"target past 256 bits", one(json::Array{h, json::Value::integer_text(std::string(80, '9')), json::Array{}})},
      {"header above the chunk", one(json::Array{h, 1, json::Array{json::Array{2016, hdr}}})},
      {"header far below", one(json::Array{h, 1, json::Array{json::Array{1990, hdr}}})},
      {"short header", one(json::Array{h, 1, json::Array{json::Array{2015, "00"}}})},
      {"twice the same height", one(json::Array{h, 1, json::Array{json::Array{2015, hdr}, json::Array{2015, hdr}}})},
  };
  for (const auto &[name, value] : bad) {
    SCOPED_TRACE(name);
    EXPECT_THROW(checkpoints_from_json(value), std::invalid_argument);
  }
  EXPECT_TRUE(checkpoints_from_json(json::Array{}).empty());

  NetworkParams broken = BitcoinMainnet();
  broken.CHECKPOINTS = bad[1].second;
  EXPECT_TRUE(load_network_checkpoints(broken).empty());

  // Without checkpoints the main network starts from its genesis.
  load_x11();
  testing::TempDir tmp;
  auto reg = open_registry(tmp.path(), context_for(BitcoinMainnet()));
  EXPECT_EQ(reg->context().max_checkpoint(), 0);
  EXPECT_EQ(fs::file_size(tmp.path() / "blockchain_headers"), 0u);
  EXPECT_TRUE(reg->get_best_chain()->can_connect(deserialize_header(bfh(kMainnetGenesis), 0)));
}

// Main-network rules above the difficulty rule's start, without mining: the last
// checkpoint sits above it and the proof-of-work check is handed in.
class MainnetAboveCheckpoints : public ::testing::Test {
 protected:
  static constexpr int kCheckpoints = 35;
  static constexpr int kLast = kCheckpoints * CHUNK_SIZE - 1;  // 70559

  static void SetUpTestSuite() { load_x11(); }
  void SetUp() override {
    // The 25 headers below the region's end, two and a half minutes apart.
    window_ = extend(raw_of(kMainnetGenesis), kLast - 25, 25, 41, false, 0x1b0404cb);
    json::Array cps;
    for (int i = 0; i + 1 < kCheckpoints; ++i)
      cps.push_back(json::Array{hash_encode(sha256d(to_bytes("chunk " + std::to_string(i)))), 1, json::Array{}});
    cps.push_back(entry_for(window_, kLast, bits_to_target(0x1b0404cb), kLast - 24));
    checkpoints_ = checkpoints_from_json(cps);
    const PowCheck record = [this](const uint256 &, const uint256 &target) {
      targets_.push_back(target);
      return true;
    };
    reg_ = open_registry(tmp_.path(), context_for(BitcoinMainnet(), checkpoints_, record));
  }

  // `count` headers after the region, each with the bits the difficulty rule asks for.
  std::vector<RawHeader> next_headers(int count) const {
    std::vector<RawHeader> all = window_;
    for (int i = 0; i < count; ++i) {
      const int height = kLast + 1 + i;
      const uint256 target = dark_gravity_wave_target(height, [&](int h) -> std::optional<BlockHeader> {
        return header_at(all, h, kLast - 24);
      });
      all.push_back(extend(all.back(), height - 1, 1, 42, false, target_to_bits(target))[0]);
    }
    return std::vector<RawHeader>(all.begin() + 25, all.end());
  }

  testing::TempDir tmp_;
  std::vector<RawHeader> window_;
  Checkpoints checkpoints_;
  std::vector<uint256> targets_;
  std::unique_ptr<ChainRegistry> reg_;
};

TEST_F(MainnetAboveCheckpoints, DarkGravityWaveDecidesTheBits) {
  auto best = reg_->get_best_chain();
  EXPECT_EQ(best->height(), kLast);
  const auto next = next_headers(30);
  const int index = kCheckpoints;

  // A header one step off the rule's bits.
  std::vector<RawHeader> off = next;
  BlockHeader h = header_at(next, kLast + 1, kLast + 1);
  const uint32_t right = h.bits;
  EXPECT_EQ(right, 0x1b03d9edu);  // 23 gaps of 150 s over the checkpoint headers
  h.bits = right + 1;
  off[0] = serialize_header_raw(h);
  EXPECT_EQ(error_of([&] { best->verify_chunk(index, concat(off, 0, off.size())); }),
            "bits mismatch: " + std::to_string(right) + " vs " + std::to_string(right + 1));

  // Unmined headers fail the real proof-of-work check.
  const BlockHeader first = header_at(next, kLast + 1, kLast + 1);
  const ChainContext strict = context_for(BitcoinMainnet(), checkpoints_);
  EXPECT_EQ(error_of([&] { Blockchain::verify_header(strict, first, checkpoints_.back().hash, bits_to_target(right)); })
                .rfind("insufficient proof of work: ", 0),
            0u);

  targets_.clear();
  ASSERT_TRUE(best->connect_chunk(index, bh2u(concat(next, 0, next.size()))));
  EXPECT_EQ(best->height(), kLast + 30);
  ASSERT_EQ(targets_.size(), 30u);
  EXPECT_EQ(targets_[0], bits_to_target(0x1b03d9ed));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(targets_[static_cast<size_t>(i)], bits_to_target(header_at(next, kLast + 1 + i, kLast + 1).bits));

  // One more header connects on its own, its 24 predecessors read from the file.
  const auto more = next_headers(31);
  const BlockHeader last = header_at(more, kLast + 31, kLast + 1);
  EXPECT_TRUE(best->can_connect(last));
  BlockHeader wrong = last;
  wrong.bits ^= 1;
  EXPECT_FALSE(best->can_connect(wrong));

  // Every header counts the work of the maximum target.
  const uint256 per_header = work_from_target(MAX_TARGET);
  EXPECT_EQ(best->get_chainwork(kLast), per_header * (kLast + 1));
  EXPECT_EQ(best->get_chainwork(), per_header * (kLast + 31));
  EXPECT_EQ(best->get_chainwork(100), per_header * 101);

  // Chunks never downloaded cannot be exported.
  EXPECT_EQ(error_of([&] { best->get_checkpoints(); }), (tmp_.path() / "blockchain_headers").string() + " file has not enough data.");
}

}  // namespace
}  // namespace halvoren
