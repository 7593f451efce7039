/*
 * Converts an MNListState to JSON and back, and keeps it and the per-masternode details object on
 * disk as gzip-compressed JSON indented by four spaces. Files are written atomically with mode
 * 0644. Reads are capped at MN_LIST_FILE_LIMIT. Loading a list re-derives every entry and quorum
 * hash and compares it with the stored hash tables and keys. Any mismatch or wrong type throws
 * SerializationError, so nothing partial is loaded.
 */
#include "core/p2p/mn_list_files.h"

#include <stdexcept>

#include "core/foundations/atomic_file.h"
#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"
#include "core/foundations/gzip.h"

namespace halvoren {

namespace {

// The value must be a whole number from 0 to INT32_MAX, so the cast to int below loses nothing.
int height_field(const json::Value &v, const char *key) {
  const json::Value *h = v.find(key);
  if (!h || !h->is_int() || h->as_int() < 0 || h->as_int() > INT32_MAX)
    throw SerializationError(std::string("bad ") + key);
  return static_cast<int>(h->as_int());
}

const json::Object &object_field(const json::Value &v, const char *key) {
  const json::Value *o = v.find(key);
  if (!o || !o->is_object()) throw SerializationError(std::string("bad ") + key);
  return o->as_object();
}

// Absent and null both give an empty hash, matching how mn_list_to_json writes an empty block hash
// as null.
Bytes optional_hash(const json::Value &v, const char *key) {
  const json::Value *h = v.find(key);
  if (!h || h->is_null()) return {};
  if (!h->is_string() || !is_hash256_str(h->as_string())) throw SerializationError(std::string("bad ") + key);
  return hash_decode(h->as_string());
}

// Each stored entry needs a text hash under the same key in the matching hash table.
const std::string &stored_text(const json::Object &table, const std::string &key) {
  const json::Value *v = table.find(key);
  if (!v || !v->is_string()) throw SerializationError("missing hash of " + key);
  return v->as_string();
}

std::string compress(const json::Value &value) {
  json::DumpOptions options;
  options.indent = 4;
  return gzip_compress(json::dump(value, options));
}

// An unreadable or oversized file, reported by read_gzip_file as no value, becomes a runtime_error
// naming only the file.
json::Value read_json(const std::filesystem::path &path) {
  const std::optional<std::string> text = read_gzip_file(path, MN_LIST_FILE_LIMIT);
  if (!text) throw std::runtime_error("cannot read " + path.filename().string());
  return json::parse(*text);
}

}  // namespace

// Entries are keyed by display-hex registration hash and quorums by quorum_key_text. The cached
// hashes go into separate tables so a reader can check each serialized item.
json::Value mn_list_to_json(const MNListState &state) {
  json::Object mns, sml_hashes, quorums, llmq_hashes;
  mns.reserve(state.protx_mns.size());
  sml_hashes.reserve(state.protx_mns.size());
  for (const auto &[hash, e] : state.protx_mns) {
    const std::string key = hash_encode(hash);
    mns.set(key, e.entry.serialize_hex());
    sml_hashes.set(key, hash_encode(e.hash));
  }
  for (const auto &[key, q] : state.quorums) {
    const std::string text = quorum_key_text(key);
    quorums.set(text, q.commit.serialize_hex());
    llmq_hashes.set(text, hash_encode(q.hash));
  }
  json::Object out;
  out.set("protx_height", state.protx_height);
  out.set("llmq_height", state.llmq_height);
  out.set("protx_block_hash", state.protx_block_hash.empty() ? json::Value() : json::Value(hash_encode(state.protx_block_hash)));
  out.set("llmq_block_hash", state.llmq_block_hash.empty() ? json::Value() : json::Value(hash_encode(state.llmq_block_hash)));
  out.set("protx_mns", std::move(mns));
  out.set("sml_hashes", std::move(sml_hashes));
  out.set("quorums", std::move(quorums));
  out.set("llmq_hashes", std::move(llmq_hashes));
  return out;
}

MNListState mn_list_from_json(const json::Value &value) {
  if (!value.is_object()) throw SerializationError("not an object");
  MNListState state;
  state.protx_height = height_field(value, "protx_height");
  state.llmq_height = height_field(value, "llmq_height");
  state.protx_block_hash = optional_hash(value, "protx_block_hash");
  state.llmq_block_hash = optional_hash(value, "llmq_block_hash");
  const json::Object &sml_hashes = object_field(value, "sml_hashes");
  for (const auto &[key, hex] : object_field(value, "protx_mns")) {
    if (!hex.is_string()) throw SerializationError("bad entry " + key);
    ZunoSMLEntry entry = ZunoSMLEntry::from_hex(hex.as_string());
    // The key must equal the entry's own registration hash, so an entry filed under another key is
    // refused.
    if (hash_encode(entry.proRegTxHash) != key) throw SerializationError("entry under the wrong key " + key);
    Bytes hash = entry.hash();
    // The recomputed entry hash must match the stored one exactly as text.
    if (stored_text(sml_hashes, key) != hash_encode(hash)) throw SerializationError("entry hash differs for " + key);
    Bytes pro_reg = entry.proRegTxHash;
    state.protx_mns.insert_or_assign(std::move(pro_reg), MNListEntry{std::move(entry), std::move(hash)});
  }
  const json::Object &llmq_hashes = object_field(value, "llmq_hashes");
  for (const auto &[text, hex] : object_field(value, "quorums")) {
    const std::optional<QuorumKey> key = parse_quorum_key(text);
    if (!key || !hex.is_string()) throw SerializationError("bad quorum " + text);
    ZunoQFCommitMsg commit = ZunoQFCommitMsg::from_hex(hex.as_string());
    // The commit's type and quorum hash must match the key it was stored under.
    if (commit.llmqType != key->first || commit.quorumHash != key->second)
      throw SerializationError("quorum under the wrong key " + text);
    Bytes hash = commit.hash();
    if (stored_text(llmq_hashes, text) != hash_encode(hash)) throw SerializationError("quorum hash differs for " + text);
    state.quorums.insert_or_assign(*key, MNListQuorum{std::move(commit), std::move(hash)});
  }
  // The state is not stored in the file; it is derived from the loaded tables.
  state.protx_state = state.initial_state();
  return state;
}

void write_mn_list_file(const std::filesystem::path &path, const MNListState &state) {
  write_file_atomically(path, compress(mn_list_to_json(state)), 0644);
}

MNListState read_mn_list_file(const std::filesystem::path &path) { return mn_list_from_json(read_json(path)); }

void write_protx_info_file(const std::filesystem::path &path, const json::Value &details) {
  write_file_atomically(path, compress(details), 0644);
}

// Every key must be a hash string and every value an object. One bad item rejects the whole file.
json::Value read_protx_info_file(const std::filesystem::path &path) {
  json::Value value = read_json(path);
  if (!value.is_object()) throw SerializationError("not an object");
  for (const auto &[key, detail] : value.as_object())
    if (!is_hash256_str(key) || !detail.is_object()) throw SerializationError("bad detail " + key);
  return value;
}

}  // namespace halvoren
