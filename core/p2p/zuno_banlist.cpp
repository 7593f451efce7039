/*
 * Persists the ban list as gzip-compressed JSON and serves it from memory behind mutex_. The
 * constructor loads the file once. add and remove change the map and rewrite the whole file
 * through save_locked while still holding the lock, so two writers cannot interleave file
 * contents. Load and save failures are logged rather than thrown.
 */
#include "core/p2p/zuno_banlist.h"

#include "core/foundations/atomic_file.h"
#include "core/foundations/gzip.h"

namespace halvoren {

namespace {

// A ban list is a few records per peer ever banned; anything near this is not ours.
constexpr size_t kMaxBanListBytes = 16 * 1024 * 1024;

json::Value record_json(const BanRecord &r) {
  json::Object o;
  o.set("at", r.at);
  o.set("msg", r.msg);
  // A ban without an end time is written with "till" as JSON null.
  o.set("till", r.till ? json::Value(*r.till) : json::Value());
  o.set("ua", r.ua);
  return o;
}

// Missing or wrongly typed fields keep their defaults instead of failing. Only a record that is
// not an object throws, and that discards the whole file.
BanRecord record_from_json(const json::Value &v) {
  if (!v.is_object()) throw std::runtime_error("ban record is not an object");
  BanRecord r;
  const json::Value *at = v.find("at");
  if (at && at->is_int()) r.at = at->as_int();
  const json::Value *msg = v.find("msg");
  if (msg && msg->is_string()) r.msg = msg->as_string();
  const json::Value *till = v.find("till");
  if (till && till->is_int()) r.till = till->as_int();
  const json::Value *ua = v.find("ua");
  if (ua && ua->is_string()) r.ua = ua->as_string();
  return r;
}

}  // namespace

ZunoBanList::ZunoBanList(std::filesystem::path file) : file_(std::move(file)), logger_(get_logger("zuno_net", 'Z')) {
  load();
}

void ZunoBanList::load() {
  std::lock_guard guard(mutex_);
  // bans_ is emptied first and replaced only after every record has parsed, so any failure leaves
  // an empty list rather than a partial one.
  bans_.clear();
  try {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) throw std::runtime_error("no such file: " + file_.string());
    const std::optional<std::string> text = read_gzip_file(file_, kMaxBanListBytes);
    if (!text) throw std::runtime_error("not a readable gzip file: " + file_.string());
    const json::Value data = json::parse(*text);
    if (!data.is_object()) throw std::runtime_error("ban list is not an object");
    std::map<std::string, BanRecord> loaded;
    for (const auto &[peer, record] : data.as_object()) loaded[peer] = record_from_json(record);
    bans_ = std::move(loaded);
  } catch (const std::exception &e) {
    logger_.info(std::string("failed to load banlist.gz: ") + e.what());
  }
}

// The caller must already hold mutex_; each save serializes the entire map.
void ZunoBanList::save_locked() const {
  try {
    json::Object data;
    for (const auto &[peer, record] : bans_) data.set(peer, record_json(record));
    json::DumpOptions options;
    options.indent = 4;
    // The parent directory is created on save, because load never creates it.
    std::filesystem::create_directories(file_.parent_path());
    write_file_atomically(file_, gzip_compress(json::dump(data, options)));
  } catch (const std::exception &e) {
    logger_.info(std::string("failed to save banlist.gz: ") + e.what());
  }
}

void ZunoBanList::add(const std::string &peer, BanRecord record) {
  std::lock_guard guard(mutex_);
  // Banning a peer again replaces its earlier record.
  bans_[peer] = std::move(record);
  save_locked();
}

bool ZunoBanList::remove(const std::string &peer) {
  std::lock_guard guard(mutex_);
  if (bans_.erase(peer) == 0) return false;
  save_locked();
  return true;
}

bool ZunoBanList::contains(const std::string &peer) const {
  std::lock_guard guard(mutex_);
  return bans_.count(peer) != 0;
}

std::map<std::string, BanRecord> ZunoBanList::snapshot() const {
  std::lock_guard guard(mutex_);
  return bans_;
}

size_t ZunoBanList::size() const {
  std::lock_guard guard(mutex_);
  return bans_.size();
}

json::Value ZunoBanList::to_json() const {
  std::lock_guard guard(mutex_);
  json::Object data;
  for (const auto &[peer, record] : bans_) data.set(peer, record_json(record));
  return data;
}

}  // namespace halvoren
