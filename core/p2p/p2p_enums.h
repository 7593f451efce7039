// Integer-valued enumerations of the peer protocol and the user texts of the mixing
// ones. Values come from peers, so they stay plain integers in the message records and
// are checked with has_value before they are named.
#pragma once

#include <cstdint>
#include <string>

namespace halvoren {

// Inventory types.
enum class ZunoType : uint32_t {
  MSG_TX = 1,
  MSG_BLOCK = 2,
  MSG_FILTERED_BLOCK = 3,
  MSG_TXLOCK_REQUEST = 4,
  MSG_TXLOCK_VOTE = 5,
  MSG_SPORK = 6,
  MSG_MASTERNODE_PAYMENT_VOTE = 7,
  MSG_MASTERNODE_PAYMENT_BLOCK = 8,
  MSG_BUDGET_VOTE = 9,
  MSG_BUDGET_PROPOSAL = 10,
  MSG_BUDGET_FINALIZED = 11,
  MSG_BUDGET_FINALIZED_VOTE = 12,
  MSG_MASTERNODE_QUORUM = 13,
  MSG_MASTERNODE_ANNOUNCE = 14,
  MSG_MASTERNODE_PING = 15,
  MSG_DSTX = 16,
  MSG_GOVERNANCE_OBJECT = 17,
  MSG_GOVERNANCE_OBJECT_VOTE = 18,
  MSG_MASTERNODE_VERIFY = 19,
  MSG_CMPCT_BLOCK = 20,
  MSG_QUORUM_FINAL_COMMITMENT = 21,
  MSG_QUORUM_DUMMY_COMMITMENT = 22,
  MSG_QUORUM_CONTRIB = 23,
  MSG_QUORUM_COMPLAINT = 24,
  MSG_QUORUM_JUSTIFICATION = 25,
  MSG_QUORUM_PREMATURE_COMMITMENT = 26,
  MSG_QUORUM_DEBUG_STATUS = 27,
  MSG_QUORUM_RECOVERED_SIG = 28,
  MSG_CLSIG = 29,
  MSG_ISLOCK = 30,
};

enum class SporkID : int32_t {
  SPORK_2_BLINKLOCK_ENABLED = 10001,
  SPORK_3_BLINKLOCK_BLOCK_FILTERING = 10002,
  SPORK_5_BLINKLOCK_MAX_VALUE = 10004,
  SPORK_6_NEW_SIGS = 10005,
  SPORK_9_SUPERBLOCKS_ENABLED = 10008,
  SPORK_12_RECONSIDER_BLOCKS = 10011,
  SPORK_15_DETERMINISTIC_MNS_ENABLED = 10014,
  SPORK_16_BLINKLOCK_AUTOLOCKS = 10015,
  SPORK_17_QUORUM_DKG_ENABLED = 10016,
  SPORK_19_BLOCKPINS_ENABLED = 10018,
  SPORK_20_BLINKLOCK_LLMQ_BASED = 10019,
};

enum class LLMQType : uint8_t {
  LLMQ_50_60 = 1,
  LLMQ_400_60 = 2,
  LLMQ_400_85 = 3,
  LLMQ_5_60 = 100,
};

enum class DSPoolState : int32_t {
  IDLE = 0,
  QUEUE = 1,
  ACCEPTING_ENTRIES = 2,
  SIGNING = 3,
  ERROR = 4,
};

enum class DSPoolStatusUpdate : int32_t {
  REJECTED = 0,
  ACCEPTED = 1,
};

enum class DSMessageIDs : int32_t {
  ERR_ALREADY_HAVE = 0,
  ERR_DENOM = 1,
  ERR_ENTRIES_FULL = 2,
  ERR_EXISTING_TX = 3,
  ERR_FEES = 4,
  ERR_INVALID_COLLATERAL = 5,
  ERR_INVALID_INPUT = 6,
  ERR_INVALID_SCRIPT = 7,
  ERR_INVALID_TX = 8,
  ERR_MAXIMUM = 9,
  ERR_MN_LIST = 10,
  ERR_MODE = 11,
  ERR_NON_STANDARD_PUBKEY = 12,
  ERR_NOT_A_MN = 13,
  ERR_QUEUE_FULL = 14,
  ERR_RECENT = 15,
  ERR_SESSION = 16,
  ERR_MISSING_TX = 17,
  ERR_VERSION = 18,
  MSG_NOERR = 19,
  MSG_SUCCESS = 20,
  MSG_ENTRIES_ADDED = 21,
  ERR_SIZE_MISMATCH = 22,
};

// Whether `v` is a member of E.
template <class E>
bool has_value(int64_t v);
// The member's name, or the decimal number when `v` is not a member.
template <class E>
std::string enum_text(int64_t v);

extern template bool has_value<ZunoType>(int64_t);
extern template bool has_value<SporkID>(int64_t);
extern template bool has_value<LLMQType>(int64_t);
extern template bool has_value<DSPoolState>(int64_t);
extern template bool has_value<DSPoolStatusUpdate>(int64_t);
extern template bool has_value<DSMessageIDs>(int64_t);
extern template std::string enum_text<ZunoType>(int64_t);
extern template std::string enum_text<SporkID>(int64_t);
extern template std::string enum_text<LLMQType>(int64_t);
extern template std::string enum_text<DSPoolState>(int64_t);
extern template std::string enum_text<DSPoolStatusUpdate>(int64_t);
extern template std::string enum_text<DSMessageIDs>(int64_t);

// Texts of the pool states ("IDLE", ...; "UNKNOWN" for anything else) and of the
// mixing message ids ("Already have that input.", ...; "Unknown response."), translated.
std::string ds_pool_state_str(int64_t state);
std::string ds_msg_str(int64_t id);
// The same untranslated, as the tables hold them; empty for an unknown value.
std::string DS_POOL_STATE_STR(int64_t state);
std::string DS_MSG_STR(int64_t id);

}  // namespace halvoren
