/*
 * Keeps an in-memory regtest chain: blocks from a fixed genesis, a map of unspent coins, indexes
 * by txid and by scripthash, and a mempool with its own coin, spend and script maps. Blocks come
 * from mine, which builds a header over the mempool, searches for a nonce and connects it
 * unchecked, or from load, which replays a saved file through connect with every check on.
 * disconnect_tip undoes a block from the spent coins it recorded, and reorganize joins it with
 * rebuild_mempool and mine. Mutating calls can report touched scripthashes, a tip change and
 * accepted transactions through a ChainChanges, and the query methods answer for confirmed and
 * pending transactions from the same maps.
 */
#include "regtest/chain.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "core/foundations/address.h"
#include "core/foundations/atomic_file.h"
#include "core/foundations/hash.h"
#include "core/foundations/script.h"
#include "core/network/history_status.h"
#include "core/network/target.h"
#include "core/transactions/bcdatastream.h"
#include "core/transactions/tx_payloads.h"
#include "regtest/tx_check.h"

namespace halvoren::regtest {

namespace {

// Written at the start of every saved file; load refuses a file whose first kMagicSize bytes
// differ.
constexpr char kFileMagic[] = "HZRTCHN1";
// Only the eight characters are written and compared, never the string's terminating NUL.
constexpr size_t kMagicSize = 8;
// A chain file of ours stays far below this; anything larger is not one.
constexpr size_t kMaxChainFile = size_t{4} << 30;
// The smallest serialized transaction: version, one input, one output, lock time.
constexpr size_t kMinTxSize = 60;

// Hex of one raw block header, the first entry of every chain; regtest_genesis_header copies its
// bytes into a RawHeader.
const char kRegtestGenesisHex[] =
    "010000000000000000000000000000000000000000000000000000000000000000000000c762a6567f3cc092f0684bb62b7e00a84890b990f07cc7"
    "1a6bb58d64b98e02e0b9968054ffff7f20ffba1000";

// Default clock when the constructor gets an empty function: whole seconds since the epoch.
int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads four bytes little-endian, as header fields are stored; build_block uses it on the previous
// header's timestamp.
uint32_t read_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string display_hex(const Hash256 &h) { return to_display_hex(h); }

std::string scripthash_of_script(const Bytes &script) { return script_to_scripthash(bh2u(script)); }

// The target as 32 little-endian bytes, like an X11 digest in internal order. The
// compact form is read plainly: the wallet's own conversion refuses regtest's exponent
// of 0x20, whose headers it does not check against a target.
const std::array<uint8_t, 32> &block_target() {
  // Computed once on first use and shared by every later call.
  static const std::array<uint8_t, 32> target = [] {
    // Mantissa shifted left by 8*(exponent-3) bits; with an exponent of 0x20 that is 8*29 = 232
    // bits, so the three mantissa bytes land in le[29..31].
    const uint256 t = uint256(REGTEST_BITS & 0xffffff) << (8 * ((REGTEST_BITS >> 24) - 3));
    std::array<uint8_t, 32> le{};
    // Least significant byte first, so le[31] is the top byte, matching the order of
    // pow_hash_raw's digest.
    for (size_t i = 0; i < le.size(); ++i) le[i] = static_cast<uint8_t>((t >> (8 * i)) & 0xff);
    return le;
  }();
  return target;
}

// Whether an X11 digest, read as a number, is at most the target.
bool meets_target(const std::array<uint8_t, 32> &pow) {
  // Both arrays are little-endian, so the comparison runs from index 31 down to 0.
  const auto &target = block_target();
  // The first differing byte decides; e.g. pow[31] = 0x00 against target[31] = 0x7f passes at
  // once, and an exact match falls through to true.
  for (size_t i = pow.size(); i-- > 0;)
    if (pow[i] != target[i]) return pow[i] < target[i];
  return true;
}

}  // namespace

// A fresh copy per call; Chain's constructor hashes it as block 0.
RawHeader regtest_genesis_header() {
  const Bytes b = bfh(kRegtestGenesisHex);
  RawHeader raw{};
  std::copy(b.begin(), b.end(), raw.begin());
  return raw;
}

// Decodes the raw bytes (throwing on bad input, which accept turns into a decode error) and keeps
// the raw bytes, the parsed transaction, and the id in both display hex and internal order.
ChainTxPtr make_chain_tx(Bytes raw) {
  auto tx = std::make_shared<Transaction>(raw);
  tx->deserialize();
  auto out = std::make_shared<ChainTx>();
  out->txid_hex = *tx->txid();
  out->txid = from_display_hex(out->txid_hex);
  out->raw = std::move(raw);
  out->tx = std::move(tx);
  return out;
}

// Union of two reports: the tip flag is ORed, scripthashes are unioned, accepted transactions are
// appended in order.
void ChainChanges::merge(const ChainChanges &other) {
  tip_changed = tip_changed || other.tip_changed;
  scripthashes.insert(other.scripthashes.begin(), other.scripthashes.end());
  accepted.insert(accepted.end(), other.accepted.begin(), other.accepted.end());
}

// 36-byte key: the 32-byte id in internal order followed by the output index little-endian, e.g.
// index 1 adds bytes 01 00 00 00; the same key names a coin in utxo_, mempool_coins_ and
// spent_by_mempool_.
std::string outpoint_key(const Hash256 &txid, uint32_t index) {
  std::string key(reinterpret_cast<const char *>(txid.data()), txid.size());
  for (int i = 0; i < 4; ++i) key.push_back(static_cast<char>((index >> (8 * i)) & 0xff));
  return key;
}

std::string outpoint_key(const TxOutpoint &outpoint) {
  // TxOutpoint keeps the id in display order.
  Hash256 internal{};
  // Reversing display order into internal order lets keys from inputs match keys built from
  // ChainTx::txid.
  if (outpoint.txid.size() == internal.size()) std::reverse_copy(outpoint.txid.begin(), outpoint.txid.end(), internal.begin());
  return outpoint_key(internal, outpoint.out_idx);
}

// Starts at height 0 with genesis alone; headers_ holds every header back to back so headers_bytes
// can hand out a slice without copying.
Chain::Chain(std::function<int64_t()> clock) : clock_(clock ? std::move(clock) : system_seconds) {
  Block genesis;
  genesis.header = regtest_genesis_header();
  genesis.hash = hash_raw_header_bytes(genesis.header.data());
  headers_.assign(reinterpret_cast<const char *>(genesis.header.data()), genesis.header.size());
  blocks_.push_back(std::move(genesis));
}

// Throws out_of_range for any height outside 0..height(); block_hash, merkle_proof_at and tx_id_at
// call it for that check alone.
const RawHeader &Chain::header(int h) const {
  if (h < 0 || h > height()) throw std::out_of_range("no block at height " + std::to_string(h));
  return blocks_[static_cast<size_t>(h)].header;
}

std::string Chain::block_hash(int h) const {
  header(h);
  return blocks_[static_cast<size_t>(h)].hash;
}

std::string_view Chain::headers_bytes(int first, int count) const {
  // Range is [first, first+count) and must end at or before the tip; e.g. first 2, count 3 needs
  // height at least 4 and returns bytes 160 to 399 when headers are 80 bytes.
  if (first < 0 || count < 0 || first + count > height() + 1) throw std::out_of_range("headers out of range");
  return std::string_view(headers_).substr(static_cast<size_t>(first) * HEADER_SIZE,
                                           static_cast<size_t>(count) * HEADER_SIZE);
}

// ---------------------------------------------------------------- building blocks

ChainTxPtr Chain::node_tx(const Transaction &tx) {
  // Serializes a Transaction built in memory and wraps it like make_chain_tx does, so coinbases
  // and hook transactions sit in blocks like decoded ones.
  auto out = std::make_shared<ChainTx>();
  out->raw = tx.serialize_to_network_bytes();
  out->txid_hex = *tx.txid();
  out->txid = from_display_hex(out->txid_hex);
  out->tx = std::make_shared<const Transaction>(tx);
  return out;
}

// Coinbase for height h paying value to script; every coinbase made while extra_nonce_ holds the
// same value for the same height gets the same id, so callers change extra_nonce_ between blocks.
ChainTxPtr Chain::make_coinbase(int h, const Bytes &script, int64_t value) const {
  // Height first (as blocks from version 2 on require), then a counter so that no two
  // coinbases of diverging branches share an id.
  Bytes sig = add_number_to_script(h);
  // Eight little-endian bytes of extra_nonce_, pushed after the height.
  Bytes extra(8);
  const uint64_t nonce = extra_nonce_;
  for (int i = 0; i < 8; ++i) extra[static_cast<size_t>(i)] = static_cast<uint8_t>(nonce >> (8 * i));
  append(sig, push_script_bytes(extra));

  Transaction tx;
  const NetworkParams &regtest = BitcoinRegtest();
  std::optional<std::pair<Bytes, Bytes>> roots;
  // The coinbase_roots_ hook, when set, decides at every height, and returning no roots gives a
  // plain coinbase; without it a special coinbase with zero roots starts at the activation height.
  if (coinbase_roots_)
    roots = coinbase_roots_(*this, h);
  else if (h >= regtest.ZEP3_ACTIVATION_HEIGHT)
    roots.emplace(Bytes(32, 0), Bytes(32, 0));
  if (roots) {
    // From the deterministic masternode era on, a coinbase carries its height in a payload.
    auto cb = std::make_unique<ZunoCbTx>();
    cb->version = 2;
    cb->height = static_cast<uint32_t>(h);
    cb->merkleRootMNList = roots->first;
    cb->merkleRootQuorums = roots->second;
    tx.set_version(SPECIAL_TX_VERSION);
    tx.set_tx_type(SPEC_CB_TX);
    tx.set_extra_payload(ExtraPayload(std::unique_ptr<ProTxBase>(std::move(cb))));
  } else {
    tx.set_version(DEFAULT_TX_VERSION);
  }
  // The null outpoint with index 0xffffffff, which is_coinbase_input recognises when connect
  // checks a block.
  tx.set_inputs({TxInput(TxOutpoint(Bytes(32, 0), 0xffffffff), sig, 0xffffffff)});
  tx.set_outputs({TxOutput(script, value)});
  tx.set_locktime(0);
  return node_tx(tx);
}

// Assembles the next block without connecting it: coinbase, then special_txs_ transactions, then
// txs in the given order; every id in txs must be in mempool_, as mempool_.at throws otherwise.
Chain::Block Chain::build_block(const std::vector<ChainTxPtr> &txs, const Bytes &coinbase_script) const {
  const int h = height() + 1;
  int64_t fees = 0;
  // Fees come from the mempool entries, so the coinbase claims exactly subsidy plus fees.
  for (const auto &t : txs) fees += mempool_.at(t->txid_hex).fee;
  Block b;
  b.txs.reserve(txs.size() + 1);
  b.txs.push_back(make_coinbase(h, coinbase_script, BLOCK_SUBSIDY + fees));
  if (special_txs_)
    for (const Transaction &tx : special_txs_(*this, h)) b.txs.push_back(node_tx(tx));
  // txs follow the hook transactions, so a mempool transaction never precedes the coinbase.
  b.txs.insert(b.txs.end(), txs.begin(), txs.end());
  for (const auto &t : b.txs) b.leaves.push_back(t->txid);

  // prev is the current tip; the new header links to it by hash.
  const RawHeader &prev = blocks_.back().header;
  BlockHeader hdr;
  hdr.version = 0x20000000;
  hdr.prev_block_hash = blocks_.back().hash;
  hdr.merkle_root = display_hex(merkle_root(b.leaves));
  // Timestamp is the later of the clock and the previous timestamp plus one, read from bytes
  // 68..71 of the raw header, so times strictly rise even with a frozen clock.
  hdr.timestamp = static_cast<uint32_t>(std::max<int64_t>(int64_t{read_le32(prev.data() + 68)} + 1, clock_()));
  hdr.bits = REGTEST_BITS;
  hdr.nonce = 0;
  hdr.block_height = h;
  b.header = serialize_header_raw(hdr);
  // The nonce is the header's last four bytes (little-endian).
  for (uint32_t nonce = 0;; ++nonce) {
    // Only the nonce bytes change between tries; the rest of the serialized header stays fixed.
    for (int i = 0; i < 4; ++i) b.header[static_cast<size_t>(76 + i)] = static_cast<uint8_t>(nonce >> (8 * i));
    const std::array<uint8_t, 32> pow = pow_hash_raw(b.header.data());
    // The first nonce whose digest meets the target wins, and that digest in display order becomes
    // the block hash.
    if (meets_target(pow)) {
      b.hash = to_display_hex(pow);
      return b;
    }
  }
}

// Mines count blocks paying coinbase_script, each connected unchecked; count 0 returns an empty
// list, and with empty set each block holds only the coinbase and any hook transactions, leaving
// the mempool as it is.
std::vector<std::string> Chain::mine(int count, const Bytes &coinbase_script, bool empty, ChainChanges *changes) {
  if (count < 0) throw std::invalid_argument("cannot mine a negative number of blocks");
  std::vector<std::string> hashes;
  for (int i = 0; i < count; ++i) {
    // The whole mempool goes into each block, so after the first block connect usually empties it
    // and later blocks take nothing.
    std::vector<ChainTxPtr> txs;
    if (!empty) {
      // Acceptance order puts every parent before its children.
      std::vector<const MempoolEntry *> entries;
      for (const auto &[id, e] : mempool_) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(), [](auto *a, auto *b) { return a->sequence < b->sequence; });
      for (const MempoolEntry *e : entries) txs.push_back(e->tx);
    }
    // Raised before each block so successive coinbases differ in their script.
    ++extra_nonce_;
    Block b = build_block(txs, coinbase_script);
    hashes.push_back(b.hash);
    // Unchecked: build_block already produced a valid block and set its hash, so connect skips
    // recomputing both.
    connect(std::move(b), false, changes);
  }
  return hashes;
}

