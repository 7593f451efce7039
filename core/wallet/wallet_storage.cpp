/*
 * Keeps one wallet file's text in memory and writes it back, encrypting when a public key is held.
 * The constructor probes the folder with a temporary file, loads any existing file, and checks
 * whether its Base64-decoded head carries an encryption magic. For an encrypted file, decrypt
 * derives an EC key from the password, ECIES-decrypts and inflates raw_ into decrypted_, and keeps
 * only the public key as hex; read() then returns decrypted_ instead of raw_. write takes the lock
 * file first, compresses and encrypts, replaces the file atomically and updates the in-memory
 * copy. set_password and copy_encryption_from change only the key and version, so they take effect
 * with the next write.
 */
#include "core/wallet/wallet_storage.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "core/foundations/atomic_file.h"
#include "core/foundations/base64.h"
#include "core/foundations/bytes.h"
#include "core/foundations/ecies.h"
#include "core/foundations/logging.h"
#include "core/foundations/paths.h"

namespace halvoren {

namespace fs = std::filesystem;

namespace {

// Far above any real wallet, and it keeps a hostile file from exhausting memory.
constexpr size_t kMaxWalletBytes = size_t{1} << 30;

Logger logger() { return get_logger("wallet.storage.WalletStorage"); }

// compressBound gives the worst-case output size, so compress2 cannot run out of room; it then
// overwrites size with the bytes actually written, and the buffer is trimmed to that.
Bytes zlib_compress(std::string_view text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef *>(text.data()), static_cast<uLong>(text.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw WalletFileException("cannot compress wallet data");
  out.resize(size);
  return out;
}

// Inflates in 64 KiB chunks until Z_STREAM_END. Any other outcome throws, including truncated
// input, where inflate stops making progress and returns an error code.
std::string zlib_decompress(const Bytes &data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw WalletFileException("cannot decompress wallet data");
  zs.next_in = const_cast<Bytef *>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef *>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    // Posing as a memory error ends the loop and makes the check below throw, so a small stream
    // that expands past 1 GiB is rejected.
    if (out.size() > kMaxWalletBytes) rc = Z_MEM_ERROR;
  } while (rc == Z_OK);
  // Runs before the throw, so the inflate state is freed on every path after a successful init.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw WalletFileException("the wallet file is corrupt (compressed data)");
  return out;
}

}  // namespace

std::string get_derivation_used_for_hw_device_encryption() { return "m/4735308'/1112098098'"; }

WalletStorage::WalletStorage(const fs::path &path) : path_(standardize_path(path)) {
  logger().info("wallet path " + path_.string());
  try {
    // The folder must take a write and give it back before we trust it with a wallet.
    if (fs::exists(path_)) {
      std::ifstream in(path_, std::ios::binary);
      char c;
      // An empty existing file passes, because get fails at end of file; a file that cannot be
      // opened or read throws.
      if (!in || (!in.get(c) && !in.eof())) throw std::runtime_error("cannot read " + path_.string());
    }
    // The process id in the name keeps two processes that open the same path from sharing one
    // probe file.
    fs::path probe = path_.string() + ".tmptest." + std::to_string(::getpid());
    const std::string text = "fs r/w test";
    {
      std::ofstream out(probe, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) throw std::runtime_error("cannot write " + probe.string());
    }
    std::string back = read_file(probe, 64);
    // The probe is removed before the comparison, so a mismatch still leaves no probe behind.
    fs::remove(probe);
    if (back != text) throw std::runtime_error("echo sanity-check failed");
  } catch (const std::exception &e) {
    throw StorageReadWriteError(e.what());
  }
  if (fs::exists(path_)) {
    try {
      // The same 1 GiB cap as decompression keeps an oversized file out of memory.
      raw_ = read_file(path_, kMaxWalletBytes);
    } catch (const std::exception &e) {
      throw StorageReadWriteError(e.what());
    }
    file_exists_ = true;
    detect_encryption();
  } else {
    // Records that the path was free at open; write uses this to refuse a file that appears later.
    opened_without_file_ = true;
  }
}

WalletStorage::~WalletStorage() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
}

// Runs at most once per object, because lock_fd_ stays set. The flock is exclusive and
// non-blocking on a sibling ".lock" file, and O_NOFOLLOW refuses a symlink there. When the lock is
// busy, the descriptor is closed, so a later write can try again.
void WalletStorage::lock_for_writing() {
  if (lock_fd_ >= 0) return;
  fs::path lock_path = path_.string() + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw StorageReadWriteError("cannot open " + lock_path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw WalletFileBusy("The wallet file is in use by another process: " + path_.string());
  }
  lock_fd_ = fd;
}

// A JSON wallet either fails Base64 decoding or lacks a magic. For example, a decoded head of
// "BIE2" gives XPUB_PASSWORD, while any other head, or fewer than four bytes, leaves PLAINTEXT.
void WalletStorage::detect_encryption() {
  version_ = StorageEncryptionVersion::PLAINTEXT;
  std::optional<Bytes> decoded = base64_decode(raw_);
  if (!decoded || decoded->size() < 4) return;
  std::string head(decoded->begin(), decoded->begin() + 4);
  if (head == "BIE1") version_ = StorageEncryptionVersion::USER_PASSWORD;
  else if (head == "BIE2") version_ = StorageEncryptionVersion::XPUB_PASSWORD;
}

// Throws for PLAINTEXT, so it is called only once a version is known to be encrypted.
std::string WalletStorage::magic(StorageEncryptionVersion version) {
  switch (version) {
    case StorageEncryptionVersion::USER_PASSWORD: return "BIE1";
    case StorageEncryptionVersion::XPUB_PASSWORD: return "BIE2";
    default: throw WalletFileException("no encryption magic for version: " + std::to_string(static_cast<int>(version)));
  }
}

