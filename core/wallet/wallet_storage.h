// One wallet file: reading it, detecting and undoing its encryption, rewriting it
// atomically, password changes and the backup copy made before an upgrade is saved.
//
// On disk a wallet is either the document's JSON text, or one line of Base64 holding an
// ECIES envelope ("BIE1" for a user password, "BIE2" for a password a hardware device
// supplies) around the zlib stream of that text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/ecc.h"
#include "core/foundations/errors.h"

namespace halvoren {

enum class StorageEncryptionVersion : int { PLAINTEXT = 0, USER_PASSWORD = 1, XPUB_PASSWORD = 2 };

// The path cannot be read or written.
class StorageReadWriteError : public WalletFileException {
 public:
  using WalletFileException::WalletFileException;
};

// Another process holds the wallet open for writing.
class WalletFileBusy : public WalletFileException {
 public:
  using WalletFileException::WalletFileException;
};

// "m/4735308'/1112098098'": the device node whose public key encrypts a wallet file.
std::string get_derivation_used_for_hw_device_encryption();

class WalletStorage {
 public:
  // Standardises the path and checks that its folder can be read and written; reads
  // the file when there is one. Throws StorageReadWriteError.
  explicit WalletStorage(const std::filesystem::path &path);
  ~WalletStorage();
  WalletStorage(const WalletStorage &) = delete;
  WalletStorage &operator=(const WalletStorage &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::string basename() const { return path_.filename().string(); }
  bool file_exists() const { return file_exists_; }

  // The decrypted text when the file is encrypted, else the raw text.
  const std::string &read() const;
  // Encrypts when a public key is held, then replaces the file atomically (0600 for a
  // new file; an existing file keeps its permission bits). The first write takes an
  // advisory lock ("<path>.lock") held until this object goes away, so two processes
  // never both rewrite one wallet: the second gets WalletFileBusy.
  void write(std::string_view text);

  bool is_past_initial_decryption() const;
  bool is_encrypted() const { return version_ != StorageEncryptionVersion::PLAINTEXT; }
  bool is_encrypted_with_user_pw() const { return version_ == StorageEncryptionVersion::USER_PASSWORD; }
  bool is_encrypted_with_hw_device() const { return version_ == StorageEncryptionVersion::XPUB_PASSWORD; }
  StorageEncryptionVersion get_encryption_version() const { return version_; }

  static ECPrivkey get_eckey_from_password(std::string_view password);
  // Throws InvalidPassword on a wrong password; a second call does nothing.
  void decrypt(std::string_view password);
  std::string encrypt_before_writing(std::string_view text) const;
  void check_password(std::string_view password);
  // Takes effect with the next write. An empty password or PLAINTEXT removes encryption.
  void set_password(std::optional<std::string_view> password, std::optional<StorageEncryptionVersion> version = {});
  // Takes over the encryption of `other` (its public key and version), so that the next
  // write encrypts exactly as `other` does without asking for a password: copies of a
  // wallet. Refused unless both storages are past their initial decryption.
  void copy_encryption_from(const WalletStorage &other);

  // Copies the file to "<path>_<YYYYmmdd_HHMMSS>.back" (local time) once; returns the
  // backup path, or nothing when that name was already taken.
  std::optional<std::filesystem::path> backup_old_version();
  const std::string &backup_message() const { return backup_message_; }

 private:
  static std::string magic(StorageEncryptionVersion version);
  void detect_encryption();
  void lock_for_writing();

  std::filesystem::path path_;
  bool file_exists_ = false;
  bool opened_without_file_ = false;
  std::string raw_;
  std::string decrypted_;
  std::optional<std::string> pubkey_hex_;
  StorageEncryptionVersion version_ = StorageEncryptionVersion::PLAINTEXT;
  std::string backup_message_;
  int lock_fd_ = -1;
};

}  // namespace halvoren