// ---------------------------------------------------------------- connecting

const Coin *Chain::chain_coin(const std::string &key) const {
  // Confirmed coins only; mempool outputs live in mempool_coins_.
  auto it = utxo_.find(key);
  return it == utxo_.end() ? nullptr : &it->second;
}

// Every scripthash a transaction touches: the scripts of the coins it spends and of its outputs,
// each once.
std::set<std::string> Chain::scripthashes_of(const Transaction &tx, const std::vector<Coin> &spent) const {
  std::set<std::string> out;
  for (const Coin &c : spent) out.insert(scripthash_of_script(c.script));
  for (size_t i = 0; i < tx.num_outputs(); ++i) out.insert(scripthash_of_script(tx.txout(i).scriptpubkey));
  return out;
}

// Appends block at height()+1. With check, the header must link to the tip, carry REGTEST_BITS and
// meet the target, the first transaction must be the only coinbase, the merkle root must match,
// inputs must exist and be mature, and the coinbase may pay at most subsidy plus fees; failures
// throw ChainFileError.
void Chain::connect(Block block, bool check, ChainChanges *changes) {
  const int h = height() + 1;
  if (check) {
    BlockHeader hdr = deserialize_header(block.header.data(), HEADER_SIZE, h);
    if (hdr.prev_block_hash != blocks_.back().hash) throw ChainFileError("block " + std::to_string(h) + " does not link");
    const std::array<uint8_t, 32> pow = pow_hash_raw(block.header.data());
    if (hdr.bits != REGTEST_BITS || !meets_target(pow))
      throw ChainFileError("block " + std::to_string(h) + " lacks proof of work");
    block.hash = to_display_hex(pow);
    // txin(0) is read before check_transaction_structure runs on the coinbase, so a first
    // transaction without inputs is not caught by that check.
    if (block.txs.empty() || !block.txs[0]->tx->txin(0).is_coinbase_input())
      throw ChainFileError("block " + std::to_string(h) + " has no coinbase");
    block.leaves.clear();
    for (const auto &t : block.txs) block.leaves.push_back(t->txid);
    if (display_hex(merkle_root(block.leaves)) != hdr.merkle_root)
      throw ChainFileError("block " + std::to_string(h) + " does not commit to its transactions");
  }
  // Unchecked blocks without a hash get it from the raw header here.
  if (block.hash.empty()) block.hash = hash_raw_header_bytes(block.header.data());

  std::set<std::string> touched;
  std::set<std::string> in_block;
  bool conflicts_with_mempool = false;
  int64_t fees = 0;
  // Transactions are applied in block order, so a later transaction may spend outputs an earlier
  // one in the same block just added to utxo_.
  for (uint32_t pos = 0; pos < block.txs.size(); ++pos) {
    const ChainTx &ct = *block.txs[pos];
    const Transaction &tx = *ct.tx;
    if (check) {
      try {
        check_transaction_structure(tx, pos == 0);
      } catch (const TxRejected &e) {
        throw ChainFileError("block " + std::to_string(h) + " transaction " + ct.txid_hex + ": " + e.what());
      }
      if (pos > 0 && tx.txin(0).is_coinbase_input())
        throw ChainFileError("block " + std::to_string(h) + " has a second coinbase");
      if (tx_index_.count(ct.txid_hex)) throw ChainFileError("transaction " + ct.txid_hex + " is in the chain twice");
    }
    in_block.insert(ct.txid_hex);
    std::vector<Coin> spent;
    int64_t in_value = 0;
    // The coinbase and transactions for which is_node_masternode_tx holds remove no coins and
    // record no undo entries.
    if (pos > 0 && !is_node_masternode_tx(tx)) {
      for (size_t i = 0; i < tx.num_inputs(); ++i) {
        const std::string key = outpoint_key(tx.txin(i).prevout);
        auto it = utxo_.find(key);
        if (it == utxo_.end()) throw ChainFileError("transaction " + ct.txid_hex + " spends a missing coin");
        // A coinbase coin made at height c can be spent only from height c + COINBASE_MATURITY on.
        if (check && it->second.coinbase && h - it->second.height < COINBASE_MATURITY)
          throw ChainFileError("transaction " + ct.txid_hex + " spends an immature coinbase");
        // The coin is promised to some mempool transaction other than this one, so the mempool
        // must be rebuilt below.
        if (spent_by_mempool_.count(key) && !mempool_.count(ct.txid_hex)) conflicts_with_mempool = true;
        in_value += it->second.value;
        spent.push_back(it->second);
        // Undo entries keep spend order and the removed coin itself; disconnect_tip restores them.
        block.undo.emplace_back(key, std::move(it->second));
        utxo_.erase(it);
      }
    }
    int64_t out_value = 0;
    for (uint32_t i = 0; i < tx.num_outputs(); ++i) {
      const TxOutput &o = tx.txout(i);
      out_value += o.value;
      // Coins remember their height and whether they came from a coinbase, for the maturity check
      // above.
      utxo_[outpoint_key(ct.txid, i)] = Coin{o.scriptpubkey, o.value, h, pos == 0};
    }
    // Fees are summed only when checking; the coinbase limit below needs them.
    if (check && pos > 0) {
      if (in_value < out_value) throw ChainFileError("transaction " + ct.txid_hex + " spends more than it has");
      fees += in_value - out_value;
    }
    tx_index_[ct.txid_hex] = TxPlace{h, pos};
    // script_index_ grows in height and position order, which disconnect_tip relies on when it
    // trims from the back.
    for (const std::string &sh : scripthashes_of(tx, spent)) {
      script_index_[sh].push_back(TxPlace{h, pos});
      touched.insert(sh);
    }
  }
  if (check) {
    const Transaction &cb = *block.txs[0]->tx;
    int64_t paid = 0;
    for (size_t i = 0; i < cb.num_outputs(); ++i) paid += cb.txout(i).value;
    if (paid > BLOCK_SUBSIDY + fees) throw ChainFileError("block " + std::to_string(h) + " pays too much");
  }

  // The header joins headers_ only after every transaction has passed.
  headers_.append(reinterpret_cast<const char *>(block.header.data()), block.header.size());
  blocks_.push_back(std::move(block));

  ChainChanges local;
  local.tip_changed = true;
  local.scripthashes = std::move(touched);
  if (!mempool_.empty()) {
    // More mempool entries than block transactions means some cannot have been mined, and the loop
    // below short-circuits.
    bool all_mined = mempool_.size() <= in_block.size();
    for (const auto &[id, e] : mempool_) all_mined = all_mined && in_block.count(id);
    // Every pending transaction was mined: all mempool maps are cleared at once, and their
    // scripthashes are reported as changed.
    if (all_mined) {
      for (const auto &[id, e] : mempool_) local.scripthashes.insert(e.scripthashes.begin(), e.scripthashes.end());
      mempool_.clear();
      mempool_coins_.clear();
      spent_by_mempool_.clear();
      mempool_by_script_.clear();
    } else {
      // Only when the block mined or conflicted with some entry is the mempool replayed; survivors
      // are re-checked in acceptance order and ones spending coins now gone are dropped.
      bool touched_mempool = conflicts_with_mempool;
      for (const std::string &id : in_block) touched_mempool = touched_mempool || mempool_.count(id);
      if (touched_mempool) {
        std::vector<const MempoolEntry *> rest;
        for (const auto &[id, e] : mempool_)
          if (!in_block.count(id)) rest.push_back(&e);
        std::sort(rest.begin(), rest.end(), [](auto *a, auto *b) { return a->sequence < b->sequence; });
        std::vector<ChainTxPtr> txs;
        for (const MempoolEntry *e : rest) txs.push_back(e->tx);
        rebuild_mempool(txs, &local);
      }
    }
  }
  // Reported changes are merged, so one ChainChanges can gather several calls.
  if (changes) changes->merge(local);
}

