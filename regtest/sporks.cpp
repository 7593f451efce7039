/*
 * Builds the regtest spork fixtures: two signing keys held as function-local statics, a helper
 * that fills in and signs a ZunoSporkMsg, and SporkTable, a list of (id, value) pairs seeded from
 * kDefaults that can be changed by spork name and dumped as JSON.
 */
#include "regtest/sporks.h"

#include <stdexcept>

#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/p2p/p2p_enums.h"
#include "core/p2p/zuno_net_params.h"

namespace halvoren::regtest {

namespace {

// One shared value for every spork kept off, so changing it moves all of them together.
constexpr int64_t kOff = 4070908800;

// The order of this table is the order of entries_, of to_json's members and of the names listed
// in set's error.
constexpr std::pair<SporkID, int64_t> kDefaults[] = {
    {SporkID::SPORK_2_BLINKLOCK_ENABLED, 0},
    {SporkID::SPORK_3_BLINKLOCK_BLOCK_FILTERING, kOff},
    {SporkID::SPORK_5_BLINKLOCK_MAX_VALUE, 1000},
    {SporkID::SPORK_6_NEW_SIGS, kOff},
    {SporkID::SPORK_9_SUPERBLOCKS_ENABLED, kOff},
    {SporkID::SPORK_12_RECONSIDER_BLOCKS, kOff},
    {SporkID::SPORK_15_DETERMINISTIC_MNS_ENABLED, kOff},
    {SporkID::SPORK_16_BLINKLOCK_AUTOLOCKS, kOff},
    {SporkID::SPORK_17_QUORUM_DKG_ENABLED, kOff},
    {SporkID::SPORK_19_BLOCKPINS_ENABLED, kOff},
    {SporkID::SPORK_20_BLINKLOCK_LLMQ_BASED, 0},
};

}  // namespace

const ECPrivkey &regtest_spork_key() {
  // Built once on the first call and shared by every later caller; C++ makes that first
  // initialisation race-free.
  static const ECPrivkey key(regtest_spork_secret());
  return key;
}

std::string regtest_spork_address() { return default_zuno_net_params(BitcoinRegtest()).spork_address; }

const ECPrivkey &wrong_spork_key() {
  static const ECPrivkey key(sha256(std::string_view("not the spork key")));
  return key;
}

ZunoSporkMsg sign_spork(int32_t id, int64_t value, int64_t time_signed, const ECPrivkey &key) {
  ZunoSporkMsg s;
  s.nSporkID = id;
  s.nValue = value;
  s.nTimeSigned = time_signed;
  // The hash is computed from the three fields above, so they must be set before signing, or the
  // signature would cover a default message.
  s.vchSig = key.sign_digest(s.msg_hash(false), true);
  return s;
}

SporkTable::SporkTable() {
  // Each enum value is stored as int32_t, the type ZunoSporkMsg uses for nSporkID.
  for (const auto &[id, value] : kDefaults) entries_.emplace_back(static_cast<int32_t>(id), value);
}

void SporkTable::set(const std::string &name, int64_t value) {
  std::string all;
  // Linear search by the enum's text; if two entries had the same name, the first would win.
  for (auto &[id, v] : entries_) {
    const std::string n = enum_text<SporkID>(id);
    if (n == name) {
      v = value;
      return;
    }
    // Names are collected only as they fail to match, so the error lists the whole table in order,
    // for example "unknown spork X (one of SPORK_2_BLINKLOCK_ENABLED,
    // SPORK_3_BLINKLOCK_BLOCK_FILTERING, ...)".
    all += (all.empty() ? "" : ", ") + n;
  }
  throw std::invalid_argument("unknown spork " + name + " (one of " + all + ")");
}

json::Value SporkTable::to_json() const {
  json::Object out;
  for (const auto &[id, value] : entries_) out.set(enum_text<SporkID>(id), value);
  return out;
}

}  // namespace halvoren::regtest