// For an encrypted file not yet decrypted, decrypted_ is still empty, so this returns an empty
// string.
const std::string &WalletStorage::read() const { return is_encrypted() ? decrypted_ : raw_; }

// pubkey_hex_ is set only by decrypt, set_password and copy_encryption_from.
bool WalletStorage::is_past_initial_decryption() const { return !is_encrypted() || pubkey_hex_.has_value(); }

// PBKDF2-HMAC-SHA512, unsalted with 1024 iterations, maps one password to one key every time;
// check_password depends on that. The 64-byte secret is wiped once the key exists.
ECPrivkey WalletStorage::get_eckey_from_password(std::string_view password) {
  Bytes secret(64);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), nullptr, 0, 1024, EVP_sha512(), 64,
                        secret.data()) != 1)
    throw WalletFileException("key derivation failed");
  ECPrivkey key = ECPrivkey::from_arbitrary_size_secret(secret);
  wipe(secret);
  return key;
}

// A wrong password throws inside decrypt_message before any member changes, so the storage stays
// undecrypted and the caller can try again.
void WalletStorage::decrypt(std::string_view password) {
  if (is_past_initial_decryption()) return;
  ECPrivkey key = get_eckey_from_password(password);
  std::string text;
  if (!raw_.empty()) {
    Bytes plain = key.decrypt_message(raw_, magic(version_));  // InvalidPassword on a wrong password
    text = zlib_decompress(plain);
    wipe(plain);
  }
  decrypted_ = std::move(text);
  // Only the public key is kept; later writes encrypt to it without the password.
  pubkey_hex_ = bh2u(key.get_public_key_bytes(true));
}

std::string WalletStorage::encrypt_before_writing(std::string_view text) const {
  if (!pubkey_hex_) return std::string(text);
  Bytes compressed = zlib_compress(text);
  ECPubkey pub(bfh(*pubkey_hex_));
  return ecies_encrypt_message(pub, compressed, magic(version_));
}

// Any password passes for plaintext storage. Otherwise a first call goes through decrypt, and
// every call compares the derived public key with the held one in constant time.
void WalletStorage::check_password(std::string_view password) {
  if (!is_encrypted()) return;
  if (!pubkey_hex_) decrypt(password);
  std::string derived = bh2u(get_eckey_from_password(password).get_public_key_bytes(true));
  if (!constant_time_compare(to_bytes(derived), to_bytes(*pubkey_hex_))) throw InvalidPassword();
}

// version defaults to the current one. So on plaintext storage a password without a version falls
// into the removal branch and leaves it plaintext.
void WalletStorage::set_password(std::optional<std::string_view> password,
                                 std::optional<StorageEncryptionVersion> version) {
  if (!is_past_initial_decryption())
    throw WalletFileException("storage needs to be decrypted before changing password");
  StorageEncryptionVersion v = version.value_or(version_);
  if (password && !password->empty() && v != StorageEncryptionVersion::PLAINTEXT) {
    // The text read so far stays the document's text under the new key.
    if (!is_encrypted()) decrypted_ = raw_;
    pubkey_hex_ = bh2u(get_eckey_from_password(*password).get_public_key_bytes(true));
    version_ = v;
  } else {
    // Once version_ is PLAINTEXT, read() returns raw_, so the text moves back there.
    if (is_encrypted()) raw_ = decrypted_;
    pubkey_hex_.reset();
    version_ = StorageEncryptionVersion::PLAINTEXT;
  }
}

void WalletStorage::copy_encryption_from(const WalletStorage &other) {
  if (!is_past_initial_decryption() || !other.is_past_initial_decryption())
    throw WalletFileException("storage needs to be decrypted before changing password");
  // The text moves between raw_ and decrypted_ for the same reason as in set_password, because
  // read() picks the field from the version.
  if (other.pubkey_hex_ && !is_encrypted()) decrypted_ = raw_;
  if (!other.pubkey_hex_ && is_encrypted()) raw_ = decrypted_;
  pubkey_hex_ = other.pubkey_hex_;
  version_ = other.version_;
}

void WalletStorage::write(std::string_view text) {
  // The lock comes first, so a busy wallet throws WalletFileBusy before any work is done.
  lock_for_writing();
  std::string data = encrypt_before_writing(text);
  // Never replace a file that someone else created after we opened an empty path.
  if (opened_without_file_ && !file_exists_ && fs::exists(path_))
    throw WalletFileException("a file appeared at " + path_.string() + " since the wallet was opened; not overwriting it");
  mode_t mode = 0600;
  struct stat st {};
  // An existing file keeps its permission bits; a new file gets 0600.
  if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  write_file_atomically(path_, data, mode);
  file_exists_ = true;
  // The plaintext goes into the field that read() uses for the current version.
  if (is_encrypted()) decrypted_ = std::string(text);
  else raw_ = std::string(text);
  logger().info("saved " + path_.string());
}

// The name has one-second resolution, so a second call within the same second returns nothing and
// copies nothing. The backup copies the file's permission bits, and backup_message_ is set only
// when a copy was made.
std::optional<fs::path> WalletStorage::backup_old_version() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  fs::path backup = path_.string() + "_" + stamp + ".back";
  if (fs::exists(backup)) return std::nullopt;
  std::string bytes = read_file(path_, kMaxWalletBytes);
  struct stat st {};
  mode_t mode = ::stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  write_file_atomically(backup, bytes, mode);
  logger().info("backup done: " + backup.string());
  backup_message_ = "Wallet was upgraded to new version.\nBackup copy of old wallet version placed at:\n" + backup.string();
  return backup;
}

}  // namespace halvoren