// Removes the tip and returns its non-coinbase transactions in block order; the mempool is not
// touched, reorganize rebuilds it afterwards.
std::vector<ChainTxPtr> Chain::disconnect_tip(ChainChanges *changes) {
  // Height 0 cannot be removed, so blocks_ is never empty.
  if (height() == 0) throw std::logic_error("the genesis block stays");
  Block block = std::move(blocks_.back());
  blocks_.pop_back();
  headers_.resize(headers_.size() - HEADER_SIZE);
  // h is the height of the block just removed.
  const int h = height() + 1;

  // The spent coins come back first; then every coin the block made goes, including
  // those a later transaction of the same block spent (they are among the spent ones).
  std::set<std::string> touched;
  // Restored first, so the erase loop below also removes coins that were both made and spent
  // inside this block.
  for (auto &[key, coin] : block.undo) {
    touched.insert(scripthash_of_script(coin.script));
    utxo_[key] = std::move(coin);
  }
  // Every output of every transaction goes, the coinbase's included.
  for (const ChainTxPtr &t : block.txs) {
    const ChainTx &ct = *t;
    for (uint32_t i = 0; i < ct.tx->num_outputs(); ++i) {
      utxo_.erase(outpoint_key(ct.txid, i));
      touched.insert(scripthash_of_script(ct.tx->txout(i).scriptpubkey));
    }
    tx_index_.erase(ct.txid_hex);
  }
  for (const std::string &sh : touched) {
    auto it = script_index_.find(sh);
    if (it == script_index_.end()) continue;
    // Entries for height h are the last ones in each list, so popping from the back removes
    // exactly this block's places; an emptied list is erased.
    auto &places = it->second;
    while (!places.empty() && places.back().height == h) places.pop_back();
    if (places.empty()) script_index_.erase(it);
  }
  if (changes) {
    changes->tip_changed = true;
    changes->scripthashes.insert(touched.begin(), touched.end());
  }
  // Position 0 is the coinbase, which cannot return to a mempool.
  std::vector<ChainTxPtr> txs(block.txs.begin() + 1, block.txs.end());
  return txs;
}

