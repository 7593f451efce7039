// The verified header chains: the best chain in "blockchain_headers" and competing
// forks in "forks/fork2_F_P_H", one flat file of 80-byte records per chain, record k
// holding the header at height forkpoint + k. A fork that gains more chain work than
// its parent swaps places with it.
//
// Locks: each chain has a re-entrant lock over its file, size and place in the tree;
// the registry has one re-entrant lock over the map of chains. A thread that needs
// several takes chain locks first, a chain before its ancestors, and the registry lock
// last; no lock is held while calling out of this module.
//
// Crash safety: headers are appended at 80 × size and flushed before the size moves,
// so a torn write only ever affects the last record, which start-up drops. A swap
// writes the demoted branch to its own new file first and journals the rewrite of the
// parent's file, so an interrupted swap is finished at the next start.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/chain_params.h"
#include "core/foundations/errors.h"
#include "core/foundations/json.h"
#include "core/network/checkpoints.h"
#include "core/network/header.h"
#include "core/network/target.h"
#include "core/foundations/logging.h"

namespace halvoren {

class ChainRegistry;

// The tip counts as stale once its time is this much in the past.
inline constexpr int64_t STALE_TIP_SECONDS = 28800;

// A header or chunk failed verification; what() says why.
class HeaderVerificationError : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};

// The headers directory or a chain's file vanished while running.
class HeadersFileNotFound : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};

// Whether a block hash (as a number) meets a target.
using PowCheck = std::function<bool(const uint256 &hash, const uint256 &target)>;

// Everything a chain depends on besides its files.
struct ChainContext {
  const NetworkParams *net = nullptr;
  Checkpoints checkpoints;
  PowCheck pow_check;  // empty: hash <= target

  // The selected network with its shipped checkpoints.
  static ChainContext for_network(const NetworkParams &params);
  // Height of the last header covered by checkpoints (0 when there are none).
  int max_checkpoint() const;
  // Bytes of the best chain's file that the checkpoints cover.
  int64_t checkpoint_region_bytes() const;
  // Whether headers at this height are checked against a target at all.
  bool checks_target(int height) const;
};

// Verified headers being added in one chunk, offered to the difficulty rule.
struct ChunkHeaders {
  int first_height = 0;
  std::vector<BlockHeader> headers;
  const BlockHeader *at(int height) const;
};

class Blockchain : public std::enable_shared_from_this<Blockchain> {
 public:
  // Use ChainRegistry to create chains. Throws HalvorenError "cannot fork below max
  // checkpoint. forkpoint: {forkpoint}" for 0 < forkpoint <= max checkpoint and
  // std::invalid_argument for hashes that are not 64 characters.
  Blockchain(ChainRegistry &registry, int forkpoint, std::shared_ptr<Blockchain> parent, std::string forkpoint_hash,
             std::optional<std::string> prev_hash);
  Blockchain(const Blockchain &) = delete;
  Blockchain &operator=(const Blockchain &) = delete;

  int forkpoint() const;
  std::shared_ptr<Blockchain> parent() const;
  // The chain id: hash of the header at the forkpoint.
  std::string get_id() const;
  std::optional<std::string> prev_hash() const;

  int height() const;  // forkpoint + size - 1
  int size() const;    // records in the file
  void update_size();  // re-read from the file length (0 when the file is absent)
  std::filesystem::path path() const;

  // No value below 0, above the tip, and for an all-zero record; heights below the
  // forkpoint are answered by the parent.
  std::optional<BlockHeader> read_header(int height) const;
  std::optional<BlockHeader> header_at_tip() const;
  bool is_tip_stale(int64_t now = static_cast<int64_t>(std::time(nullptr))) const;

  // Throws MissingHeader when the header is neither stored nor a checkpoint.
  std::string get_hash(int height) const;
  bool check_hash(int height, const std::string &hash) const;  // never throws
  bool check_header(const BlockHeader &header) const;          // never throws
  bool can_connect(const BlockHeader &header, bool check_height = true) const;  // never throws

  // Throws HeaderVerificationError on the first failed check.
  static void verify_header(const ChainContext &context, const BlockHeader &header, const std::string &prev_hash,
                            const uint256 &target, const std::optional<std::string> &expected_hash = std::nullopt);
  // Throws on the first bad header of the chunk starting at index × 2016.
  void verify_chunk(int index, const Bytes &data) const;
  // Verifies and stores a chunk given as hex; false (logged) on any failure.
  bool connect_chunk(int index, std::string_view hex);
  // Store, then swap with the parent if this chain became stronger.
  void save_chunk(int index, Bytes chunk);
  void save_header(const BlockHeader &header);
  // A new child chain starting with `header`, which must connect to this chain below its
  // tip; a header that extends the tip is saved here instead and this chain returned.
  std::shared_ptr<Blockchain> fork(const BlockHeader &header);

