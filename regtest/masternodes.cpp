/*
 * Builds the regtest masternode list one block at a time. Control calls queue Change records in
 * pending_. build() files them under the block's height in changes_, applies them to a copy of the
 * snapshot below, adds the active quorum commitments, stores the result in states_ and returns the
 * two roots for the coinbase. special_txs() must run after build() for the same height, because it
 * reads changes_. Every key, address and collateral hash derives from a masternode's number, so
 * replay() can recompute a stored chain's history and check its roots, and diff(), diff_json() and
 * info() answer from the snapshots.
 */
#include "regtest/masternodes.h"

#include <algorithm>
#include <stdexcept>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/hash.h"
#include "core/foundations/script.h"
#include "core/p2p/p2p_enums.h"
#include "core/p2p/partial_merkle_tree.h"
#include "core/transactions/tx_payloads.h"
#include "platform/bls/bls12381.h"
#include "regtest/chain.h"
#include "regtest/tx_check.h"

namespace halvoren::regtest {

namespace {

// Turns a label into a 32-byte BLS secret key, using the label's double SHA-256 as key-generation
// input, so equal labels always give the same key; throws when key generation reports failure.
Bytes secret_key_of(const std::string &label) {
  const Bytes ikm = sha256d(std::string_view(label));
  Bytes sk(32);
  if (!bls12381_keygen(ikm.data(), ikm.size(), sk.data())) throw std::runtime_error("BLS key generation failed");
  return sk;
}

Bytes public_key_of(const Bytes &sk) {
  Bytes pk(48);
  if (!bls12381_public_key(sk.data(), pk.data())) throw std::runtime_error("BLS public key failed");
  return pk;
}

Bytes sign_hash(const Bytes &sk, const Bytes &msg32) {
  Bytes sig(96);
  if (!bls12381_sign(sk.data(), msg32.data(), sig.data())) throw std::runtime_error("BLS signing failed");
  return sig;
}

std::string default_ip(int number) { return "127.0.0." + std::to_string((number - 1) % 254 + 1); }
// Port is 20000 plus the number modulo 40000, so number 5 gives 20005.
uint16_t default_port(int number) { return static_cast<uint16_t>(20000 + number % 40000); }

Bytes voting_key_id(int number) { return hash_160(std::string_view("Zuno Halvoren regtest voting " + std::to_string(number))); }
Bytes owner_key_id(int number) { return hash_160(std::string_view("Zuno Halvoren regtest owner " + std::to_string(number))); }

// Each generation uses a different label, so a key change gives a new key while every older
// generation can still be recomputed.
Bytes operator_secret(int number, int generation) {
  return secret_key_of("Zuno Halvoren regtest operator " + std::to_string(number) + "/" + std::to_string(generation));
}

Bytes collateral_hash(int number) { return sha256d(std::string_view("Zuno Halvoren regtest collateral " + std::to_string(number))); }

struct QuorumKind {
  uint8_t type;
  int interval;
  int keep;
  uint64_t size;
};

// With the header's values 24 and 4, LLMQ_50_60 forms at multiples of 24 and keeps 4 quorums, and
// LLMQ_400_60 forms at multiples of 48 and keeps 2.
const std::vector<QuorumKind> &quorum_kinds() {
  static const std::vector<QuorumKind> kinds{
      {static_cast<uint8_t>(LLMQType::LLMQ_50_60), QUORUM_INTERVAL, KEEP_QUORUMS, 50},
      {static_cast<uint8_t>(LLMQType::LLMQ_400_60), 2 * QUORUM_INTERVAL, KEEP_QUORUMS / 2, 400},
  };
  return kinds;
}

// Returns the cached commitment for this type and quorum hash, or builds and caches one. A new
// commitment marks all members as signers and valid, and the quorum signs the double SHA-256 of
// the quorum hash. The returned reference stays valid, since std::map never moves its nodes on
// insert.
const QuorumSecret &quorum_of(std::map<QuorumKey, QuorumSecret> &cache, const QuorumKind &kind,
                              const Bytes &quorum_hash) {
  QuorumKey key{kind.type, quorum_hash};
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  QuorumSecret q;
  q.secret_key = secret_key_of("Zuno Halvoren regtest quorum " + std::to_string(kind.type) + " " + hash_encode(quorum_hash));
  ZunoQFCommitMsg &c = q.commit;
  c.version = 1;
  c.llmqType = kind.type;
  c.quorumHash = quorum_hash;
  c.signersSize = kind.size;
  c.signers = Bytes(bitfield_bytes(kind.size), 0xff);
  c.validMembersSize = kind.size;
  c.validMembers = Bytes(bitfield_bytes(kind.size), 0xff);
  // Only the bits that exist are set.
  if (kind.size % 8 != 0) {
    // For size 50, 50 % 8 = 2, so the last byte becomes 0x03 and bits 48 and 49 stay set; 400 is a
    // multiple of 8, so its bitfields stay all 0xff.
    const uint8_t last = static_cast<uint8_t>((1u << (kind.size % 8)) - 1);
    c.signers.back() = last;
    c.validMembers.back() = last;
  }
  c.quorumPublicKey = public_key_of(q.secret_key);
  c.quorumVvecHash = sha256d(c.quorumPublicKey);
  const Bytes commit_hash = sha256d(Bytes(c.quorumHash.begin(), c.quorumHash.end()));
  c.quorumSig = sign_hash(q.secret_key, commit_hash);
  c.sig = c.quorumSig;
  return cache.emplace(std::move(key), std::move(q)).first->second;
}

// confirmedHash is 32 zero bytes and every new entry starts valid, with the operator key of the
// given generation.
ZunoSMLEntry make_entry(const Bytes &protx_hash, int number, int generation, const std::string &ip, uint16_t port) {
  ZunoSMLEntry e;
  e.proRegTxHash = protx_hash;
  e.confirmedHash = Bytes(32, 0);
  e.ipAddress = serialize_ip(ip);
  e.port = port;
  e.pubKeyOperator = masternode_operator_key(number, generation);
  e.keyIDVoting = voting_key_id(number);
  e.isValid = 1;
  return e;
}

// Sets bits least significant first within each byte, so {true, false, true} packs to the single
// byte 0x05.
Bytes pack_bits(const std::vector<bool> &bits) {
  Bytes out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
  return out;
}

// Reads ids at rising positions until tx_id_at throws std::out_of_range, which marks the end of
// the block, and decodes each from display hex.
std::vector<Bytes> block_txids(const Chain &chain, int height) {
  std::vector<Bytes> txids;
  for (size_t pos = 0;; ++pos) {
    try {
      txids.push_back(hash_decode(chain.tx_id_at(height, pos)));
    } catch (const std::out_of_range &) {
      break;
    }
  }
  return txids;
}

// The shape of the node's own masternode transactions: the one input that spends
// nothing, one empty data output.
Transaction node_tx_shell(uint32_t locktime) {
  Transaction tx;
  tx.set_version(SPECIAL_TX_VERSION);
  tx.set_inputs({TxInput(node_funds_outpoint(), Bytes{})});
  tx.set_outputs({TxOutput(Bytes(1, static_cast<uint8_t>(opcodes::OP_RETURN)), 0)});
  tx.set_locktime(locktime);
  return tx;
}

// Takes the transaction type from the payload itself, so the type and payload always agree; the
// payload is moved into the transaction.
Transaction unfunded_special_tx(std::unique_ptr<ProTxBase> payload, uint32_t locktime) {
  Transaction tx = node_tx_shell(locktime);
  tx.set_tx_type(payload->tx_type());
  tx.set_extra_payload(ExtraPayload(std::move(payload)));
  return tx;
}

// What the payloads commit to as their transaction's inputs.
Bytes node_inputs_hash() { return compute_inputs_hash(node_tx_shell(0)); }

// The operator's BLS signature over the payload without its signature.
Bytes operator_signature(const ProTxBase &payload, int number, int generation) {
  // Signs with the secret of the given generation, so an update is signed by the operator key the
  // list holds when it is queued.
  return sign_hash(operator_secret(number, generation), sha256d(payload.serialize(false)));
}

Bytes p2pkh_script(const Bytes &key_id) { return bfh(address_to_script(hash160_to_p2pkh(key_id))); }

}  // namespace

// Everything here derives from `number` and the locktime is 0, so the txid can be recomputed at
// will. add() and take_up() both rely on this to get the registration hash. The operator key is
// generation 0, and the payout is a P2PKH script of the owner key id.
Transaction masternode_registration_tx(int number) {
  auto p = std::make_unique<ZunoProRegTx>();
  p->collateralOutpoint = TxOutPoint{collateral_hash(number), 0};
  p->ipAddress = default_ip(number);
  p->port = default_port(number);
  p->KeyIdOwner = owner_key_id(number);
  p->PubKeyOperator = masternode_operator_key(number, 0);
  p->KeyIdVoting = voting_key_id(number);
  p->scriptPayout = p2pkh_script(owner_key_id(number));
  p->inputsHash = node_inputs_hash();
  return unfunded_special_tx(std::move(p), 0);
}

Bytes masternode_operator_key(int number, int generation) { return public_key_of(operator_secret(number, generation)); }

// ---------------------------------------------------------------- changes

std::string MasternodeSet::add() {
  // Numbers are handed out from 1 upward. The registration hash is kept decoded in protx_hashes_
  // and in display form as the key of registered_.
  const int number = next_number_++;
  const std::string hash = *masternode_registration_tx(number).txid();
  protx_hashes_[number] = hash_decode(hash);
  registered_[hash] = Registered{number, 0};
  pending_.push_back(Change{ChangeKind::add, number, default_ip(number), default_port(number), 0});
  return hash;
}

int MasternodeSet::number_of(const std::string &protx_hash) const {
  auto it = registered_.find(protx_hash);
  if (it == registered_.end()) throw std::invalid_argument("no masternode " + protx_hash);
  return it->second.number;
}

void MasternodeSet::change_service(const std::string &protx_hash, const std::string &ip, uint16_t port) {
  (void)serialize_ip(ip);  // refuses bad text now rather than at the next block
  // Records the current generation, which is the key that will sign the ProUpServTx.
  pending_.push_back(Change{ChangeKind::service, number_of(protx_hash), ip, port, registered_.at(protx_hash).generation});
}

void MasternodeSet::change_operator_key(const std::string &protx_hash) {
  const int number = number_of(protx_hash);
  // The generation is raised at once, so a service change queued later for the same block is
  // signed with the new key.
  const int generation = ++registered_.at(protx_hash).generation;
  pending_.push_back(Change{ChangeKind::operator_key, number, {}, 0, generation});
}

void MasternodeSet::ban(const std::string &protx_hash) {
  pending_.push_back(Change{ChangeKind::ban, number_of(protx_hash), {}, 0, 0});
}

void MasternodeSet::remove(const std::string &protx_hash) {
  // Takes the current generation for the ProUpRevTx signature, then forgets the display hash so
  // later calls for it throw. protx_hashes_ keeps the number's hash, which special_tx still needs.
  pending_.push_back(Change{ChangeKind::remove, number_of(protx_hash), {}, 0, registered_.at(protx_hash).generation});
  registered_.erase(protx_hash);
}

// ---------------------------------------------------------------- blocks

std::optional<std::pair<Bytes, Bytes>> MasternodeSet::build(const Chain &chain, int height) {
  // Below CBTX_HEIGHT nothing is built, and pending changes stay queued for a later height.
  if (height < CBTX_HEIGHT) return std::nullopt;
  // A block rebuilt at a height already built replaces it and every later one.
  states_.erase(states_.lower_bound(height), states_.end());
  // changes_ may already hold this height's changes from an earlier build, so a rebuilt block
  // carries those again plus any newly queued ones.
  std::vector<Change> &changes = changes_[height];
  changes.insert(changes.end(), pending_.begin(), pending_.end());
  pending_.clear();

  // Because later snapshots were erased above, the starting point is never a snapshot that is
  // being replaced.
  MNListState next = state(height - 1);
  next.protx_height = height;
  next.llmq_height = height;
  next.protx_state = ZEP3_ENABLED;
  // Changes apply in queue order. An add overwrites any existing entry. Service, key and ban
  // changes for a masternode no longer in the list do nothing.
  for (const Change &c : changes) {
    const Bytes &key = protx_hash_of(c.number);
    auto it = next.protx_mns.find(key);
    switch (c.kind) {
      case ChangeKind::add: {
        ZunoSMLEntry e = make_entry(key, c.number, 0, c.ip, c.port);
        next.protx_mns.insert_or_assign(key, MNListEntry{e, e.hash()});
        break;
      }
      case ChangeKind::service:
        if (it == next.protx_mns.end()) break;
        it->second.entry.ipAddress = serialize_ip(c.ip);
        it->second.entry.port = c.port;
        // Setting isValid back to 1 is what lifts an earlier ban.
        it->second.entry.isValid = 1;
        // Each edit recomputes the stored entry hash, which diff() compares to find changed
        // entries.
        it->second.hash = it->second.entry.hash();
        break;
      case ChangeKind::operator_key:
        if (it == next.protx_mns.end()) break;
        it->second.entry.pubKeyOperator = masternode_operator_key(c.number, c.generation);
        it->second.hash = it->second.entry.hash();
        break;
      case ChangeKind::remove:
        if (it != next.protx_mns.end()) next.protx_mns.erase(it);
        break;
      case ChangeKind::ban:
        if (it == next.protx_mns.end()) break;
        it->second.entry.isValid = 0;
        it->second.hash = it->second.entry.hash();
        break;
    }
  }

  // Quorums formed on the blocks below: the last `keep` multiples of the interval.
  next.quorums.clear();
  for (const QuorumKind &kind : quorum_kinds()) {
    // At height 50 for LLMQ_50_60, newest = 49 / 24 * 24 = 48, then 24, then 0 ends the loop, so
    // the quorums of 48 and 24 are active. Taking height - 1 makes a quorum formed at block 48
    // appear first in block 49.
    const int newest = (height - 1) / kind.interval * kind.interval;
    for (int k = 0; k < kind.keep; ++k) {
      const int at = newest - k * kind.interval;
      // Block 0 never forms a quorum, and the loop stops early on a short chain.
      if (at <= 0) break;
      // The quorum hash is this chain's block hash, so after a reorganisation a different block
      // gives a new quorum and cache entry.
      const QuorumSecret &q = quorum_of(quorums_, kind, hash_decode(chain.block_hash(at)));
      next.quorums.insert_or_assign(QuorumKey{kind.type, q.commit.quorumHash}, MNListQuorum{q.commit, q.commit.hash()});
    }
  }
  // The roots are taken before the snapshot is moved into states_.
  auto roots = std::make_pair(next.list_merkle_root(), next.quorums_merkle_root());
  states_.insert_or_assign(height, std::move(next));
  return roots;
}

std::vector<Transaction> MasternodeSet::special_txs(int height) const {
  std::vector<Transaction> out;
  const auto it = changes_.find(height);
  if (it == changes_.end()) return out;
  for (const Change &c : it->second)
    if (c.kind != ChangeKind::ban) out.push_back(special_tx(c, height));
  return out;
}

Transaction MasternodeSet::special_tx(const Change &c, int height) const {
  // Updates carry their block's height as lock time, so that two equal updates of one
  // masternode are still two transactions.
  const uint32_t locktime = static_cast<uint32_t>(height);
  switch (c.kind) {
    case ChangeKind::add:
      // The registration keeps locktime 0, so its txid equals the hash add() recorded.
      return masternode_registration_tx(c.number);
    case ChangeKind::service: {
      auto p = std::make_unique<ZunoProUpServTx>();
      p->proTxHash = protx_hash_of(c.number);
      p->ipAddress = c.ip;
      p->port = c.port;
      p->inputsHash = node_inputs_hash();
      p->payloadSig = operator_signature(*p, c.number, c.generation);
      return unfunded_special_tx(std::move(p), locktime);
    }
    case ChangeKind::operator_key: {
      auto p = std::make_unique<ZunoProUpRegTx>();
      p->proTxHash = protx_hash_of(c.number);
      p->PubKeyOperator = masternode_operator_key(c.number, c.generation);
      p->KeyIdVoting = voting_key_id(c.number);
      p->scriptPayout = p2pkh_script(owner_key_id(c.number));
      p->inputsHash = node_inputs_hash();
      // This payload carries no payloadSig.
      return unfunded_special_tx(std::move(p), locktime);
    }
    case ChangeKind::ban:
      // special_txs() never passes a ban here; one passed directly ends at the logic_error below.
      break;
    case ChangeKind::remove: {
      auto p = std::make_unique<ZunoProUpRevTx>();
      p->proTxHash = protx_hash_of(c.number);
      p->inputsHash = node_inputs_hash();
      p->payloadSig = operator_signature(*p, c.number, c.generation);
      return unfunded_special_tx(std::move(p), locktime);
    }
  }
  throw std::logic_error("unknown masternode change");
}

void MasternodeSet::take_up(const Transaction &tx) {
  const ProTxBase *payload = tx.extra_payload().object();
  if (const auto *reg = dynamic_cast<const ZunoProRegTx *>(payload)) {
    const int number = next_number_;
    // Only the next number's collateral is accepted, so registrations must appear in number order.
    if (reg->collateralOutpoint.hash != collateral_hash(number))
      throw std::invalid_argument("registration " + *tx.txid() + " is not the next masternode's");
    // add() runs before the comparison, so a mismatch leaves the set changed; replay() then resets
    // it.
    if (add() != *tx.txid()) throw std::invalid_argument("registration " + *tx.txid() + " is not the test network's");
    return;
  }
  // Updates go through the same calls as the control interface, keyed by the display hex of
  // proTxHash; an unknown hash throws from number_of().
  if (const auto *p = dynamic_cast<const ZunoProUpServTx *>(payload))
    change_service(hash_encode(p->proTxHash), p->ipAddress, p->port);
  else if (const auto *p = dynamic_cast<const ZunoProUpRegTx *>(payload))
    change_operator_key(hash_encode(p->proTxHash));
  else if (const auto *p = dynamic_cast<const ZunoProUpRevTx *>(payload))
    remove(hash_encode(p->proTxHash));
  else
    throw std::invalid_argument("transaction " + *tx.txid() + " changes no masternode");
}

// For each height from CBTX_HEIGHT, takes up the masternode transactions right after the coinbase,
// builds that height and requires the coinbase's CbTx roots to match. Any std::invalid_argument
// aborts the walk. Such a failure, or a chain without masternode transactions, resets the whole
// set to empty.
bool MasternodeSet::replay(const Chain &chain) {
  bool found = false;
  try {
    for (int h = CBTX_HEIGHT; h <= chain.height(); ++h) {
      // The node's own transactions follow the coinbase, before any payment.
      for (size_t pos = 1;; ++pos) {
        std::string id;
        try {
          id = chain.tx_id_at(h, pos);
        } catch (const std::out_of_range &) {
          break;
        }
        const Transaction &tx = *chain.find_tx(id)->tx->tx;
        // The first transaction not of the node's masternode shape ends the scan of this block.
        if (!is_node_masternode_tx(tx)) break;
        take_up(tx);
        found = true;
      }
      const std::optional<std::pair<Bytes, Bytes>> roots = build(chain, h);
      const Transaction &coinbase = *chain.find_tx(chain.tx_id_at(h, 0))->tx->tx;
      const ZunoCbTx *payload = coinbase.extra_payload().as<ZunoCbTx>();
      if (!roots || !payload || payload->merkleRootMNList != roots->first || payload->merkleRootQuorums != roots->second)
        throw std::invalid_argument("block " + std::to_string(h) + " does not commit to the replayed list");
    }
  } catch (const std::invalid_argument &) {
    found = false;
  }
  if (!found) *this = MasternodeSet{};
  return found;
}

const MNListState &MasternodeSet::state(int height) const {
  static const MNListState empty;
  // upper_bound finds the first snapshot above `height`, and its predecessor is the latest at or
  // below it. With snapshots at 2 and 5, heights 3 and 4 give the one at 2, and height 1 gives the
  // static empty state.
  auto it = states_.upper_bound(height);
  if (it == states_.begin()) return empty;
  return std::prev(it)->second;
}

std::optional<QuorumSecret> MasternodeSet::quorum_secret(const QuorumKey &key, int height) const {
  // A quorum must be active in the snapshot at `height` and present in the cache; the secret is
  // returned by value.
  if (!state(height).quorums.count(key)) return std::nullopt;
  auto it = quorums_.find(key);
  if (it == quorums_.end()) return std::nullopt;
  return it->second;
}

std::optional<QuorumSecret> MasternodeSet::signing_quorum(uint8_t llmq_type, const Bytes &request_id, int height,
                                                          bool wrong) const {
  const MNListState &s = state(height);
  const std::optional<ZunoQFCommitMsg> responsible = s.calc_responsible_quorum(llmq_type, request_id);
  if (!responsible) return std::nullopt;
  QuorumKey key{llmq_type, responsible->quorumHash};
  // Takes the first other active quorum of the same type in map order; with only one of that type
  // active there is none.
  if (wrong) {
    bool found = false;
    for (const auto &[k, q] : s.quorums) {
      if (k.first == llmq_type && k != key) {
        key = k;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return quorum_secret(key, height);
}

// ---------------------------------------------------------------- answers

ZunoMNListDiffMsg MasternodeSet::diff(const Chain &chain, int base, int height, DiffFault fault) const {
  // Negative bases, reversed ranges and heights above the tip throw std::out_of_range.
  if (base < 0 || base > height || height > chain.height())
    throw std::out_of_range("no diff from " + std::to_string(base) + " to " + std::to_string(height));
  const MNListState &from = state(base);
  const MNListState &to = state(height);
  ZunoMNListDiffMsg msg;
  msg.baseBlockHash = hash_decode(chain.block_hash(base));
  msg.blockHash = hash_decode(chain.block_hash(height));

  // Only the coinbase at position 0 is matched, so the partial tree proves the coinbase alone.
  // wrong_branch appends an extra id before the tree is built, so its root differs from the
  // block's.
  std::vector<Bytes> txids = block_txids(chain, height);
  if (fault == DiffFault::wrong_branch) txids.push_back(sha256d(std::string_view("not in the block")));
  std::vector<bool> match(txids.size(), false);
  match[0] = true;
  const PartialMerkleTree tree = PartialMerkleTree::build(txids, match);
  msg.totalTransactions = tree.total();
  msg.merkleHashes = tree.hashes();
  msg.merkleFlags = pack_bits(tree.bits());

  const std::optional<FoundTx> cb = chain.find_tx(chain.tx_id_at(height, 0));
  if (!cb) throw std::logic_error("coinbase missing from the chain");
  // The coinbase's raw bytes go through hex into a new Transaction that is then deserialized,
  // giving the message its own parsed copy.
  const std::string cb_hex = bh2u(cb->tx->raw);
  msg.cbTx = Transaction(std::string_view(cb_hex));
  msg.cbTx.deserialize();

  // deletedMNs lists keys missing from the target. mnList lists entries that are new or whose
  // stored hash changed, so a ban or service change resends the whole entry.
  for (const auto &[key, entry] : from.protx_mns)
    if (!to.protx_mns.count(key)) msg.deletedMNs.push_back(key);
  for (const auto &[key, entry] : to.protx_mns) {
    auto it = from.protx_mns.find(key);
    if (it == from.protx_mns.end() || it->second.hash != entry.hash) msg.mnList.push_back(entry.entry);
  }
  if (fault == DiffFault::wrong_list_root)
    msg.mnList.push_back(make_entry(sha256d(std::string_view("never registered")), 999999, 0, "127.0.0.254", 1));

  // Quorums are compared by key only, since a cached commitment never changes.
  for (const auto &[key, q] : from.quorums)
    if (!to.quorums.count(key)) msg.deletedQuorums.push_back(DeletedQuorum{key.first, key.second});
  for (const auto &[key, q] : to.quorums)
    if (!from.quorums.count(key)) msg.newQuorums.push_back(q.commit);
  return msg;
}

json::Value MasternodeSet::diff_json(const ZunoMNListDiffMsg &diff, int, int) {
  json::Array deleted;
  for (const Bytes &h : diff.deletedMNs) deleted.push_back(hash_encode(h));
  json::Array list;
  for (const ZunoSMLEntry &e : diff.mnList) list.push_back(e.to_record());
  // The partial tree is rebuilt from the message fields so it can be serialized as one hex string;
  // the quorum fields are not part of this answer.
  const PartialMerkleTree tree(diff.totalTransactions, diff.merkleHashes, diff.merkleFlags);
  return json::Object{{"baseBlockHash", hash_encode(diff.baseBlockHash)},
                      {"blockHash", hash_encode(diff.blockHash)},
                      {"cbTxMerkleTree", bh2u(tree.serialize())},
                      {"cbTx", bh2u(diff.cbTx.serialize_to_network_bytes())},
                      {"deletedMNs", std::move(deleted)},
                      {"mnList", std::move(list)}};
}

std::optional<json::Value> MasternodeSet::info(const std::string &protx_hash, int height) const {
  // Returns nothing for text that is not a 256-bit hash, or for a masternode not in the list at
  // `height`.
  if (!is_hash256_str(protx_hash)) return std::nullopt;
  const MNListState &s = state(height);
  const ZunoSMLEntry *e = s.find(hash_decode(protx_hash));
  if (!e) return std::nullopt;
  int number = 0;
  // The number is found by a linear search of protx_hashes_.
  for (const auto &[n, hash] : protx_hashes_)
    if (hash == e->proRegTxHash) number = n;
  int registered = 0;
  // registeredHeight is the lowest snapshot at or below `height` that holds the entry, since
  // states_ iterates in height order.
  for (const auto &[h, st] : states_) {
    if (h > height) break;
    if (st.find(e->proRegTxHash)) {
      registered = h;
      break;
    }
  }
  json::Object state{{"registeredHeight", static_cast<int64_t>(registered)},
                     {"service", e->service()},
                     {"pubKeyOperator", bh2u(e->pubKeyOperator)},
                     {"votingAddress", hash160_to_p2pkh(e->keyIDVoting)},
                     {"payoutAddress", hash160_to_p2pkh(e->keyIDVoting)},
                     {"keyIDVoting", bh2u(e->keyIDVoting)}};
  return json::Value(json::Object{{"proTxHash", protx_hash},
                                  {"collateralHash", hash_encode(collateral_hash(number))},
                                  {"collateralIndex", int64_t{0}},
                                  {"operatorReward", int64_t{0}},
                                  {"state", std::move(state)}});
}

}  // namespace halvoren::regtest