// ---------------------------------------------------------------- mempool

CoinLookup Chain::lookup(const TxOutpoint &outpoint) const {
  // A confirmed coin is found first, then a mempool output with the same key.
  const std::string key = outpoint_key(outpoint);
  const Coin *coin = chain_coin(key);
  if (!coin) {
    auto it = mempool_coins_.find(key);
    if (it != mempool_coins_.end()) coin = &it->second;
  }
  if (!coin) return {CoinState::missing, nullptr};
  // Found coins report whether a mempool transaction already spends them.
  return {spent_by_mempool_.count(key) ? CoinState::spent_in_mempool : CoinState::unspent, coin};
}

// Decodes and checks a raw transaction for the mempool and returns its id; a transaction already
// pending is answered with its id and reports no changes.
std::string Chain::accept(const Bytes &raw, ChainChanges *changes) {
  ChainTxPtr tx;
  try {
    tx = make_chain_tx(raw);
  } catch (const std::exception &) {
    // Any decoding exception becomes the node's decode error.
    throw TxRejected(RPC_DESERIALIZATION_ERROR, "TX decode failed");
  }
  // A node relays a transaction it already holds again and answers with its id.
  if (mempool_.count(tx->txid_hex)) return tx->txid_hex;
  // A confirmed transaction is refused rather than added again.
  if (tx_index_.count(tx->txid_hex)) throw TxRejected(RPC_TRANSACTION_ALREADY_IN_CHAIN, "transaction already in block chain");
  // Checked addition; a TxRejected from it reaches the caller, and accepted is reported only after
  // success.
  add_to_mempool(tx, changes, true);
  if (changes) changes->accepted.push_back(tx);
  return tx->txid_hex;
}

