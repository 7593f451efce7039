/*
 * Turns a peer's mnlistdiff or the index server's protx.diff answer into one MNListDiff, then
 * checks it against the current snapshot in accept_mn_list_diff. That function decides which
 * tables the answer may touch and checks the base, the coinbase type and its height. It then
 * applies deletions and then additions to a copy, compares the resulting Merkle roots with the
 * coinbase payload, and ties the coinbase to the local header. Heights and block hashes are set
 * only after every check passes. A failure throws before any state is returned, so the caller's
 * snapshot stays as it was.
 */
#include "core/p2p/mn_list_diff.h"

#include <algorithm>
#include <set>

#include "core/foundations/hash.h"
#include "core/p2p/mn_list_requests.h"
#include "core/transactions/tx_payloads.h"

namespace halvoren {

namespace {

// A required key. When it is absent this throws SerializationError naming the key, so a truncated
// answer says which field it lacked.
const json::Value &field(const json::Value &answer, const char *key) {
  const json::Value *v = answer.find(key);
  if (!v) throw SerializationError(std::string("protx.diff: missing ") + key);
  return *v;
}

const std::string &text_field(const json::Value &v, const char *key) {
  if (!v.is_string()) throw SerializationError(std::string("protx.diff: ") + key + " is not text");
  return v.as_string();
}

// The value must be text shaped as a 256-bit hash. hash_decode then turns the display hex into the
// byte order the diff fields hold.
Bytes hash_field(const json::Value &v, const char *key) {
  const std::string &text = text_field(v, key);
  if (!is_hash256_str(text)) throw SerializationError(std::string("protx.diff: ") + key + " is not a hash");
  return hash_decode(text);
}

// Rejection messages carry the handler name of the path the answer came through, so log lines from
// both paths can be told apart.
std::string prefix(DiffSource source) {
  return source == DiffSource::Peer ? "on_mnlistdiff: " : "on_protx_diff: ";
}

[[noreturn]] void reject(DiffRejection reason, const std::string &message) { throw DiffRejected(reason, message); }

// Only a 32-byte all-zero value counts here. An empty hash, which means the answer did not say,
// does not, so a missing base hash never forces a full rebuild.
bool is_null_hash(const Bytes &hash) {
  return hash.size() == 32 && std::all_of(hash.begin(), hash.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// A plain field copy with no checks; all validation happens later in accept_mn_list_diff.
MNListDiff MNListDiff::from_msg(const ZunoMNListDiffMsg &msg) {
  MNListDiff d;
  d.source = DiffSource::Peer;
  d.base_block_hash = msg.baseBlockHash;
  d.block_hash = msg.blockHash;
  d.merkle_tree = PartialMerkleTree(msg.totalTransactions, msg.merkleHashes, msg.merkleFlags);
  d.cbtx = msg.cbTx;
  d.deleted_mns = msg.deletedMNs;
  d.mn_list = msg.mnList;
  d.deleted_quorums = msg.deletedQuorums;
  d.new_quorums = msg.newQuorums;
  return d;
}

// The base and block hashes are optional and stay empty when absent. An empty base hash later
// skips the base-block comparison.
MNListDiff MNListDiff::from_json(const json::Value &answer) {
  if (!answer.is_object()) throw SerializationError("protx.diff: answer is not an object");
  MNListDiff d;
  d.source = DiffSource::Server;
  if (const json::Value *v = answer.find("baseBlockHash")) d.base_block_hash = hash_field(*v, "baseBlockHash");
  if (const json::Value *v = answer.find("blockHash")) d.block_hash = hash_field(*v, "blockHash");

  const std::string &cbtx_hex = text_field(field(answer, "cbTx"), "cbTx");
  // An empty string is rejected here, before Transaction is built from it.
  if (cbtx_hex.empty() || !is_hex_str(cbtx_hex)) throw SerializationError("protx.diff: cbTx is not hex");
  d.cbtx = Transaction(std::string_view(cbtx_hex));
  d.cbtx.deserialize();  // SerializationError

  const json::Value &deleted = field(answer, "deletedMNs");
  if (!deleted.is_array()) throw SerializationError("protx.diff: deletedMNs is not a list");
  d.deleted_mns.reserve(deleted.size());
  for (const json::Value &h : deleted.as_array()) d.deleted_mns.push_back(hash_field(h, "deletedMNs"));

  const json::Value &list = field(answer, "mnList");
  if (!list.is_array()) throw SerializationError("protx.diff: mnList is not a list");
  d.mn_list.reserve(list.size());
  // Records are checked to be objects before ZunoSMLEntry::from_record reads them. A single bad
  // record fails the whole answer.
  for (const json::Value &record : list.as_array()) {
    if (!record.is_object()) throw SerializationError("protx.diff: mnList item is not an object");
    d.mn_list.push_back(ZunoSMLEntry::from_record(record));
  }

  const std::string &tree_hex = text_field(field(answer, "cbTxMerkleTree"), "cbTxMerkleTree");
  d.merkle_tree = PartialMerkleTree::from_hex(tree_hex);
  return d;
}

void check_cbtx_merkle_root(const Transaction &cbtx, const PartialMerkleTree &tree,
                            const std::optional<BlockHeader> &header) {
  // With no hashes the tree cannot prove anything, so this is rejected before extract() is tried.
  if (tree.hashes().empty())
    reject(DiffRejection::CoinbaseBranch, "check_cbtx_merkle_root: one of merkle_tree or hashes parameters must be set");
  PartialMerkleTree::Extracted extracted;
  try {
    extracted = tree.extract();
  } catch (const MerkleVerificationFailure &e) {
    reject(DiffRejection::CoinbaseBranch, std::string("check_cbtx_merkle_root: ") + e.what());
  }
  // The coinbase must be the first leaf (position 0) and its hash must equal the coinbase txid. A
  // coinbase whose txid cannot be computed is rejected the same way.
  const std::optional<std::string> txid = cbtx.txid();
  if (!txid || extracted.matches.empty() || extracted.matches.front().first != 0 ||
      hash_encode(extracted.matches.front().second) != *txid)
    reject(DiffRejection::CoinbaseBranch, "check_cbtx_merkle_root: CbTx txid differs from merkle tree hash 0");
  // The header is checked after the branch, so a malformed tree reports CoinbaseBranch even when
  // the header is missing as well.
  if (!header)
    reject(DiffRejection::MissingHeader, "check_cbtx_merkle_root: can not read blockchain header to check merkle root");
  if (hash_encode(extracted.root) != header->merkle_root)
    reject(DiffRejection::CoinbaseBranch,
           "check_cbtx_merkle_root: CbTx calculated merkle root differs from blockchain merkle root");
}

// Works on a copy of `current` and returns it only when every check passes.
DiffOutcome accept_mn_list_diff(const MNListState &current, const MNListDiff &diff, const DiffContext &ctx) {
  const std::string pre = prefix(diff.source);
  const bool peer = diff.source == DiffSource::Peer;

  // Which tables this answer is for. A request from the start (base 0 or 1), or a diff
  // whose base is the null hash, rebuilds them from nothing.
  const bool full = ctx.base <= 1 || is_null_hash(diff.base_block_hash);
  // Server diffs always carry the list; peer diffs carry it only with load_mns. Example: with
  // protx_height 1000 and llmq_height 990, a peer diff with base 1000 has list_part true and
  // quorum_part false.
  const bool list_part = (!peer || ctx.load_mns) && (full || ctx.base == current.protx_height);
  // Quorums come only from peers, and only for a height at least MN_LIST_LLMQ_OFFSET below the
  // local tip.
  const bool quorum_part = peer && (full || ctx.base == current.llmq_height) &&
                           ctx.height <= ctx.local_height - MN_LIST_LLMQ_OFFSET;
  // These ignore load_mns and the height cap. A base counts as known if it matches either table's
  // height, even when that part is not applied afterwards.
  const bool base_matches_list = full || ctx.base == current.protx_height;
  const bool base_matches_quorums = peer && (full || ctx.base == current.llmq_height);
  if (!base_matches_list && !base_matches_quorums)
    reject(DiffRejection::Stale, pre + "stale answer for base " + std::to_string(ctx.base));
  // For an incremental diff that names its base hash, the hash is compared with the matched
  // table's stored block, the list's block first. An empty stored hash skips the comparison.
  if (!full && !diff.base_block_hash.empty()) {
    const Bytes &at = base_matches_list ? current.protx_block_hash : current.llmq_block_hash;
    if (!at.empty() && at != diff.base_block_hash)
      reject(DiffRejection::BaseMismatch, pre + "base block " + hash_encode(diff.base_block_hash) +
                                              " is not the list's block " + hash_encode(at));
  }

  const uint16_t tx_type = diff.cbtx.tx_type();
  const ZunoCbTx *payload = diff.cbtx.extra_payload().as<ZunoCbTx>();
  // Type 0 is a plain coinbase. It is accepted only at or below the activation height. The heights
  // advance after the branch check, with no entries or quorums changed and both part flags left
  // false.
  if (tx_type == 0) {
    // A block from before deterministic lists: no list to take, but the block is.
    if (ctx.height > ctx.activation_height)
      reject(DiffRejection::Unsupported, pre + "unsupported CbTx version=" + std::to_string(diff.cbtx.version()) +
                                             ", tx_type=0");
    check_cbtx_merkle_root(diff.cbtx, diff.merkle_tree, ctx.header);
    auto next = std::make_shared<MNListState>(current);
    if (!peer || ctx.load_mns) {
      next->protx_height = ctx.height;
      next->protx_block_hash = diff.block_hash;
      next->protx_state = ZEP3_DISABLED;
    }
    if (peer) {
      next->llmq_height = ctx.height;
      next->llmq_block_hash = diff.block_hash;
    }
    DiffOutcome out;
    out.state = std::move(next);
    return out;
  }
  // Beyond type 0, only the special coinbase type with a payload that parses as ZunoCbTx is taken.
  if (tx_type != SPEC_CB_TX || !payload)
    reject(DiffRejection::Unsupported, pre + "unsupported CbTx version=" + std::to_string(diff.cbtx.version()) +
                                           ", tx_type=" + std::to_string(tx_type));
  // Payload versions 1 and 2 are accepted; only version 2 carries the quorum root checked below.
  if (payload->version > 2 || payload->version < 1)
    reject(DiffRejection::Unsupported, pre + "unsupported CbTx cbtx_extra.version=" + std::to_string(payload->version));
  // The widened comparison keeps a large payload height from wrapping before it is compared.
  if (static_cast<int64_t>(payload->height) != ctx.height)
    reject(DiffRejection::HeightMismatch, pre + "CbTx height " + std::to_string(payload->height) +
                                              " is not the height asked for " + std::to_string(ctx.height));

  auto next = std::make_shared<MNListState>(current);
  DiffOutcome out;
  out.list_part = list_part;
  out.quorum_part = quorum_part;
  if (list_part) {
    // Deletions run before additions, so a hash that is both deleted and listed ends up present. A
    // deleted hash that is not in the table is simply skipped.
    if (full) next->protx_mns.clear();
    std::set<Bytes> seen;
    for (const Bytes &h : diff.deleted_mns) {
      if (h.size() != 32 || !seen.insert(h).second)
        reject(DiffRejection::Malformed, pre + "deleted masternode listed twice or malformed");
      next->protx_mns.erase(h);  // one we do not have is nothing to delete
      out.deleted_mns.push_back(hash_encode(h));
    }
    seen.clear();
    // A listed masternode replaces any existing entry with the same registration hash. Its entry
    // hash is computed once here and stored alongside it.
    for (const ZunoSMLEntry &e : diff.mn_list) {
      if (!seen.insert(e.proRegTxHash).second)
        reject(DiffRejection::Malformed, pre + "masternode " + hash_encode(e.proRegTxHash) + " listed twice");
      next->protx_mns.insert_or_assign(e.proRegTxHash, MNListEntry{e, e.hash()});
      out.diff_hashes.push_back(hash_encode(e.proRegTxHash));
    }
    // The root covers the whole resulting table, so it checks the outcome of the diff rather than
    // only the entries it sent.
    if (next->list_merkle_root() != payload->merkleRootMNList)
      reject(DiffRejection::ListRootMismatch, pre + "list merkle root differs from CbTx merkleRootMNList");
  }
  if (quorum_part) {
    if (full) next->quorums.clear();
    std::set<QuorumKey> seen;
    for (const DeletedQuorum &q : diff.deleted_quorums) {
      QuorumKey key{q.llmqType, q.quorumHash};
      if (!seen.insert(key).second) reject(DiffRejection::Malformed, pre + "deleted quorum listed twice");
      next->quorums.erase(key);
    }
    seen.clear();
    for (const ZunoQFCommitMsg &q : diff.new_quorums) {
      QuorumKey key{q.llmqType, q.quorumHash};
      if (!seen.insert(key).second)
        reject(DiffRejection::Malformed, pre + "quorum " + quorum_key_text(key) + " listed twice");
      next->quorums.insert_or_assign(std::move(key), MNListQuorum{q, q.hash()});
    }
    // Version 1 payloads have no quorum root, so the quorum table is then taken without a root
    // check.
    if (payload->version > 1 && next->quorums_merkle_root() != payload->merkleRootQuorums)
      reject(DiffRejection::QuorumsRootMismatch, pre + "quorums merkle root differs from CbTx merkleRootQuorums");
  }
  // This binds the payload, and with it the roots checked above, to the local chain's header at
  // the requested height.
  check_cbtx_merkle_root(diff.cbtx, diff.merkle_tree, ctx.header);

  if (list_part) {
    next->protx_height = static_cast<int>(payload->height);
    next->protx_block_hash = diff.block_hash;
    next->protx_state = ZEP3_ENABLED;
  }
  if (quorum_part) {
    next->llmq_height = static_cast<int>(payload->height);
    next->llmq_block_hash = diff.block_hash;
  }
  out.state = std::move(next);
  return out;
}

}  // namespace halvoren
