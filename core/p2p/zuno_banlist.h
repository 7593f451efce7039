// The peers the peer network will not connect to again, kept in "banlist.gz": gzip of
// UTF-8 JSON (indent 4), peer text -> {"at": ban time (s), "msg": reason, "till": end
// time or null, "ua": the peer's user agent}. A banned peer stays banned, whatever its
// end time, until it is removed. Thread-safe; the file is written atomically under the
// list's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/foundations/json.h"
#include "core/foundations/logging.h"

namespace halvoren {

struct BanRecord {
  int64_t at = 0;
  std::string msg;
  std::optional<int64_t> till;
  std::string ua;
  bool operator==(const BanRecord &) const = default;
};

class ZunoBanList {
 public:
  // A missing or unreadable file gives an empty list, logged "failed to load banlist.gz: ".
  explicit ZunoBanList(std::filesystem::path file);

  // Records the ban and saves the file (a failure is logged "failed to save banlist.gz: ").
  void add(const std::string &peer, BanRecord record);
  // False when the peer was not banned.
  bool remove(const std::string &peer);
  bool contains(const std::string &peer) const;
  std::map<std::string, BanRecord> snapshot() const;
  size_t size() const;
  // The file's JSON object.
  json::Value to_json() const;

 private:
  void load();
  void save_locked() const;

  std::filesystem::path file_;
  Logger logger_;
  mutable std::mutex mutex_;
  std::map<std::string, BanRecord> bans_;
};

}  // namespace halvoren