// Adds ct to the mempool; with check, check_for_mempool decides and supplies fee and spent
// outpoints, without it every input counts as spent.
void Chain::add_to_mempool(const ChainTxPtr &ct, ChainChanges *changes, bool check) {
  MempoolAcceptance acc;
  if (check) {
    acc = check_for_mempool(*ct->tx, *this, height() + 1, MIN_RELAY_FEE);
  } else {
    for (size_t i = 0; i < ct->tx->num_inputs(); ++i) acc.spends.push_back(ct->tx->txin(i).prevout);
  }
  MempoolEntry e;
  e.tx = ct;
  e.fee = acc.fee;
  e.size = static_cast<int64_t>(ct->raw.size());
  // The counter only grows, even across rebuilds, so sorting by sequence gives insertion order;
  // callers that re-add transactions pass them parents first.
  e.sequence = next_sequence_++;
  std::vector<Coin> spent;
  // Each input is looked up before it is marked spent, so its coin's script is still found for
  // scripthash reporting.
  for (const TxOutpoint &p : acc.spends) {
    const std::string key = outpoint_key(p);
    CoinLookup l = lookup(p);
    if (l.coin) spent.push_back(*l.coin);
    // Records which mempool transaction spends each coin; lookup and unspent use it to hide that
    // coin.
    spent_by_mempool_[key] = ct->txid_hex;
    e.spends.push_back(key);
  }
  for (uint32_t i = 0; i < ct->tx->num_outputs(); ++i) {
    const TxOutput &o = ct->tx->txout(i);
    // Mempool outputs carry height 0 and are never coinbase.
    mempool_coins_[outpoint_key(ct->txid, i)] = Coin{o.scriptpubkey, o.value, 0, false};
  }
  // The entry keeps its scripthashes so clearing or rebuilding can report them later.
  e.scripthashes = scripthashes_of(*ct->tx, spent);
  for (const std::string &sh : e.scripthashes) mempool_by_script_[sh].insert(ct->txid_hex);
  if (changes) changes->scripthashes.insert(e.scripthashes.begin(), e.scripthashes.end());
  mempool_.emplace(ct->txid_hex, std::move(e));
}

