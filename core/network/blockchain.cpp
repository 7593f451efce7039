/*
 * Stores chains of block headers as flat files of fixed-size records, where a record's position is
 * its height minus the chain's forkpoint, and verifies headers and chunks before they are written.
 * Blockchain objects form a tree through parent pointers: each file holds only the headers from
 * its own forkpoint up, and reads below the forkpoint are passed to the parent. ChainRegistry
 * holds the chains keyed by the hash of their first header, plus a chainwork cache. At start it
 * replays an interrupted swap, trims torn file tails and reloads forks in forkpoint order, so each
 * parent is registered before its children. When a fork gains more work than its parent,
 * swap_with_parent exchanges their places and files. Locks are taken in the order chain lock_,
 * then the parent's lock_, then blockchains_lock_, and lock_ is re-entered by nested calls such as
 * write from save_chunk.
 */
#include "core/network/blockchain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/foundations/atomic_file.h"

namespace halvoren {

namespace fs = std::filesystem;

namespace {

// File name, under the registry directory, of the root chain: the only chain without a parent.
constexpr const char *kBestChainFile = "blockchain_headers";
constexpr const char *kForksDir = "forks";
// Fork file names are this prefix, then the forkpoint, the previous hash and the first hash,
// joined by underscores, with leading zeros stripped from both hashes; parse_fork_file_name
// reverses this.
constexpr const char *kForkPrefix = "fork2_";
// Rewrite of a parent's file that a crash may interrupt; finished at the next start.
constexpr const char *kSwapJournal = "swap.journal";
// Chunk indexes beyond this would overflow heights.
constexpr int kMaxChunkIndex = INT_MAX / CHUNK_SIZE - 1;

// Move-only owner of a POSIX descriptor, so exactly one object closes it; a moved-from Fd holds -1
// and closes nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Turns an errno value into std::system_error in the generic category, so the message and the code
// both reach the catcher.
[[noreturn]] void throw_errno(int err, const std::string &what) {
  throw std::system_error(err, std::generic_category(), what);
}

// O_CLOEXEC is always added so the descriptor is not inherited across exec; on failure the path
// goes into the thrown message.
Fd open_file(const fs::path &path, int flags, mode_t mode = 0644) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (fd.get() < 0) throw_errno(errno, "cannot open " + path.string());
  return fd;
}

// Bytes read, fewer only at the end of the file.
size_t read_at(int fd, uint8_t *buf, size_t size, int64_t offset) {
  // pread may return fewer bytes than asked, so this loops, retries on EINTR and stops only at end
  // of file (n == 0); callers compare the returned count with the size they asked for.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read headers");
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Same loop as read_at, retrying on EINTR and short writes, but with no end-of-file stop: it
// returns only once every byte has been written at offset, or throws.
void write_at(int fd, const uint8_t *buf, size_t size, int64_t offset, const fs::path &path) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, buf + done, size - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write " + path.string());
    }
    done += static_cast<size_t>(n);
  }
}

// Length taken from fstat on the open descriptor, so it describes the same file that later calls
// write to or truncate.
int64_t file_length(int fd, const fs::path &path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno, "cannot stat " + path.string());
  return static_cast<int64_t>(st.st_size);
}

// fdatasync flushes the data and the metadata needed to read it back, such as a grown file length.
void sync_file(int fd, const fs::path &path) {
  if (::fdatasync(fd) != 0) throw_errno(errno, "cannot flush " + path.string());
}

// A new or removed directory entry survives a crash only once the directory is flushed.
void sync_dir(const fs::path &dir) {
  // Best effort: a directory that cannot be opened, or a failed fsync, is ignored rather than
  // thrown.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// All-zero records stand for headers that are not there, such as gaps in the checkpoint region.
bool all_zero(const uint8_t *p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// For example "00ab" becomes "ab"; a string with no non-zero character becomes empty.
std::string strip_leading_zeros(const std::string &s) {
  const size_t i = s.find_first_not_of('0');
  return i == std::string::npos ? std::string() : s.substr(i);
}

// Chunks arrive as about 320 kB of hex each; decoded by table.
std::optional<Bytes> decode_hex(std::string_view hex) {
  // Built once as a function-local static: maps '0'-'9', 'a'-'f' and 'A'-'F' to 0..15 and every
  // other byte to -1.
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 10; ++i) t[static_cast<size_t>('0' + i)] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      t[static_cast<size_t>('a' + i)] = static_cast<int8_t>(10 + i);
      t[static_cast<size_t>('A' + i)] = static_cast<int8_t>(10 + i);
    }
    return t;
  }();
  // Each byte needs two digits, so an odd length is rejected before any work is done.
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out(hex.size() / 2);
  // Every digit value is ORed in, and any -1 makes bad negative, so one test after the loop
  // replaces a branch per byte; for "0g", lo is -1 and the whole result is dropped.
  int bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = table[static_cast<uint8_t>(hex[2 * i])], lo = table[static_cast<uint8_t>(hex[2 * i + 1])];
    bad |= hi | lo;
    // The mask keeps a -1 from spreading into the byte; such bytes are discarded anyway when bad
    // is negative.
    out[i] = static_cast<uint8_t>((hi & 15) << 4 | (lo & 15));
  }
  if (bad < 0) return std::nullopt;
  return out;
}

// Uppercase is rejected so that each fork file name has only one accepted spelling.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An empty prev_block_hash is read as NULL_HASH so the genesis header compares equal with
// get_hash(-1).
std::string normalized_prev(const BlockHeader &header) {
  return header.prev_block_hash.empty() ? NULL_HASH : header.prev_block_hash;
}

