/*
 * Names peer-protocol enum values from static (value, name) tables: one members<E> specialization
 * per enum, searched linearly by find_member. has_value and enum_text are defined here and
 * instantiated only for the six enums below, to match the header's extern declarations. The mixing
 * texts build on top of this: the DS_* functions give the untranslated table text, or an empty
 * string, and the lower-case ds_* functions translate that text, with a fallback for unknown
 * values.
 */
#include "core/p2p/p2p_enums.h"

#include <iterator>
#include <span>

#include "core/foundations/i18n.h"

namespace halvoren {

namespace {

// One row of a name table; value is int64_t so that any integer a peer sends, negatives included,
// can be compared against it.
struct Member {
  int64_t value;
  const char *name;
};

template <class E>
std::span<const Member> members();

template <>
std::span<const Member> members<ZunoType>() {
  // Each table is a function-local static constexpr array, so the returned span refers to storage
  // that outlives every call.
  static constexpr Member m[] = {
      {1, "MSG_TX"},
      {2, "MSG_BLOCK"},
      {3, "MSG_FILTERED_BLOCK"},
      {4, "MSG_TXLOCK_REQUEST"},
      {5, "MSG_TXLOCK_VOTE"},
      {6, "MSG_SPORK"},
      {7, "MSG_MASTERNODE_PAYMENT_VOTE"},
      {8, "MSG_MASTERNODE_PAYMENT_BLOCK"},
      {9, "MSG_BUDGET_VOTE"},
      {10, "MSG_BUDGET_PROPOSAL"},
      {11, "MSG_BUDGET_FINALIZED"},
      {12, "MSG_BUDGET_FINALIZED_VOTE"},
      {13, "MSG_MASTERNODE_QUORUM"},
      {14, "MSG_MASTERNODE_ANNOUNCE"},
      {15, "MSG_MASTERNODE_PING"},
      {16, "MSG_DSTX"},
      {17, "MSG_GOVERNANCE_OBJECT"},
      {18, "MSG_GOVERNANCE_OBJECT_VOTE"},
      {19, "MSG_MASTERNODE_VERIFY"},
      {20, "MSG_CMPCT_BLOCK"},
      {21, "MSG_QUORUM_FINAL_COMMITMENT"},
      {22, "MSG_QUORUM_DUMMY_COMMITMENT"},
      {23, "MSG_QUORUM_CONTRIB"},
      {24, "MSG_QUORUM_COMPLAINT"},
      {25, "MSG_QUORUM_JUSTIFICATION"},
      {26, "MSG_QUORUM_PREMATURE_COMMITMENT"},
      {27, "MSG_QUORUM_DEBUG_STATUS"},
      {28, "MSG_QUORUM_RECOVERED_SIG"},
      {29, "MSG_CLSIG"},
      {30, "MSG_ISLOCK"},
  };
  return m;
}

template <>
std::span<const Member> members<SporkID>() {
  static constexpr Member m[] = {
      {10001, "SPORK_2_BLINKLOCK_ENABLED"},
      {10002, "SPORK_3_BLINKLOCK_BLOCK_FILTERING"},
      {10004, "SPORK_5_BLINKLOCK_MAX_VALUE"},
      {10005, "SPORK_6_NEW_SIGS"},
      {10008, "SPORK_9_SUPERBLOCKS_ENABLED"},
      {10011, "SPORK_12_RECONSIDER_BLOCKS"},
      {10014, "SPORK_15_DETERMINISTIC_MNS_ENABLED"},
      {10015, "SPORK_16_BLINKLOCK_AUTOLOCKS"},
      {10016, "SPORK_17_QUORUM_DKG_ENABLED"},
      {10018, "SPORK_19_BLOCKPINS_ENABLED"},
      {10019, "SPORK_20_BLINKLOCK_LLMQ_BASED"},
  };
  return m;
}

template <>
std::span<const Member> members<LLMQType>() {
  // The values are not contiguous: 4 through 99 are not members, so enum_text<LLMQType>(4) gives
  // "4".
  static constexpr Member m[] = {{1, "LLMQ_50_60"}, {2, "LLMQ_400_60"}, {3, "LLMQ_400_85"}, {100, "LLMQ_5_60"}};
  return m;
}

template <>
std::span<const Member> members<DSPoolState>() {
  static constexpr Member m[] = {
      {0, "IDLE"}, {1, "QUEUE"}, {2, "ACCEPTING_ENTRIES"}, {3, "SIGNING"}, {4, "ERROR"}};
  return m;
}

template <>
std::span<const Member> members<DSPoolStatusUpdate>() {
  static constexpr Member m[] = {{0, "REJECTED"}, {1, "ACCEPTED"}};
  return m;
}

template <>
std::span<const Member> members<DSMessageIDs>() {
  static constexpr Member m[] = {
      {0, "ERR_ALREADY_HAVE"},
      {1, "ERR_DENOM"},
      {2, "ERR_ENTRIES_FULL"},
      {3, "ERR_EXISTING_TX"},
      {4, "ERR_FEES"},
      {5, "ERR_INVALID_COLLATERAL"},
      {6, "ERR_INVALID_INPUT"},
      {7, "ERR_INVALID_SCRIPT"},
      {8, "ERR_INVALID_TX"},
      {9, "ERR_MAXIMUM"},
      {10, "ERR_MN_LIST"},
      {11, "ERR_MODE"},
      {12, "ERR_NON_STANDARD_PUBKEY"},
      {13, "ERR_NOT_A_MN"},
      {14, "ERR_QUEUE_FULL"},
      {15, "ERR_RECENT"},
      {16, "ERR_SESSION"},
      {17, "ERR_MISSING_TX"},
      {18, "ERR_VERSION"},
      {19, "MSG_NOERR"},
      {20, "MSG_SUCCESS"},
      {21, "MSG_ENTRIES_ADDED"},
      {22, "ERR_SIZE_MISMATCH"},
  };
  return m;
}

template <class E>
const Member *find_member(int64_t v) {
  // The first match wins; a value missing from the table yields nullptr.
  for (const Member &m : members<E>())
    if (m.value == v) return &m;
  return nullptr;
}

// Indexed by DSMessageIDs.
constexpr const char *kMsgTexts[] = {
    "Already have that input.",
    "No matching denominations found for mixing.",
    "Entries are full.",
    "Not compatible with existing transactions.",
    "Transaction fees are too high.",
    "Collateral not valid.",
    "Input is not valid.",
    "Invalid script detected.",
    "Transaction not valid.",
    "Entry exceeds maximum size.",
    "Not in the Masternode list.",
    "Incompatible mode.",
    "Non-standard public key detected.",
    "This is not a Masternode.",
    "Masternode queue is full.",
    "Last Fuzo was too recent.",
    "Session not complete!",
    "Missing input transaction information.",
    "Incompatible version.",
    "No errors detected.",
    "Transaction created successfully.",
    "Your entries added successfully.",
    "Inputs vs outputs size mismatch.",
};
// The count must equal the 23 members of the DSMessageIDs table, because DS_MSG_STR indexes this
// array by the id.
static_assert(std::size(kMsgTexts) == 23);

}  // namespace

template <class E>
bool has_value(int64_t v) {
  return find_member<E>(v) != nullptr;
}

template <class E>
std::string enum_text(int64_t v) {
  const Member *m = find_member<E>(v);
  // Example: enum_text<LLMQType>(100) gives "LLMQ_5_60"; enum_text<SporkID>(5) gives "5".
  return m ? std::string(m->name) : std::to_string(v);
}

// Only these six types are instantiated, and the definitions stay in this file, so using another
// enum type would fail to link.
template bool has_value<ZunoType>(int64_t);
template bool has_value<SporkID>(int64_t);
template bool has_value<LLMQType>(int64_t);
template bool has_value<DSPoolState>(int64_t);
template bool has_value<DSPoolStatusUpdate>(int64_t);
template bool has_value<DSMessageIDs>(int64_t);
template std::string enum_text<ZunoType>(int64_t);
template std::string enum_text<SporkID>(int64_t);
template std::string enum_text<LLMQType>(int64_t);
template std::string enum_text<DSPoolState>(int64_t);
template std::string enum_text<DSPoolStatusUpdate>(int64_t);
template std::string enum_text<DSMessageIDs>(int64_t);

// The pool-state texts are the member names themselves.
std::string DS_POOL_STATE_STR(int64_t state) {
  const Member *m = find_member<DSPoolState>(state);
  // Example: 2 gives "ACCEPTING_ENTRIES"; 7 gives an empty string.
  return m ? m->name : "";
}

std::string DS_MSG_STR(int64_t id) {
  // The membership check stops kMsgTexts from being indexed with a negative or too large id.
  // Example: 10 gives "Not in the Masternode list.", and 23 gives an empty string.
  if (!has_value<DSMessageIDs>(id)) return "";
  return kMsgTexts[id];
}

std::string ds_pool_state_str(int64_t state) {
  std::string text = DS_POOL_STATE_STR(state);
  // The empty result marks an unknown value, so only a real name is translated; for example, 9
  // gives the translation of "UNKNOWN".
  return text.empty() ? tr("UNKNOWN") : tr(text);
}

std::string ds_msg_str(int64_t id) {
  std::string text = DS_MSG_STR(id);
  // The same pattern applies here: an id outside 0..22 yields the translated "Unknown response.".
  return text.empty() ? tr("Unknown response.") : tr(text);
}

}  // namespace halvoren