// Replaces the mempool with txs re-added in the given order; old scripthashes are reported first,
// and the new ones by add_to_mempool.
void Chain::rebuild_mempool(const std::vector<ChainTxPtr> &txs, ChainChanges *changes) {
  for (const auto &[id, e] : mempool_)
    if (changes) changes->scripthashes.insert(e.scripthashes.begin(), e.scripthashes.end());
  mempool_.clear();
  mempool_coins_.clear();
  spent_by_mempool_.clear();
  mempool_by_script_.clear();
  // lookup sees a mempool parent's outputs only once that parent is added, so txs should list
  // parents before children.
  for (const ChainTxPtr &tx : txs) {
    // Skips transactions now confirmed and repeats within txs.
    if (tx_index_.count(tx->txid_hex) || mempool_.count(tx->txid_hex)) continue;
    try {
      add_to_mempool(tx, changes, true);
    } catch (const TxRejected &) {
      // Spends what the new chain no longer has (or has spent otherwise): gone, as on a node.
    }
  }
}

// Replaces the top depth blocks with a branch of new_blocks. drop discards the removed
// transactions; any other mode returns them to the mempool, and mine also puts them into the first
// new block. E.g. at height 10 with depth 2 and 3 new blocks, blocks 10 and 9 go and height ends
// at 11.
void Chain::reorganize(int depth, int new_blocks, ReorgMode mode, const Bytes &coinbase_script,
                       ChainChanges *changes) {
  // depth runs from 1 to height(), so genesis stays.
  if (depth < 1 || depth > height()) throw std::invalid_argument("cannot take " + std::to_string(depth) + " blocks away");
  // The new branch must be strictly longer than what it replaces.
  if (new_blocks < depth + 1) throw std::invalid_argument("the new branch must be longer than the old one");
  std::vector<const MempoolEntry *> pending;
  for (const auto &[id, e] : mempool_) pending.push_back(&e);
  std::sort(pending.begin(), pending.end(), [](auto *a, auto *b) { return a->sequence < b->sequence; });
  std::vector<ChainTxPtr> old_mempool;
  for (const MempoolEntry *e : pending) old_mempool.push_back(e->tx);
  // The mempool is emptied before disconnecting and its contents saved in acceptance order for the
  // rebuild.
  rebuild_mempool({}, changes);

  std::vector<std::vector<ChainTxPtr>> removed;
  // removed holds blocks tip first.
  for (int i = 0; i < depth; ++i) removed.push_back(disconnect_tip(changes));
  std::vector<ChainTxPtr> again;
  // Walked backwards so older blocks' transactions come first, keeping parents before children.
  if (mode != ReorgMode::drop)
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) again.insert(again.end(), it->begin(), it->end());
  // The old mempool follows the returned block transactions, since it may spend their outputs.
  again.insert(again.end(), old_mempool.begin(), old_mempool.end());
  rebuild_mempool(again, changes);
  // A different coinbase nonce keeps the new branch's blocks apart from the old ones.
  extra_nonce_ += 1000003;
  // Mining empty blocks leaves the rebuilt mempool pending; in mine mode the first new block takes
  // it.
  mine(new_blocks, coinbase_script, mode != ReorgMode::mine, changes);
}

// ---------------------------------------------------------------- lookups

std::optional<FoundTx> Chain::find_tx(std::string_view txid_hex) const {
  // Confirmed transactions are returned with their height, pending ones with height 0.
  const std::string id(txid_hex);
  if (auto it = tx_index_.find(id); it != tx_index_.end())
    return FoundTx{blocks_[static_cast<size_t>(it->second.height)].txs[it->second.pos], it->second.height};
  if (auto it = mempool_.find(id); it != mempool_.end()) return FoundTx{it->second.tx, 0};
  return std::nullopt;
}

MerkleProof Chain::merkle_proof_at(int h, size_t pos) const {
  // Range check only; it throws for an unknown height.
  header(h);
  const Block &b = blocks_[static_cast<size_t>(h)];
  if (pos >= b.txs.size()) throw std::out_of_range("no transaction at position " + std::to_string(pos));
  MerkleProof proof;
  proof.height = h;
  proof.pos = pos;
  for (const Hash256 &node : merkle_branch(b.leaves, pos)) proof.branch.push_back(display_hex(node));
  return proof;
}

MerkleProof Chain::merkle_proof(std::string_view txid_hex, int h) const {
  auto it = tx_index_.find(std::string(txid_hex));
  // The transaction must be confirmed at exactly height h; anything else throws HalvorenError.
  if (it == tx_index_.end() || it->second.height != h)
    throw HalvorenError("tx " + std::string(txid_hex) + " not in block at height " + std::to_string(h));
  return merkle_proof_at(h, it->second.pos);
}