// Checks in order: the expected hash if one is given, the link to the previous hash, and then,
// only where the context checks targets, that the header's bits equal the encoding of the computed
// target and that the hash as a number is within the target. context.pow_check, if set, replaces
// the plain comparison. Each failure throws HeaderVerificationError carrying both values.
void check_hashed(const ChainContext &context, const BlockHeader &header, const std::string &hash,
                  const std::string &prev_hash, const uint256 &target, const std::optional<std::string> &expected_hash) {
  if (expected_hash && *expected_hash != hash)
    throw HeaderVerificationError("hash mismatches with expected: " + *expected_hash + " vs " + hash);
  if (prev_hash != normalized_prev(header))
    throw HeaderVerificationError("prev hash mismatch: " + prev_hash + " vs " + normalized_prev(header));
  // On the test networks and below POW_DGW3_HEIGHT neither bits nor proof of work is checked.
  if (!context.checks_target(header.block_height)) return;
  const uint32_t bits = target_to_bits(target);
  if (bits != header.bits)
    throw HeaderVerificationError("bits mismatch: " + std::to_string(bits) + " vs " + std::to_string(header.bits));
  const uint256 number = hash_to_number(hash);
  const bool ok = context.pow_check ? context.pow_check(number, target) : number <= target;
  if (!ok)
    throw HeaderVerificationError("insufficient proof of work: " + to_decimal(number) + " vs target " + to_decimal(target));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Fork file names

std::string fork_file_name(int forkpoint, const std::string &prev_hash, const std::string &first_hash) {
  // For example forkpoint 5000 gives "fork2_5000_" followed by both hashes without their leading
  // zeros.
  return kForkPrefix + std::to_string(forkpoint) + "_" + strip_leading_zeros(prev_hash) + "_" +
         strip_leading_zeros(first_hash);
}

// Splits the rest at the first two underscores; the third part is everything left, so a third
// underscore lands in the last hash and fails the hex check.
std::optional<ForkFileName> parse_fork_file_name(std::string_view name) {
  if (!name.starts_with(kForkPrefix)) return std::nullopt;
  std::string_view rest = name.substr(std::char_traits<char>::length(kForkPrefix));
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t cut = i < 2 ? rest.find('_') : rest.size();
    if (cut == std::string_view::npos) return std::nullopt;
    parts[i] = rest.substr(0, cut);
    rest = i < 2 ? rest.substr(cut + 1) : std::string_view();
  }
  // Forkpoint: plain decimal that fits an int, as the program writes it.
  const std::string_view f = parts[0];
  // At most nine digits, so std::stoi cannot overflow an int; a leading zero is refused, which
  // also refuses forkpoint 0, so each forkpoint has one spelling.
  if (f.empty() || f.size() > 9 || f[0] == '0' || !std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  for (int i = 1; i < 3; ++i) {
    const std::string_view h = parts[i];
    // Each hash must be non-empty, at most 64 lowercase hex digits and, because the writer strips
    // them, free of leading zeros.
    if (h.empty() || h.size() > 64 || h[0] == '0' || !std::all_of(h.begin(), h.end(), is_lower_hex)) return std::nullopt;
  }
  ForkFileName out;
  out.forkpoint = std::stoi(std::string(f));
  // Left-padding with zeros to 64 characters undoes the stripping done by fork_file_name.
  out.prev_hash = std::string(64 - parts[1].size(), '0') + std::string(parts[1]);
  out.first_hash = std::string(64 - parts[2].size(), '0') + std::string(parts[2]);
  return out;
}

// ---------------------------------------------------------------------------------------
// ChainContext, ChunkHeaders

ChainContext ChainContext::for_network(const NetworkParams &params) {
  // Only a pointer to params is kept, so params must outlive the context.
  ChainContext c;
  c.net = &params;
  c.checkpoints = load_network_checkpoints(params);
  return c;
}

int ChainContext::max_checkpoint() const {
  // Last height covered by checkpoints: n checkpoint chunks cover heights 0 to n*CHUNK_SIZE-1.
  // With no checkpoints the result is clamped to 0 rather than -1.
  return std::max(0, static_cast<int>(checkpoints.size()) * CHUNK_SIZE - 1);
}

// Byte length of the checkpoint chunks at the start of the best chain's file.
int64_t ChainContext::checkpoint_region_bytes() const {
  return static_cast<int64_t>(checkpoints.size()) * CHUNK_SIZE * HEADER_SIZE;
}

bool ChainContext::checks_target(int height) const { return !net->TESTNET && height >= POW_DGW3_HEIGHT; }

const BlockHeader *ChunkHeaders::at(int height) const {
  // Returns nullptr for any height outside [first_height, first_height + headers.size()),
  // including any height when the chunk is empty.
  if (headers.empty() || height < first_height || height >= first_height + static_cast<int>(headers.size())) return nullptr;
  return &headers[static_cast<size_t>(height - first_height)];
}

// ---------------------------------------------------------------------------------------
// Blockchain: place in the tree, files

Blockchain::Blockchain(ChainRegistry &registry, int forkpoint, std::shared_ptr<Blockchain> parent,
                       std::string forkpoint_hash, std::optional<std::string> prev_hash)
    : registry_(registry),
      context_(registry.context()),
      logger_(get_logger("blockchain")),
      forkpoint_(forkpoint),
      parent_(std::move(parent)),
      forkpoint_hash_(std::move(forkpoint_hash)),
      prev_hash_(std::move(prev_hash)) {
  // Forkpoint 0 is the root chain; any other chain has to start above the last checkpointed
  // height.
  if (forkpoint_ > 0 && forkpoint_ <= context_.max_checkpoint())
    throw HalvorenError("cannot fork below max checkpoint. forkpoint: " + std::to_string(forkpoint_));
  if (forkpoint_hash_.size() != 64) throw std::invalid_argument("forkpoint hash must be 64 characters");
  if (prev_hash_ && prev_hash_->size() != 64) throw std::invalid_argument("previous hash must be 64 characters");
  // Reads the size from the file at once; a file that does not exist yet gives size 0.
  update_size();
}

// Taken under the registry lock because swap_once rewrites all four fields together under it; the
// snapshot keeps them consistent with one another.
Blockchain::Place Blockchain::place() const {
  std::lock_guard g(registry_.blockchains_lock_);
  return Place{forkpoint_, parent_, forkpoint_hash_, prev_hash_};
}

// This accessor and the three after it take the registry lock for the same reason as place().
int Blockchain::forkpoint() const {
  std::lock_guard g(registry_.blockchains_lock_);
  return forkpoint_;
}

std::shared_ptr<Blockchain> Blockchain::parent() const {
  std::lock_guard g(registry_.blockchains_lock_);
  return parent_;
}

std::string Blockchain::get_id() const {
  std::lock_guard g(registry_.blockchains_lock_);
  return forkpoint_hash_;
}

std::optional<std::string> Blockchain::prev_hash() const {
  std::lock_guard g(registry_.blockchains_lock_);
  return prev_hash_;
}

// size_ is guarded by the chain's own lock, not the registry's.
int Blockchain::size() const {
  std::lock_guard g(lock_);
  return size_;
}

int Blockchain::height() const {
  std::lock_guard g(lock_);
  // An empty chain reports forkpoint - 1. Locks lock_ and then, inside forkpoint(), the registry
  // lock, which matches the lock order.
  return forkpoint() + size_ - 1;
}

fs::path Blockchain::path() const {
  const Place p = place();
  // The root chain has a fixed file name, while a fork's name is built from its place, so a
  // chain's path changes when a swap exchanges places.
  if (!p.parent) return registry_.dir_ / kBestChainFile;
  return registry_.dir_ / kForksDir / fork_file_name(p.forkpoint, p.prev_hash.value_or(NULL_HASH), p.forkpoint_hash);
}

// A missing file gives size 0; the integer division drops a torn trailing record.
void Blockchain::update_size() {
  std::lock_guard g(lock_);
  struct stat st {};
  // A torn last record does not count; the next append overwrites it.
  size_ = ::stat(path().c_str(), &st) == 0 ? static_cast<int>(st.st_size / HEADER_SIZE) : 0;
}

// Tells apart a missing headers directory from a missing file in the message; an error from
// fs::exists counts as not existing.
void Blockchain::ensure_file() const {
  const fs::path p = path();
  std::error_code ec;
  if (fs::exists(p, ec)) return;
  if (!fs::exists(registry_.dir_, ec))
    throw HeadersFileNotFound("Zuno Halvoren headers_dir does not exist. Was it deleted while running?");
  throw HeadersFileNotFound("Cannot find headers file but headers_dir is there. Should be at " + p.string());
}

// first_record indexes this chain's file, where 0 is the forkpoint, not a height; a short read
// throws.
Bytes Blockchain::read_records(int first_record, int count) const {
  std::lock_guard g(lock_);
  ensure_file();
  const fs::path p = path();
  Fd fd = open_file(p, O_RDONLY);
  Bytes out(static_cast<size_t>(count) * HEADER_SIZE);
  const size_t n = read_at(fd.get(), out.data(), out.size(), int64_t{first_record} * HEADER_SIZE);
  if (n != out.size())
    throw HalvorenError("Expected to read a full header. This was only " + std::to_string(n % HEADER_SIZE) + " bytes");
  return out;
}

// With truncate, and only when offset differs from the current length, the file is cut at offset
// first, so records beyond the rewritten part do not survive. The data is then flushed with
// fdatasync and size_ re-read from the file.
void Blockchain::write(const Bytes &data, int64_t offset, bool truncate) {
  std::lock_guard g(lock_);
  ensure_file();
  const fs::path p = path();
  Fd fd = open_file(p, O_RDWR);
  if (truncate) {
    const int64_t length = file_length(fd.get(), p);
    if (offset != length) {
      // The checkpoint region of the best chain holds sparse checkpoint headers that
      // no later chunk brings back: never cut into it.
      int64_t cut = offset;
      // For the best chain, an offset inside the checkpoint region raises the cut to the region's
      // end. Checking cut < length means truncation never lengthens the file.
      if (!place().parent) cut = std::max(cut, context_.checkpoint_region_bytes());
      if (cut < length && ::ftruncate(fd.get(), static_cast<off_t>(cut)) != 0) throw_errno(errno, "cannot truncate " + p.string());
    }
  }
  // An offset beyond the end leaves a gap that reads back as zero records, which read_raw reports
  // as missing.
  write_at(fd.get(), data.data(), data.size(), offset, p);
  sync_file(fd.get(), p);
  update_size();
}

// ---------------------------------------------------------------------------------------
// Blockchain: reading

std::optional<RawHeader> Blockchain::read_raw(int height) const {
  // Negative heights have no header.
  if (height < 0) return std::nullopt;
  std::unique_lock g(lock_);
  int forkpoint;
  std::shared_ptr<Blockchain> parent;
  {
    std::lock_guard r(registry_.blockchains_lock_);
    forkpoint = forkpoint_;
    parent = parent_;
  }
  if (height < forkpoint) {
    if (!parent) return std::nullopt;
    // Recurses into the parent while this chain's lock is held, so locks are taken child first and
    // then parent, the same order swap_once uses.
    return parent->read_raw(height);
  }
  if (height > forkpoint + size_ - 1) return std::nullopt;
  ensure_file();
  Fd fd = open_file(path(), O_RDONLY);
  RawHeader raw{};
  // The record is found by position: height minus forkpoint, times the record size.
  const size_t n = read_at(fd.get(), raw.data(), raw.size(), int64_t{height - forkpoint} * HEADER_SIZE);
  if (n != raw.size()) throw HalvorenError("Expected to read a full header. This was only " + std::to_string(n) + " bytes");
  // Zero records, such as unfilled checkpoint slots, count as missing headers.
  if (all_zero(raw.data(), raw.size())) return std::nullopt;
  return raw;
}

std::optional<BlockHeader> Blockchain::read_header(int height) const {
  const std::optional<RawHeader> raw = read_raw(height);
  if (!raw) return std::nullopt;
  // The height is passed in because the record is located by its position in the file.
  return deserialize_header(raw->data(), raw->size(), height);
}

std::optional<BlockHeader> Blockchain::header_at_tip() const {
  // Held so that the tip height and the header read refer to the same size_.
  std::lock_guard g(lock_);
  return read_header(height());
}

bool Blockchain::is_tip_stale(int64_t now) const {
  const std::optional<BlockHeader> tip = header_at_tip();
  if (!tip) return true;
  // A missing tip counts as stale; otherwise the tip is stale once its timestamp plus
  // STALE_TIP_SECONDS is before now, which must be in the same units as the timestamp.
  return int64_t{tip->timestamp} + STALE_TIP_SECONDS < now;
}

std::string Blockchain::get_hash(int height) const { return hash_at(height); }

std::string Blockchain::hash_at(int height) const {
  std::optional<std::string> hash = known_hash(height);
  // Missing headers become a MissingHeader exception carrying the height.
  if (!hash) throw MissingHeader(height);
  return std::move(*hash);
}

std::optional<std::string> Blockchain::known_hash(int height) const {
  // Checked in order: height -1 gives NULL_HASH and height 0 the network's genesis hash, both
  // without reading the file.
  if (height == -1) return NULL_HASH;
  if (height == 0) return context_.net->GENESIS;
  // The last height of each checkpointed chunk takes its hash from the checkpoint list, since the
  // region's file may still hold zeros there. For example, height 2*CHUNK_SIZE - 1 maps to
  // checkpoints[1].
  if (!context_.checkpoints.empty() && height > 0 && height <= context_.max_checkpoint() && (height + 1) % CHUNK_SIZE == 0)
    return context_.checkpoints[static_cast<size_t>(height / CHUNK_SIZE)].hash;
  const std::optional<RawHeader> raw = read_raw(height);
  if (!raw) return std::nullopt;
  return hash_raw_header_bytes(raw->data());
}

// Any exception, including MissingHeader, means no match.
bool Blockchain::check_hash(int height, const std::string &hash) const {
  try {
    return get_hash(height) == hash;
  } catch (const std::exception &) {
    return false;
  }
}

// Compares the header's own hash with the one this chain has at the header's height.
bool Blockchain::check_header(const BlockHeader &header) const {
  try {
    return check_hash(header.block_height, hash_header(header));
  } catch (const std::exception &) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// Blockchain: verification

uint256 Blockchain::get_target(int height, const ChunkHeaders *chunk) const {
  // Below POW_DGW3_HEIGHT every header uses MAX_TARGET. Above it, the difficulty window looks up
  // stored headers first and then the headers of a chunk still being verified, whose earlier
  // members are not on disk yet.
  if (height < POW_DGW3_HEIGHT) return MAX_TARGET;
  return dark_gravity_wave_target(height, [&](int h) -> std::optional<BlockHeader> {
    if (std::optional<BlockHeader> stored = read_header(h)) return stored;
    if (chunk != nullptr)
      if (const BlockHeader *pending = chunk->at(h)) return *pending;
    return std::nullopt;
  });
}

void Blockchain::verify_header(const ChainContext &context, const BlockHeader &header, const std::string &prev_hash,
                               const uint256 &target, const std::optional<std::string> &expected_hash) {
  check_hashed(context, header, hash_header(header), prev_hash, target, expected_hash);
}

// With check_height the header must sit directly on the tip; fork() passes false so a header may
// attach lower down. Any exception, such as a missing previous header, returns false.
bool Blockchain::can_connect(const BlockHeader &header, bool check_height) const {
  try {
    std::lock_guard g(lock_);
    const int height = header.block_height;
    if (check_height && this->height() != height - 1) return false;
    // Genesis has no previous header: it connects only when its hash equals the network's genesis
    // hash.
    if (height == 0) return hash_header(header) == context_.net->GENESIS;
    const std::string prev_hash = get_hash(height - 1);
    if (prev_hash != normalized_prev(header)) return false;
    // The test networks check no target, so they need none of the headers below.
    const uint256 target = context_.checks_target(height) ? get_target(height) : MAX_TARGET;
    verify_header(context_, header, prev_hash, target);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

void Blockchain::verify_chunk(int index, const Bytes &data) const {
  // Holds the chain lock so the stored headers it reads cannot change during the check.
  std::lock_guard g(lock_);
  verify_chunk_headers(index, data);
}

void Blockchain::verify_chunk_headers(int index, const Bytes &data) const {
  // The bound keeps index * CHUNK_SIZE within an int; the count check then keeps start + count
  // within an int too.
  if (index < 0 || index > kMaxChunkIndex) throw HeaderVerificationError("chunk index out of range: " + std::to_string(index));
  if (data.size() % HEADER_SIZE != 0)
    throw HeaderVerificationError("chunk length is not a multiple of 80: " + std::to_string(data.size()));
  const int start = index * CHUNK_SIZE;
  const int count = static_cast<int>(data.size() / HEADER_SIZE);
  if (count > INT_MAX - start) throw HeaderVerificationError("chunk too long: " + std::to_string(count));
  // The chain of hashes starts from the header just before the chunk; for chunk 0 that is height
  // -1, which gives NULL_HASH.
  std::string prev_hash = get_hash(start - 1);
  ChunkHeaders chunk;
  chunk.first_height = start;
  chunk.headers.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int height = start + i;
    const uint8_t *raw = data.data() + static_cast<size_t>(i) * HEADER_SIZE;
    // Checkpoint hashes and headers the chain already holds must be matched exactly.
    const std::optional<std::string> expected = known_hash(height);
    BlockHeader header = deserialize_header(raw, HEADER_SIZE, height);
    // get_target receives the chunk, so the difficulty window can reach headers verified earlier
    // in this same loop.
    const uint256 target = context_.checks_target(height) ? get_target(height, &chunk) : MAX_TARGET;
    std::string hash = hash_raw_header_bytes(raw);
    check_hashed(context_, header, hash, prev_hash, target, expected);
    // Each header goes into chunk only after it passes, so later targets are built from verified
    // headers only; the first failure throws and nothing is written.
    chunk.headers.push_back(std::move(header));
    prev_hash = std::move(hash);
  }
}

// One lock spans the decode, the verification and the save, so the chain cannot change between
// check and write. Every failure is logged and returned as false.
bool Blockchain::connect_chunk(int index, std::string_view hex) {
  std::lock_guard g(lock_);
  try {
    std::optional<Bytes> data = decode_hex(hex);
    if (!data) throw HeaderVerificationError("chunk is not hex");
    verify_chunk_headers(index, *data);
    save_chunk(index, std::move(*data));
    return true;
  } catch (const std::exception &e) {
    logger_.info("verify_chunk idx " + std::to_string(index) + " failed: " + e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// Blockchain: storing

void Blockchain::save_chunk(int index, Bytes chunk) {
  std::lock_guard g(lock_);
  // Same bound as verify_chunk_headers, so the offset below cannot overflow.
  if (index < 0 || index > kMaxChunkIndex) throw std::invalid_argument("chunk index out of range: " + std::to_string(index));
  const bool in_checkpoint_region = index < static_cast<int>(context_.checkpoints.size());
  const Place p = place();
  if (in_checkpoint_region && p.parent) {
    // Forks start above the checkpoints; those heights belong to the best chain.
    const std::shared_ptr<Blockchain> best = registry_.get_best_chain();
    // The chunk is handed to the best chain and nothing is written to this fork.
    if (best && best.get() != this) return best->save_chunk(index, std::move(chunk));
  }
  // Offset in this chain's file. For example, with forkpoint 2*CHUNK_SIZE + 10 and index 2, the
  // offset is -10 records, so the first 10 headers are dropped and the rest go at offset 0.
  int64_t offset = (int64_t{index} * CHUNK_SIZE - p.forkpoint) * HEADER_SIZE;
  if (offset < 0) {
    // Headers below the forkpoint belong to the parent.
    const size_t cut = static_cast<size_t>(std::min<int64_t>(-offset, static_cast<int64_t>(chunk.size())));
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(cut));
    offset = 0;
  }
  // Inside the checkpoint region the chunk is written in place without truncation, so headers
  // already stored after it stay.
  if (!chunk.empty()) write(chunk, offset, !in_checkpoint_region);
  // More headers may have given this chain more work than its parent.
  swap_with_parent();
}

void Blockchain::save_header(const BlockHeader &header) {
  std::lock_guard g(lock_);
  // delta is the record index the header would take; it must equal size_, so a header is only ever
  // appended.
  const int delta = header.block_height - forkpoint();
  // Only appending: a record's position is its height.
  if (delta != size_)
    throw std::logic_error("cannot save header at height " + std::to_string(header.block_height) + ": chain " +
                           get_id() + " ends at " + std::to_string(height()));
  const RawHeader raw = serialize_header_raw(header);
  write(Bytes(raw.begin(), raw.end()), int64_t{delta} * HEADER_SIZE, false);
  swap_with_parent();
}

// Returns the chain that now holds header: this chain when the header lands on its tip, an already
// registered fork with the same first hash, or a new child.
std::shared_ptr<Blockchain> Blockchain::fork(const BlockHeader &header) {
  if (!can_connect(header, false)) throw HalvorenError("forking header does not connect to parent chain");
  const int forkpoint = header.block_height;
  {
    std::lock_guard g(lock_);
    // A header on top of the tip needs no branch of its own.
    if (height() == forkpoint - 1) {
      save_header(header);
      return shared_from_this();
    }
  }
  const std::string first_hash = hash_header(header);
  if (std::shared_ptr<Blockchain> existing = registry_.get(first_hash)) return existing;
  // The child's previous hash is this chain's hash just below the forkpoint, which later links the
  // fork file to its parent.
  auto child = std::make_shared<Blockchain>(registry_, forkpoint, shared_from_this(), first_hash, get_hash(forkpoint - 1));
  const fs::path p = child->path();
  fs::create_directories(p.parent_path());
  { Fd fd = open_file(p, O_WRONLY | O_CREAT | O_TRUNC); }
  sync_dir(p.parent_path());
  // Nobody knows the child yet: its first header is in place before it is registered.
  const RawHeader raw = serialize_header_raw(header);
  child->write(Bytes(raw.begin(), raw.end()), 0, false);
  {
    std::lock_guard r(registry_.blockchains_lock_);
    registry_.add_locked(child);
  }
  // The new child may at once hold more work than this chain and take its place.
  child->swap_with_parent();
  return child;
}

// ---------------------------------------------------------------------------------------
// Blockchain: work and swaps

uint256 Blockchain::get_chainwork(std::optional<int> height) const {
  // On the test networks work is just the height. Elsewhere every header counts per_header. The
  // total up to the last chunk boundary comes from a cache keyed by the hash at that boundary,
  // searched downward a chunk at a time. The search ends at height -1 at the latest, whose hash
  // NULL_HASH is seeded with work 0 in the registry constructor. A missing boundary header throws
  // MissingHeader out of this call.
  std::lock_guard g(lock_);
  const int h = height.value_or(this->height());
  if (h < 0) return 0;
  if (context_.net->TESTNET) return h;
  // Every height this program will meet is below the difficulty rule's start when
  // divided by the chunk size, so each header counts the work of the maximum target.
  static const uint256 per_header = work_from_target(MAX_TARGET);
  // Last height of the last full chunk; for h below CHUNK_SIZE it is -1.
  const int last_retarget = (h / CHUNK_SIZE) * CHUNK_SIZE - 1;
  int cached_height = last_retarget;
  uint256 work;
  while (true) {
    if (std::optional<uint256> w = registry_.cached_work(get_hash(cached_height))) {
      work = *w;
      break;
    }
    cached_height -= CHUNK_SIZE;
  }
  // Walks back up, caching each boundary passed; because keys are hashes, forks sharing those
  // headers share the entries.
  while (cached_height < last_retarget) {
    cached_height += CHUNK_SIZE;
    work += per_header * CHUNK_SIZE;
    registry_.cache_work(get_hash(cached_height), work);
  }
  // For example, h = 2*CHUNK_SIZE + 5 with only -1 cached adds two full chunks and then 6 headers,
  // which is h + 1 headers in all.
  return work + per_header * (h % CHUNK_SIZE + 1);
}

// Repeats single swaps while they succeed, since after a swap the new parent may also have less
// work. The shared counter lets swap_once stop a chain that keeps swapping.
bool Blockchain::swap_with_parent() {
  std::lock_guard g(lock_);
  int swaps = 0;
  bool swapped = false;
  while (swap_once(swaps)) swapped = true;
  return swapped;
}

// Returns true after a swap or when the parent changed before its lock was taken, so the caller
// tries again; false when there is no parent, when the parent has at least as much work, or when
// there is nothing to demote.
bool Blockchain::swap_once(int &swaps) {
  std::shared_ptr<Blockchain> parent = this->parent();
  if (!parent) return false;
  // This chain's lock is held; the parent's comes next, the registry's last.
  std::lock_guard pg(parent->lock_);
  if (this->parent() != parent) return true;  // re-parented meanwhile: look again
  if (parent->get_chainwork() >= get_chainwork()) return false;
  const Place me = place();
  const Place up = parent->place();
  // branch_first is where this chain's forkpoint falls in the parent's file. For example, parent
  // forkpoint 1000 with 500 records and child forkpoint 1200 give branch_first 200 and
  // branch_count 300, the parent's heights 1200 to 1499.
  const int branch_first = me.forkpoint - up.forkpoint;
  const int branch_count = parent->size_ - branch_first;
  if (branch_count <= 0) return false;  // nothing to demote
  ++swaps;
  // More swaps than there are registered chains throws instead of looping.
  if (swaps > static_cast<int>(registry_.count()))
    throw HalvorenError("swapping fork with parent too many times: " + std::to_string(swaps));
  logger_.info("swapping " + std::to_string(me.forkpoint) + " " + std::to_string(up.forkpoint));

  // Siblings whose base this chain holds move under it. This chain reads the same
  // headers before and after the swap, so this can be asked now.
  std::vector<std::shared_ptr<Blockchain>> adopted;
  // Siblings attached at a header this chain also holds remain valid below it; those branching off
  // the demoted part stay with the parent.
  for (const std::shared_ptr<Blockchain> &sibling : parent->get_direct_children()) {
    if (sibling.get() == this) continue;
    const Place s = sibling->place();
    if (s.prev_hash && check_hash(s.forkpoint - 1, *s.prev_hash)) adopted.push_back(sibling);
  }

  // Read in full before any file is touched; the demoted file is named from this chain's forkpoint
  // and previous hash and the first demoted header's hash.
  const Bytes mine = read_records(0, size_);
  const Bytes branch = parent->read_records(branch_first, branch_count);
  const std::string demoted_first_hash = hash_raw_header_bytes(branch.data());
  const fs::path forks = registry_.dir_ / kForksDir;
  const fs::path old_path = path();
  const fs::path parent_path = parent->path();
  const fs::path demoted_path = forks / fork_file_name(me.forkpoint, me.prev_hash.value_or(NULL_HASH), demoted_first_hash);

  // 1. The demoted branch gets its own complete file before anything is overwritten.
  write_file_atomically(demoted_path, std::string_view(reinterpret_cast<const char *>(branch.data()), branch.size()), 0644);
  // 2. The parent's file is rewritten from this chain's file, which stays until that is done.
  json::Object journal{{"target", fs::relative(parent_path, registry_.dir_).string()},
                       {"offset", branch_first},
                       {"source", fs::relative(old_path, registry_.dir_).string()}};
  // The journal records the target, the record offset and the source, all relative to the
  // directory, so replay_swap_journal can redo the next write if a crash comes before the source
  // is removed.
  write_file_atomically(forks / kSwapJournal, json::dump(json::Value(std::move(journal))), 0644);
  // With truncate, the parent's records beyond this chain's headers are cut, except inside the
  // best chain's checkpoint region.
  parent->write(mine, int64_t{branch_first} * HEADER_SIZE, true);
  std::error_code ec;
  // The source goes before the journal; once the source is gone, a replay knows the rewrite had
  // finished.
  fs::remove(old_path, ec);
  fs::remove(forks / kSwapJournal, ec);
  sync_dir(forks);

  // 3. Exchange places.
  {
    // This chain takes the parent's forkpoint, parent, id and previous hash, and the old parent
    // becomes its child under the demoted first hash. When the parent was the root, this chain now
    // carries the genesis id and is what get_best_chain returns. Each path now names the file
    // written above.
    std::lock_guard r(registry_.blockchains_lock_);
    registry_.remove_locked(me.forkpoint_hash);
    registry_.remove_locked(up.forkpoint_hash);
    forkpoint_ = up.forkpoint;
    parent_ = up.parent;
    forkpoint_hash_ = up.forkpoint_hash;
    prev_hash_ = up.prev_hash;
    parent->forkpoint_ = me.forkpoint;
    parent->parent_ = shared_from_this();
    parent->forkpoint_hash_ = demoted_first_hash;
    parent->prev_hash_ = me.prev_hash;
    for (const std::shared_ptr<Blockchain> &sibling : adopted) sibling->parent_ = shared_from_this();
    registry_.add_locked(shared_from_this());
    registry_.add_locked(parent);
  }
  // Sizes are re-read because each chain's path now points at a different file.
  update_size();
  parent->update_size();
  return true;
}

// ---------------------------------------------------------------------------------------
// Blockchain: relations

std::vector<std::pair<std::shared_ptr<Blockchain>, int>> Blockchain::get_parent_heights() const {
  // Pairs each chain on the path to the root with the highest height it contributes: this chain up
  // to its tip, and each ancestor up to just below the forkpoint of the chain above it. Both locks
  // are held so the walk sees one consistent tree.
  std::lock_guard g(lock_);
  const int tip = height();
  std::lock_guard r(registry_.blockchains_lock_);
  std::vector<std::pair<std::shared_ptr<Blockchain>, int>> out;
  out.emplace_back(std::const_pointer_cast<Blockchain>(shared_from_this()), tip);
  const Blockchain *chain = this;
  while (chain->parent_) {
    out.emplace_back(chain->parent_, chain->forkpoint_ - 1);
    chain = chain->parent_.get();
  }
  return out;
}

// The common height is, over every chain both lists share, the lower of the two heights,
// maximised. For example, if one fork reaches its root up to 799 and another up to 849, the result
// is 799; with nothing shared it is 0.
int Blockchain::get_height_of_last_common_block_with_chain(const Blockchain &other) const {
  const auto ours = get_parent_heights();
  const auto theirs = other.get_parent_heights();
  int result = 0;
  for (const auto &[chain, h] : ours)
    for (const auto &[other_chain, other_h] : theirs)
      if (chain == other_chain) result = std::max(result, std::min(h, other_h));
  return result;
}

// Linear scan of the registry for chains whose parent is this chain.
std::vector<std::shared_ptr<Blockchain>> Blockchain::get_direct_children() const {
  std::lock_guard r(registry_.blockchains_lock_);
  std::vector<std::shared_ptr<Blockchain>> out;
  for (const auto &[id, chain] : registry_.blockchains_)
    if (chain->parent_.get() == this) out.push_back(chain);
  return out;
}

int Blockchain::get_max_forkpoint() const {
  std::lock_guard r(registry_.blockchains_lock_);
  int best = -1;
  for (const auto &[id, chain] : registry_.blockchains_)
    if (chain->parent_.get() == this) best = std::max(best, chain->forkpoint_);
  // Without children the highest forkpoint is this chain's own.
  return best >= 0 ? best : forkpoint_;
}

// Number of headers from the highest child forkpoint up to the tip.
int Blockchain::get_branch_size() const { return height() - get_max_forkpoint() + 1; }

// First ten characters of that height's hash, after stripping leading zeros.
std::string Blockchain::get_name() const { return strip_leading_zeros(get_hash(get_max_forkpoint())).substr(0, 10); }

// For each of height()/CHUNK_SIZE chunks, emits the hash of the chunk's last header, the target at
// that height as decimal text, and the last CHECKPOINT_HEADERS headers of the chunk as (height,
// hex) pairs going downward. Any missing header throws.
json::Value Blockchain::get_checkpoints() const {
  std::lock_guard g(lock_);
  json::Array out;
  const int chunks = height() / CHUNK_SIZE;
  const int forkpoint = this->forkpoint();
  for (int index = 0; index < chunks; ++index) {
    const int h = (index + 1) * CHUNK_SIZE - 1;
    std::string hash;
    try {
      hash = get_hash(h);
    } catch (const MissingHeader &) {
      hash = NULL_HASH;
    }
    if (hash == NULL_HASH) throw HalvorenError(path().string() + " file has not enough data.");
    const uint256 target = get_target(h);
    json::Array headers;
    for (int k = 0; k < CHECKPOINT_HEADERS; ++k) {
      const int height = h - k;
      Bytes raw;
      if (height >= forkpoint) {
        // Record index relative to this chain's file; heights below the forkpoint are read through
        // the parent instead.
        raw = read_records(height - forkpoint, 1);
      } else {
        const std::optional<RawHeader> below = read_raw(height);
        if (below) raw.assign(below->begin(), below->end());
      }
      if (raw.empty() || all_zero(raw.data(), raw.size()))
        throw HalvorenError(path().string() + " file has not enough data.");
      headers.push_back(json::Array{height, bh2u(raw)});
    }
    out.push_back(json::Array{hash, json::Value::integer_text(to_decimal(target)), std::move(headers)});
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// ChainRegistry

ChainRegistry::ChainRegistry(fs::path headers_dir, ChainContext context)
    : dir_(std::move(headers_dir)), context_(std::move(context)), logger_(get_logger("blockchain")) {
  // Every chain keeps a pointer into this network's parameters, so a missing one is refused at
  // once.
  if (context_.net == nullptr) throw std::invalid_argument("chain context without a network");
  // Seeds the work at height -1, where get_chainwork's downward search stops.
  chainwork_cache_[NULL_HASH] = 0;
}

// Caller holds blockchains_lock_. An entry with the same id is removed first so ids stay unique;
// new entries go to the end, and that order is the order chains() returns.
void ChainRegistry::add_locked(const std::shared_ptr<Blockchain> &chain) {
  const std::string id = chain->forkpoint_hash_;
  remove_locked(id);
  blockchains_.emplace_back(id, chain);
}

void ChainRegistry::remove_locked(const std::string &id) {
  std::erase_if(blockchains_, [&](const auto &entry) { return entry.first == id; });
}

// A copy, so callers can iterate without the registry lock while each chain takes its own locks.
std::vector<std::shared_ptr<Blockchain>> ChainRegistry::chains() const {
  std::lock_guard r(blockchains_lock_);
  std::vector<std::shared_ptr<Blockchain>> out;
  out.reserve(blockchains_.size());
  for (const auto &entry : blockchains_) out.push_back(entry.second);
  return out;
}

std::shared_ptr<Blockchain> ChainRegistry::get(const std::string &id) const {
  std::lock_guard r(blockchains_lock_);
  for (const auto &entry : blockchains_)
    if (entry.first == id) return entry.second;
  return nullptr;
}

size_t ChainRegistry::count() const {
  std::lock_guard r(blockchains_lock_);
  return blockchains_.size();
}

// The best chain is the one registered under the genesis hash; a swap moves that id to whichever
// chain takes the root place.
std::shared_ptr<Blockchain> ChainRegistry::get_best_chain() const { return get(context_.net->GENESIS); }

// Returns the first chain in registry order that holds the header, or nullptr.
std::shared_ptr<Blockchain> ChainRegistry::check_header(const BlockHeader &header) const {
  for (const auto &chain : chains())
    if (chain->check_header(header)) return chain;
  return nullptr;
}

// Requires the header to extend a chain's tip, since the default check_height applies; the first
// such chain wins.
std::shared_ptr<Blockchain> ChainRegistry::can_connect(const BlockHeader &header) const {
  for (const auto &chain : chains())
    if (chain->can_connect(header)) return chain;
  return nullptr;
}

std::vector<std::shared_ptr<Blockchain>> ChainRegistry::get_chains_that_contain_header(int height,
                                                                                     const std::string &hash) const {
  // Sorted by chainwork, highest first; the stable sort keeps registry order among ties.
  std::vector<std::pair<uint256, std::shared_ptr<Blockchain>>> found;
  for (const auto &chain : chains())
    if (chain->check_hash(height, hash)) found.emplace_back(chain->get_chainwork(), chain);
  std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
  std::vector<std::shared_ptr<Blockchain>> out;
  for (auto &entry : found) out.push_back(std::move(entry.second));
  return out;
}

std::optional<uint256> ChainRegistry::cached_work(const std::string &hash) const {
  // Has its own mutex, separate from blockchains_lock_, so get_chainwork can cache work while
  // other locks are held.
  std::lock_guard g(work_lock_);
  const auto it = chainwork_cache_.find(hash);
  if (it == chainwork_cache_.end()) return std::nullopt;
  return it->second;
}

void ChainRegistry::cache_work(const std::string &hash, const uint256 &work) {
  std::lock_guard g(work_lock_);
  chainwork_cache_[hash] = work;
}

// Redoes the rewrite recorded by swap_once. If the source file is gone, the rewrite had finished
// and only the journal is removed. Any failure is logged, and the journal is removed either way.
void ChainRegistry::replay_swap_journal() {
  const fs::path forks = dir_ / kForksDir;
  const fs::path journal_path = forks / kSwapJournal;
  std::error_code ec;
  if (!fs::exists(journal_path, ec)) return;
  try {
    const json::Value journal = json::parse(read_file(journal_path, 4096));
    const std::string target = journal.at("target").as_string();
    const std::string source = journal.at("source").as_string();
    const int64_t offset = journal.at("offset").as_int();
    // Only names this program writes: the journal is read from the disk like the rest.
    const auto in_forks = [](const std::string &rel) {
      return rel.starts_with("forks/") && parse_fork_file_name(rel.substr(6)).has_value();
    };
    // The target must be the best chain's file or a parseable fork name and the source a fork
    // name, with an offset that fits an int.
    if ((target != kBestChainFile && !in_forks(target)) || !in_forks(source) || offset < 0 || offset > INT_MAX)
      throw std::invalid_argument("malformed swap journal");
    const fs::path source_path = dir_ / source;
    if (fs::exists(source_path, ec)) {
      const Bytes data = [&] {
        // Only whole records are copied; a torn tail of the source is dropped.
        const std::string text = read_file(source_path, size_t{1} << 31);
        return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / HEADER_SIZE * HEADER_SIZE));
      }();
      const fs::path target_path = dir_ / target;
      Fd fd = open_file(target_path, O_RDWR);
      int64_t cut = offset * HEADER_SIZE;
      // As in write, the best chain's checkpoint region is never cut.
      if (target == kBestChainFile) cut = std::max(cut, context_.checkpoint_region_bytes());
      if (cut < file_length(fd.get(), target_path) && ::ftruncate(fd.get(), static_cast<off_t>(cut)) != 0)
        throw_errno(errno, "cannot truncate " + target_path.string());
      write_at(fd.get(), data.data(), data.size(), offset * HEADER_SIZE, target_path);
      sync_file(fd.get(), target_path);
      fs::remove(source_path);
      logger_.info("[blockchain] finished an interrupted swap into " + target);
    }
  } catch (const std::exception &e) {
    logger_.warning(std::string("[blockchain] cannot finish an interrupted swap: ") + e.what());
  }
  fs::remove(journal_path, ec);
  sync_dir(forks);
}

// Drops a partial last record and then trailing all-zero records, but never below floor. A missing
// file is skipped. For example, ten records plus 30 bytes whose last two records are zero, with
// floor 0, keep eight records.
void ChainRegistry::trim_torn_tail(Blockchain &chain) {
  std::lock_guard g(chain.lock_);
  const fs::path p = chain.path();
  Fd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return;
  const int64_t length = file_length(fd.get(), p);
  // Zero records are missing headers only inside the best chain's checkpoint region.
  const int64_t floor = chain.parent() ? 0 : context_.checkpoint_region_bytes();
  int64_t keep = length / HEADER_SIZE * HEADER_SIZE;
  RawHeader raw{};
  while (keep > floor && keep > 0) {
    if (read_at(fd.get(), raw.data(), raw.size(), keep - HEADER_SIZE) != raw.size() || !all_zero(raw.data(), raw.size()))
      break;
    keep -= HEADER_SIZE;
  }
  // A best-chain file shorter than its checkpoint region keeps its whole length, torn bytes
  // included.
  keep = std::max(keep, std::min(floor, length));
  if (keep != length) {
    logger_.info("[blockchain] dropping " + std::to_string(length - keep) + " bytes of an unfinished write from " +
                 p.filename().string());
    if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) throw_errno(errno, "cannot truncate " + p.string());
    sync_file(fd.get(), p);
  }
  // size_ is re-read from the trimmed file.
  chain.update_size();
}

// Order matters: the journal is replayed before any file is read, the best chain is registered and
// trimmed first, and forks follow in forkpoint order, so every parent is registered before the
// forks that hang from it.
void ChainRegistry::read_blockchains() {
  replay_swap_journal();
  const int max_cp = context_.max_checkpoint();
  auto best = std::make_shared<Blockchain>(*this, 0, nullptr, context_.net->GENESIS, std::nullopt);
  {
    std::lock_guard r(blockchains_lock_);
    add_locked(best);
  }
  trim_torn_tail(*best);
  if (best->height() > max_cp) {
    const std::optional<BlockHeader> after = best->read_header(max_cp + 1);
    // A best chain whose first header above the checkpoints does not connect is cut back to the
    // checkpoint region.
    if (!after || !best->can_connect(*after, false)) {
      logger_.warning("[blockchain] deleting best chain. cannot connect header after last cp to last cp.");
      // The headers covered by checkpoints stay: they were verified against them.
      const fs::path p = best->path();
      std::lock_guard g(best->lock_);
      Fd fd = open_file(p, O_RDWR);
      if (::ftruncate(fd.get(), static_cast<off_t>(context_.checkpoint_region_bytes())) != 0)
        throw_errno(errno, "cannot truncate " + p.string());
      sync_file(fd.get(), p);
      best->update_size();
    }
  }

  const fs::path forks = dir_ / kForksDir;
  fs::create_directories(forks);
  std::vector<std::pair<ForkFileName, fs::path>> files;
  for (const fs::directory_entry &entry : fs::directory_iterator(forks)) {
    const std::string name = entry.path().filename().string();
    // Names containing a dot are skipped without a warning.
    if (!name.starts_with(kForkPrefix) || name.find('.') != std::string::npos) continue;
    std::error_code ec;
    std::optional<ForkFileName> parsed = parse_fork_file_name(name);
    // Unparseable names, symlinks and non-regular files are refused.
    if (!parsed || !entry.is_regular_file(ec) || entry.is_symlink(ec)) {
      logger_.warning("[blockchain] ignoring " + name + ": not a fork file of this program");
      continue;
    }
    files.emplace_back(std::move(*parsed), entry.path());
  }
  // Parents have lower forkpoints than their children, so sorting by forkpoint puts every parent
  // before its forks.
  std::stable_sort(files.begin(), files.end(), [](const auto &a, const auto &b) { return a.first.forkpoint < b.first.forkpoint; });

  for (const auto &[name, file] : files) {
    const auto delete_chain = [&](const std::string &reason) {
      logger_.warning("[blockchain] deleting chain " + file.filename().string() + ": " + reason);
      std::error_code ec;
      fs::remove(file, ec);
    };
    // Forks at or below the last checkpoint are deleted, as the Blockchain constructor would
    // refuse them.
    if (name.forkpoint <= max_cp) {
      delete_chain("deleting fork below max checkpoint");
      continue;
    }
    std::shared_ptr<Blockchain> parent;
    for (const auto &chain : chains())
      if (chain->check_hash(name.forkpoint - 1, name.prev_hash)) {
        parent = chain;
        break;
      }
    if (!parent) {
      delete_chain("cannot find parent for chain");
      continue;
    }
    auto chain = std::make_shared<Blockchain>(*this, name.forkpoint, parent, name.first_hash, name.prev_hash);
    trim_torn_tail(*chain);
    const std::optional<BlockHeader> first = chain->read_header(name.forkpoint);
    // The first record must hash to the name's first hash, or the file is deleted.
    if (!first || hash_header(*first) != name.first_hash) {
      delete_chain("incorrect first hash for chain");
      continue;
    }
    if (!parent->can_connect(*first, false)) {
      delete_chain("cannot connect chain to parent");
      continue;
    }
    std::lock_guard r(blockchains_lock_);
    // Only forks that pass every check are registered; the others are removed from disk.
    add_locked(chain);
  }
}

// Throws if no best chain is registered, so it has to run after read_blockchains.
void ChainRegistry::init_headers_file_for_best_chain() {
  const std::shared_ptr<Blockchain> best = get_best_chain();
  if (!best) throw std::logic_error("no best chain registered");
  std::lock_guard g(best->lock_);
  const fs::path p = best->path();
  fs::create_directories(p.parent_path());
  std::error_code ec;
  const auto length = fs::exists(p, ec) ? static_cast<int64_t>(fs::file_size(p, ec)) : int64_t{-1};
  // A missing file, or one shorter than the checkpoint region, gets each checkpoint's headers
  // written at its height, leaving zero records between them.
  if (length < 0 || length < context_.checkpoint_region_bytes()) {
    // Written in place, never re-created: chunks already downloaded into the region stay.
    Fd fd = open_file(p, O_RDWR | O_CREAT);
    for (const Checkpoint &cp : context_.checkpoints)
      for (const auto &[height, raw] : cp.headers) write_at(fd.get(), raw.data(), raw.size(), int64_t{height} * HEADER_SIZE, p);
    sync_file(fd.get(), p);
    // Only a newly created file needs its directory entry flushed.
    if (length < 0) sync_dir(p.parent_path());
  }
  // The size is re-read since the file may have grown.
  best->update_size();
}

// ---------------------------------------------------------------------------------------
// The process's registry

namespace {
// The process-wide registry, created at most once and guarded by this mutex.
std::mutex g_registry_mutex;
std::unique_ptr<ChainRegistry> g_registry;
}  // namespace

// Only the first call builds the registry; later calls return it whatever data_dir they pass. It
// is published only after loading and the best chain's file setup have finished, so a failure
// there leaves no registry.
ChainRegistry &read_blockchains(const std::filesystem::path &data_dir) {
  std::lock_guard g(g_registry_mutex);
  if (!g_registry) {
    auto registry = std::make_unique<ChainRegistry>(data_dir, ChainContext::for_network(net()));
    registry->read_blockchains();
    registry->init_headers_file_for_best_chain();
    g_registry = std::move(registry);
  }
  return *g_registry;
}

ChainRegistry &blockchains() {
  std::lock_guard g(g_registry_mutex);
  // Calling this before read_blockchains is a logic error.
  if (!g_registry) throw std::logic_error("the header chains have not been read yet");
  return *g_registry;
}

}  // namespace halvoren