  // Total work up to `height` (the tip by default; 0 for an empty chain).
  uint256 get_chainwork(std::optional<int> height = std::nullopt) const;
  // Target the header at `height` must meet; `chunk` supplies headers not stored yet.
  uint256 get_target(int height, const ChunkHeaders *chunk = nullptr) const;

  // This chain → its tip, and each ancestor → the last height it shares with this chain.
  std::vector<std::pair<std::shared_ptr<Blockchain>, int>> get_parent_heights() const;
  int get_height_of_last_common_block_with_chain(const Blockchain &other) const;
  std::vector<std::shared_ptr<Blockchain>> get_direct_children() const;
  int get_max_forkpoint() const;
  int get_branch_size() const;
  std::string get_name() const;

  // The checkpoint list of this chain for export, one entry per completed chunk below
  // the tip, in the checkpoint file's layout.
  json::Value get_checkpoints() const;

  // Swaps with the parent as long as the parent has less work; true when it swapped.
  bool swap_with_parent();

 private:
  friend class ChainRegistry;

  struct Place {
    int forkpoint;
    std::shared_ptr<Blockchain> parent;
    std::string forkpoint_hash;
    std::optional<std::string> prev_hash;
  };
  Place place() const;

  std::optional<RawHeader> read_raw(int height) const;
  std::string hash_at(int height) const;
  // The hash get_hash gives, or nothing where it raises MissingHeader.
  std::optional<std::string> known_hash(int height) const;
  void ensure_file() const;
  Bytes read_records(int first_record, int count) const;
  void write(const Bytes &data, int64_t offset, bool truncate);
  bool swap_once(int &swaps);
  void verify_chunk_headers(int index, const Bytes &data) const;

  ChainRegistry &registry_;
  const ChainContext &context_;
  Logger logger_;
  mutable std::recursive_mutex lock_;
  // Place in the tree: changed only by swaps, under the registry lock, and read under it.
  int forkpoint_;
  std::shared_ptr<Blockchain> parent_;
  std::string forkpoint_hash_;
  std::optional<std::string> prev_hash_;
  int size_ = 0;
};

// The chains of one data directory, keyed by chain id; the best chain is registered
// under the network's genesis hash.
class ChainRegistry {
 public:
  ChainRegistry(std::filesystem::path headers_dir, ChainContext context);
  ChainRegistry(const ChainRegistry &) = delete;
  ChainRegistry &operator=(const ChainRegistry &) = delete;

  const ChainContext &context() const { return context_; }
  const std::filesystem::path &headers_dir() const { return dir_; }

  // Builds the registry from the files at start: the best chain, then every fork file
  // that still connects (the others are deleted).
  void read_blockchains();
  // Lays down the checkpoint headers in the best chain's file.
  void init_headers_file_for_best_chain();

  std::shared_ptr<Blockchain> get_best_chain() const;
  // Any chain holding this exact header at its height.
  std::shared_ptr<Blockchain> check_header(const BlockHeader &header) const;
  // A chain whose tip the header extends.
  std::shared_ptr<Blockchain> can_connect(const BlockHeader &header) const;
  // Chains whose header at `height` has `hash`, most work first.
  std::vector<std::shared_ptr<Blockchain>> get_chains_that_contain_header(int height, const std::string &hash) const;
  // The registered chains in registration order.
  std::vector<std::shared_ptr<Blockchain>> chains() const;
  std::shared_ptr<Blockchain> get(const std::string &id) const;
  size_t count() const;

  std::recursive_mutex &lock() const { return blockchains_lock_; }

 private:
  friend class Blockchain;
  // Callers hold blockchains_lock_.
  void add_locked(const std::shared_ptr<Blockchain> &chain);
  void remove_locked(const std::string &id);
  void replay_swap_journal();
  void trim_torn_tail(Blockchain &chain);
  std::optional<uint256> cached_work(const std::string &hash) const;
  void cache_work(const std::string &hash, const uint256 &work);

  std::filesystem::path dir_;
  ChainContext context_;
  Logger logger_;
  mutable std::recursive_mutex blockchains_lock_;
  std::vector<std::pair<std::string, std::shared_ptr<Blockchain>>> blockchains_;
  mutable std::mutex work_lock_;
  std::map<std::string, uint256> chainwork_cache_;
};

// The process's registry, built from the data directory (the configuration's path) and
// the selected network by read_blockchains(data_dir) (which also lays down the
// checkpoint headers); later calls return it unchanged. blockchains() throws
// std::logic_error before that.
ChainRegistry &read_blockchains(const std::filesystem::path &data_dir);
ChainRegistry &blockchains();

// Strict parse of a fork file name "fork2_F_P_H": F decimal without leading zeros, P and
// H lowercase hex of 1..64 digits without leading zeros. Anything else gives nothing.
struct ForkFileName {
  int forkpoint;
  std::string prev_hash;   // padded to 64
  std::string first_hash;  // padded to 64
};
std::optional<ForkFileName> parse_fork_file_name(std::string_view name);
std::string fork_file_name(int forkpoint, const std::string &prev_hash, const std::string &first_hash);

}  // namespace halvoren