std::string Chain::tx_id_at(int h, size_t pos) const {
  header(h);
  const Block &b = blocks_[static_cast<size_t>(h)];
  if (pos >= b.txs.size()) throw std::out_of_range("no transaction at position " + std::to_string(pos));
  return b.txs[pos]->txid_hex;
}

// Pending transactions touching scripthash in acceptance order; height is -1 when some input
// spends another mempool transaction's output, else 0, and the fee is included.
std::vector<HistoryItem> Chain::mempool_history(const std::string &scripthash) const {
  std::vector<HistoryItem> out;
  auto it = mempool_by_script_.find(scripthash);
  if (it == mempool_by_script_.end()) return out;
  std::vector<const MempoolEntry *> entries;
  for (const std::string &id : it->second) entries.push_back(&mempool_.at(id));
  std::sort(entries.begin(), entries.end(), [](auto *a, auto *b) { return a->sequence < b->sequence; });
  for (const MempoolEntry *e : entries) {
    bool unconfirmed_parent = false;
    for (const std::string &key : e->spends) unconfirmed_parent = unconfirmed_parent || mempool_coins_.count(key);
    out.push_back(HistoryItem{e->tx->txid_hex, unconfirmed_parent ? -1 : 0, e->fee});
  }
  return out;
}

// Confirmed places in height and position order, then pending entries; confirmed items carry no
// fee.
std::vector<HistoryItem> Chain::history(const std::string &scripthash) const {
  std::vector<HistoryItem> out;
  if (auto it = script_index_.find(scripthash); it != script_index_.end()) {
    out.reserve(it->second.size());
    for (const TxPlace &p : it->second)
      out.push_back(HistoryItem{blocks_[static_cast<size_t>(p.height)].txs[p.pos]->txid_hex, p.height, std::nullopt});
  }
  std::vector<HistoryItem> pending = mempool_history(scripthash);
  out.insert(out.end(), pending.begin(), pending.end());
  return out;
}

// Same count as history(scripthash).size(), without building the list.
size_t Chain::history_size(const std::string &scripthash) const {
  size_t n = 0;
  if (auto it = script_index_.find(scripthash); it != script_index_.end()) n += it->second.size();
  if (auto it = mempool_by_script_.find(scripthash); it != mempool_by_script_.end()) n += it->second.size();
  return n;
}

// Outputs paying scripthash that are still unspent and not spent by the mempool; h is 0 for
// mempool outputs and at least 1 for confirmed ones, as genesis holds no transactions.
std::vector<UnspentItem> Chain::unspent(const std::string &scripthash) const {
  std::vector<UnspentItem> out;
  auto add_outputs = [&](const ChainTx &ct, int h) {
    for (uint32_t i = 0; i < ct.tx->num_outputs(); ++i) {
      const TxOutput &o = ct.tx->txout(i);
      const std::string key = outpoint_key(ct.txid, i);
      if (spent_by_mempool_.count(key)) continue;
      // Confirmed outputs must still be in utxo_, pending ones in mempool_coins_.
      if (h > 0 ? !utxo_.count(key) : !mempool_coins_.count(key)) continue;
      // A listed transaction may touch the script only through an input, so each output's own
      // script is compared.
      if (scripthash_of_script(o.scriptpubkey) != scripthash) continue;
      out.push_back(UnspentItem{ct.txid_hex, i, o.value, h});
    }
  };
  if (auto it = script_index_.find(scripthash); it != script_index_.end()) {
    for (const TxPlace &p : it->second) add_outputs(*blocks_[static_cast<size_t>(p.height)].txs[p.pos], p.height);
  }
  if (auto it = mempool_by_script_.find(scripthash); it != mempool_by_script_.end())
    for (const std::string &id : it->second) add_outputs(*mempool_.at(id).tx, 0);
  return out;
}

// Returns confirmed and unconfirmed amounts. Confirmed counts unspent confirmed coins paying
// scripthash even when a mempool transaction spends them; unconfirmed adds mempool outputs to the
// script and subtracts coins of the script the mempool spends. E.g. a confirmed coin of 5 spent by
// a pending transaction returning 3 gives (5, -2).
std::pair<int64_t, int64_t> Chain::balance(const std::string &scripthash) const {
  int64_t confirmed = 0, unconfirmed = 0;
  if (auto it = script_index_.find(scripthash); it != script_index_.end()) {
    for (const TxPlace &p : it->second) {
      const ChainTx &ct = *blocks_[static_cast<size_t>(p.height)].txs[p.pos];
      for (uint32_t i = 0; i < ct.tx->num_outputs(); ++i) {
        const std::string key = outpoint_key(ct.txid, i);
        const Coin *c = chain_coin(key);
        if (c && scripthash_of_script(c->script) == scripthash) confirmed += c->value;
      }
    }
  }
  if (auto it = mempool_by_script_.find(scripthash); it != mempool_by_script_.end()) {
    for (const std::string &id : it->second) {
      const MempoolEntry &e = mempool_.at(id);
      for (const TxOutput &o : e.tx->tx->outputs())
        if (scripthash_of_script(o.scriptpubkey) == scripthash) unconfirmed += o.value;
      // A spent coin may be confirmed or a mempool output, so both maps are searched.
      for (const std::string &key : e.spends) {
        const Coin *c = chain_coin(key);
        if (!c) {
          auto m = mempool_coins_.find(key);
          if (m != mempool_coins_.end()) c = &m->second;
        }
        if (c && scripthash_of_script(c->script) == scripthash) unconfirmed -= c->value;
      }
    }
  }
  return {confirmed, unconfirmed};
}

// Passes the full history, pending heights included, to history_status.
std::optional<std::string> Chain::status(const std::string &scripthash) const {
  std::vector<std::pair<std::string, int64_t>> entries;
  for (const HistoryItem &i : history(scripthash)) entries.emplace_back(i.txid, i.height);
  return history_status(entries);
}

std::vector<std::pair<int64_t, int64_t>> Chain::fee_histogram() const {
  std::map<int64_t, int64_t, std::greater<>> bins;
  // Bins by integer fee per byte, highest first, summing sizes; e.g. fee 1000 over 250 bytes adds
  // 250 to bin 4, and a size of 0 goes into bin 0.
  for (const auto &[id, e] : mempool_) bins[e.size > 0 ? e.fee / e.size : 0] += e.size;
  return {bins.begin(), bins.end()};
}

// Ids in the map's own iteration order.
std::vector<std::string> Chain::mempool_txids() const {
  std::vector<std::string> out;
  for (const auto &[id, e] : mempool_) out.push_back(id);
  return out;
}

// ---------------------------------------------------------------- file

void Chain::save(const std::filesystem::path &file) const {
  // Layout: magic, compact count of blocks after genesis, then each block's header, compact
  // transaction count and length-prefixed raw transactions, then the mempool the same way.
  BCDataStream s;
  s.write(reinterpret_cast<const uint8_t *>(kFileMagic), kMagicSize);
  // Genesis is fixed, so it is never written.
  s.write_compact_size_u(blocks_.size() - 1);
  for (size_t i = 1; i < blocks_.size(); ++i) {
    const Block &b = blocks_[i];
    s.write(b.header.data(), b.header.size());
    s.write_compact_size_u(b.txs.size());
    for (const auto &t : b.txs) {
      s.write_compact_size_u(t->raw.size());
      s.write(t->raw);
    }
  }
  // The mempool is saved in acceptance order so load re-adds parents before children.
  std::vector<const MempoolEntry *> entries;
  for (const auto &[id, e] : mempool_) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto *a, auto *b) { return a->sequence < b->sequence; });
  s.write_compact_size_u(entries.size());
  for (const MempoolEntry *e : entries) {
    s.write_compact_size_u(e->tx->raw.size());
    s.write(e->tx->raw);
  }
  // Replaces the file in one step with mode 0644.
  write_file_atomically(file, std::string_view(reinterpret_cast<const char *>(s.data()), s.size()), 0644);
}

// Rebuilds a chain from save's layout on top of the built-in genesis, re-checking every block with
// connect and every pending transaction with add_to_mempool; any failure becomes a ChainFileError.
Chain Chain::load(const std::filesystem::path &file, std::function<int64_t()> clock) {
  std::string data;
  try {
    // Files above kMaxChainFile are refused by read_file.
    data = read_file(file, kMaxChainFile);
  } catch (const std::system_error &e) {
    throw ChainFileError("cannot read the chain file " + file.string() + ": " + e.what());
  }
  Chain chain(std::move(clock));
  auto s = BCDataStream::view(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  try {
    if (data.size() < kMagicSize || data.compare(0, kMagicSize, kFileMagic) != 0)
      throw ChainFileError(file.string() + " is not a chain file of this program");
    s.read_span(kMagicSize);
    // Each read_count argument is the smallest size one counted item can take: a block needs a
    // header, a one-byte count and one transaction.
    const size_t count = s.read_count(HEADER_SIZE + 1 + kMinTxSize);
    for (size_t i = 0; i < count; ++i) {
      Block b;
      const uint8_t *h = s.read_span(HEADER_SIZE);
      std::copy(h, h + HEADER_SIZE, b.header.begin());
      const size_t ntx = s.read_count(kMinTxSize);
      for (size_t t = 0; t < ntx; ++t) {
        const size_t len = s.read_count(1);
        const uint8_t *p = s.read_span(len);
        b.txs.push_back(make_chain_tx(Bytes(p, p + len)));
      }
      // Checked connection: the file's headers, proof of work and transactions are all verified.
      chain.connect(std::move(b), true, nullptr);
      // extra_nonce_ follows the number of blocks loaded so far.
      chain.extra_nonce_ = chain.blocks_.size();
    }
    const size_t pending = s.read_count(kMinTxSize);
    for (size_t t = 0; t < pending; ++t) {
      const size_t len = s.read_count(1);
      const uint8_t *p = s.read_span(len);
      // Pending transactions pass the full mempool checks against the loaded chain.
      chain.add_to_mempool(make_chain_tx(Bytes(p, p + len)), nullptr, true);
    }
    // Trailing bytes mean the file is not one save wrote.
    if (s.can_read_more()) throw ChainFileError(file.string() + " has bytes after its end");
  } catch (const ChainFileError &) {
    // Already carries its own message, so it passes unchanged.
    throw;
  } catch (const std::exception &e) {
    // Any other failure, such as a truncated stream or a bad transaction, is reported as damage to
    // this file.
    throw ChainFileError(file.string() + " is damaged: " + e.what());
  }
  return chain;
}

}  // namespace halvoren::regtest
