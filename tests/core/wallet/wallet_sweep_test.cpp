// Sweeping keys against a server that holds coins on each form of a key: what is looked
// up, what is spent, the fee, the refusals, and a server that lies.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "address_test_wallet.h"
#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/foundations/script.h"
#include "core/foundations/wif.h"
#include "core/wallet/wallet_sweep.h"

namespace halvoren::testing {
namespace {

// A mini key of the published format's example.
constexpr const char *kMiniKey = "S6c56bnXQiBjk9mqSYE7ykVQ7NzrRy";

Bytes secret(int i) { return sha256("sweep key " + std::to_string(i)); }
std::string wif(int i, bool compressed) { return serialize_privkey(secret(i), compressed, "p2pkh", true); }
std::string pubkey_hex(const Bytes &secret, bool compressed) {
  return ECPrivkey(secret).get_public_key_hex(compressed);
}
std::string p2pkh_script(const std::string &pubkey) { return pubkeyhash_to_p2pkh_script(bh2u(hash_160(bfh(pubkey)))); }
std::string p2pk_script(const std::string &pubkey) { return public_key_to_p2pk_script(pubkey); }

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override { network_.height = 1000; }

  // A transaction paying `value` to `script` at output `n` (earlier outputs pay
  // elsewhere), known to the server and listed as unspent under the script's hash.
  std::string fund(const std::string &script, int64_t value, uint32_t n = 0) {
    auto tx = std::make_shared<Transaction>();
    tx->set_inputs({TxInput(TxOutpoint(sha256("funding " + std::to_string(++tag_)), 0), Bytes{})});
    std::vector<TxOutput> outs(n, TxOutput::from_address_and_value(test_address(tag_), 700));
    outs.emplace_back(bfh(script), value);
    tx->set_outputs(std::move(outs));
    const std::string txid = *tx->txid();
    network_.transactions[txid] = tx->serialize();
    network_.unspent[script_to_scripthash(script)].push_back({txid, n, 990, value});
    return txid;
  }

  PartialTransaction run(const std::vector<std::string> &keys, std::optional<int64_t> fee = kFee, int imax = 100) {
    return sweep(keys, network_, config_, destination_, fee, imax, kLocktime);
  }

  // Every input carries a valid signature by the key of the script it spends, and the
  // one output pays the destination what the coins hold less `fee`.
  void expect_signed_payment(const PartialTransaction &tx, int64_t total, int64_t fee) const {
    ASSERT_TRUE(tx.is_complete());
    ASSERT_EQ(tx.num_outputs(), 1u);
    EXPECT_EQ(tx.outputs()[0].address(), destination_);
    EXPECT_EQ(tx.outputs()[0].value, total - fee);
    EXPECT_EQ(tx.get_fee(), fee);
    const Transaction sent(tx.serialize());
    ASSERT_EQ(sent.num_inputs(), tx.num_inputs());
    for (size_t i = 0; i < tx.num_inputs(); ++i) {
      const PartialTxInput &in = tx.inputs()[i];
      const Bytes spent = *in.scriptpubkey();
      auto ops = script_GetOp(*sent.txin(i).script_sig);
      ASSERT_FALSE(ops.empty());
      ASSERT_TRUE(ops[0].data);
      const Bytes &sig = *ops[0].data;
      ASSERT_EQ(sig.back(), SIGHASH_ALL);
      Bytes pubkey;
      if (ops.size() == 2) {
        pubkey = *ops[1].data;
        EXPECT_EQ(bh2u(spent), p2pkh_script(bh2u(pubkey))) << "input " << i;
      } else {
        ASSERT_EQ(in.pubkeys.size(), 1u);
        pubkey = in.pubkeys[0];
        EXPECT_EQ(bh2u(spent), p2pk_script(bh2u(pubkey))) << "input " << i;
      }
      EXPECT_TRUE(verify_signature(pubkey, sig_string_from_der_sig(Bytes(sig.begin(), sig.end() - 1)),
                                   tx.preimage_hash(i)))
          << "input " << i;
    }
  }

  static constexpr int64_t kFee = 1000;
  static constexpr uint32_t kLocktime = 998;
  FakeNetwork network_;
  MapConfig config_;
  std::string destination_ = test_address(77);
  int tag_ = 0;
};

TEST_F(Sweep, SpendsTheP2PKHCoinsOfACompressedOrUncompressedKey) {
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "compressed" : "uncompressed");
    network_ = FakeNetwork();
    const std::string pub = pubkey_hex(secret(1), compressed);
    fund(p2pkh_script(pub), 40'000);
    fund(p2pkh_script(pub), 60'000, 2);
    // The other compression's address is not this key's.
    fund(p2pkh_script(pubkey_hex(secret(1), !compressed)), 5'000);

    PartialTransaction tx = run({wif(1, compressed)});
    EXPECT_EQ(tx.num_inputs(), 2u);
    EXPECT_EQ(tx.locktime(), kLocktime);
    expect_signed_payment(tx, 100'000, kFee);
    EXPECT_EQ(network_.listunspent_asked, (std::vector<std::string>{script_to_scripthash(p2pkh_script(pub)),
                                                                     script_to_scripthash(p2pk_script(pub))}));
  }
}

TEST_F(Sweep, FindsTheCoinsOfBothFormsAKeyCanTake) {
  ASSERT_TRUE(is_minikey(kMiniKey));
  const Bytes mini_secret = minikey_to_private_key(kMiniKey);
  struct Case {
    const char *name;
    std::string key;
    std::string first_script, second_script;
    std::set<std::string> script_types;
  } cases[] = {
      {"WIF: P2PKH and P2PK", wif(2, true), p2pkh_script(pubkey_hex(secret(2), true)),
       p2pk_script(pubkey_hex(secret(2), true)), {"p2pkh", "p2pk"}},
      {"WIF uncompressed: P2PKH and P2PK", wif(2, false), p2pkh_script(pubkey_hex(secret(2), false)),
       p2pk_script(pubkey_hex(secret(2), false)), {"p2pkh", "p2pk"}},
      {"mini key: both compressions", kMiniKey, p2pkh_script(pubkey_hex(mini_secret, false)),
       p2pkh_script(pubkey_hex(mini_secret, true)), {"p2pkh"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    network_ = FakeNetwork();
    fund(c.first_script, 30'000);
    fund(c.second_script, 20'000, 1);
    PartialTransaction tx = run({c.key});
    ASSERT_EQ(tx.num_inputs(), 2u);
    std::set<std::string> types;
    for (const auto &in : tx.inputs()) types.insert(in.script_type);
    EXPECT_EQ(types, c.script_types);
    expect_signed_payment(tx, 50'000, kFee);
  }
}

TEST_F(Sweep, SeveralKeysGoIntoOneTransaction) {
  fund(p2pkh_script(pubkey_hex(secret(3), true)), 10'000);
  fund(p2pk_script(pubkey_hex(secret(4), false)), 20'000);
  PartialTransaction tx = run({wif(3, true), "p2pkh:" + serialize_privkey(secret(4), false, "p2pkh", true)});
  EXPECT_EQ(tx.num_inputs(), 2u);
  expect_signed_payment(tx, 30'000, kFee);
}

TEST_F(Sweep, PreparationsHoldTheCoinsAndOnlyTheKeysThatSpendThem) {
  const std::string pub = pubkey_hex(secret(3), false);
  const std::string txid = fund(p2pk_script(pub), 15'000, 1);
  SweepInputs found = sweep_preparations({wif(12, true), wif(3, false)}, network_);
  ASSERT_EQ(found.inputs.size(), 1u);
  const PartialTxInput &in = found.inputs[0];
  EXPECT_EQ(in.prevout.to_str(), txid + ":1");
  ASSERT_NE(in.utxo(), nullptr);
  EXPECT_EQ(in.value(), 15'000);
  EXPECT_EQ(in.block_height, 990);
  EXPECT_EQ(in.script_type, "p2pk");
  ASSERT_EQ(found.keypairs.size(), 1u);
  ASSERT_TRUE(found.keypairs.contains(pub));
  EXPECT_EQ(found.keypairs.at(pub), std::make_pair(secret(3), false));
}

TEST_F(Sweep, TakesAtMostImaxInputsAndStopsAskingOnceFull) {
  const std::string pub3 = pubkey_hex(secret(3), true);
  fund(p2pkh_script(pub3), 10'000);
  fund(p2pkh_script(pub3), 11'000);
  fund(p2pk_script(pub3), 12'000);
  fund(p2pkh_script(pubkey_hex(secret(4), true)), 13'000);
  const std::vector<std::string> keys{wif(3, true), wif(4, true)};

  PartialTransaction two = run(keys, kFee, 2);
  EXPECT_EQ(two.num_inputs(), 2u);
  expect_signed_payment(two, 21'000, kFee);
  EXPECT_EQ(network_.listunspent_asked.size(), 1u);

  EXPECT_EQ(run(keys, kFee, 100).num_inputs(), 4u);
  try {
    run(keys, kFee, 0);
    ADD_FAILURE() << "imax 0 found inputs";
  } catch (const UserFacingException &e) {
    EXPECT_STREQ(e.what(), "No inputs found.");
  }
}

TEST_F(Sweep, TheConfiguredFeeRatePaysForTheTransactionsSize) {
  // One input and one P2PKH output, signatures counted at 72 bytes: 192 bytes with a
  // compressed key, 224 with an uncompressed one.
  struct Case {
    bool compressed;
    int64_t fee;
  } cases[] = {{true, 384}, {false, 448}};
  config_.values["fee_per_kb"] = json::Value(int64_t{2000});
  for (const auto &c : cases) {
    network_ = FakeNetwork();
    fund(p2pkh_script(pubkey_hex(secret(5), c.compressed)), 100'000);
    expect_signed_payment(run({wif(5, c.compressed)}, std::nullopt), 100'000, c.fee);
  }
  config_.values.erase("fee_per_kb");
  network_.listunspent_asked.clear();
  EXPECT_THROW(run({wif(5, false)}, std::nullopt), NoDynamicFeeEstimates);
  EXPECT_TRUE(network_.listunspent_asked.empty());
}

TEST_F(Sweep, RefusesWhatLeavesNothingOrDust) {
  struct Case {
    int64_t coins;  // 0: none
    int64_t fee;
    const char *error;  // nullptr: succeeds
  } cases[] = {
      {0, kFee, "No inputs found."},
      {1'000, 1'500, "Not enough funds on address.\nTotal: 1000 mivs\nFee: 1500"},
      {2'000, 1'500, "Not enough funds on address.\nTotal: 2000 mivs\nFee: 1500\nDust Threshold: 546"},
      {1'500, 1'500, "Not enough funds on address.\nTotal: 1500 mivs\nFee: 1500\nDust Threshold: 546"},
      {2'046, 1'500, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.coins);
    network_ = FakeNetwork();
    if (c.coins) fund(p2pkh_script(pubkey_hex(secret(6), true)), c.coins);
    if (!c.error) {
      expect_signed_payment(run({wif(6, true)}, c.fee), c.coins, c.fee);
      continue;
    }
    try {
      run({wif(6, true)}, c.fee);
      ADD_FAILURE() << "no error";
    } catch (const UserFacingException &e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST_F(Sweep, TheCoinsValueComesFromItsTransaction) {
  const std::string script = p2pkh_script(pubkey_hex(secret(7), true));
  fund(script, 25'000);
  network_.unspent[script_to_scripthash(script)][0].value = 9'000'000;
  expect_signed_payment(run({wif(7, true)}), 25'000, kFee);
}

TEST_F(Sweep, ACoinListedTwiceIsSpentOnce) {
  const std::string script = p2pkh_script(pubkey_hex(secret(7), true));
  fund(script, 25'000);
  auto &listed = network_.unspent[script_to_scripthash(script)];
  listed.push_back(listed[0]);
  PartialTransaction tx = run({wif(7, true)});
  EXPECT_EQ(tx.num_inputs(), 1u);
  expect_signed_payment(tx, 25'000, kFee);
}

TEST_F(Sweep, RefusesAServerThatLiesAboutACoin) {
  const std::string script = p2pkh_script(pubkey_hex(secret(8), true));
  const std::string scripthash = script_to_scripthash(script);
  struct Case {
    const char *name;
    std::function<void()> lie;
    std::string error_start;
  } cases[] = {
      {"the output pays another script",
       [&] {
         const std::string other = fund(p2pkh_script(pubkey_hex(secret(9), true)), 25'000);
         network_.unspent[scripthash].push_back({other, 0, 990, 25'000});
       },
       "scripthash mismatch when sweeping"},
      {"the output does not exist",
       [&] { network_.unspent[scripthash][0].tx_pos = 1; },
       "scripthash mismatch when sweeping"},
      {"the transaction has another txid",
       [&] {
         const std::string other = fund(p2pkh_script(pubkey_hex(secret(9), true)), 25'000);
         network_.transactions[network_.unspent[scripthash][0].tx_hash] = network_.transactions[other];
       },
       "received tx does not match expected txid "},
      {"the transaction is not one",
       [&] { network_.transactions[network_.unspent[scripthash][0].tx_hash] = "00ff"; },
       "cannot deserialize received transaction (txid "},
      {"the txid is not a hash",
       [&] { network_.unspent[scripthash][0].tx_hash = "zz"; },
       "the server sent an invalid unspent coin"},
      {"the position is negative",
       [&] { network_.unspent[scripthash][0].tx_pos = -1; },
       "the server sent an invalid unspent coin"},
      {"the position is beyond any index",
       [&] { network_.unspent[scripthash][0].tx_pos = int64_t{1} << 32; },
       "the server sent an invalid unspent coin"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    network_ = FakeNetwork();
    fund(script, 25'000);
    c.lie();
    try {
      run({wif(8, true)});
      ADD_FAILURE() << "accepted";
    } catch (const HalvorenError &e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << e.what();
    }
  }
}

TEST_F(Sweep, RefusesKeysAndDestinationsBeforeAskingTheServer) {
  fund(p2pkh_script(pubkey_hex(secret(10), true)), 25'000);
  const std::string p2sh_key = serialize_privkey(secret(10), true, "p2sh", true);
  try {
    run({wif(10, true), p2sh_key});
    ADD_FAILURE() << "a P2SH key was swept";
  } catch (const HalvorenError &e) {
    EXPECT_STREQ(e.what(), "unexpected txin_type to sweep: p2sh");
  }
  const std::string broken = wif(10, true).substr(1);
  try {
    run({broken});
    ADD_FAILURE() << "a malformed key was swept";
  } catch (const HalvorenError &e) {
    EXPECT_EQ(std::string(e.what()).find(broken), std::string::npos) << "the key shows in the error";
  }
  try {
    run({wif(10, true)}, -1);
    ADD_FAILURE() << "a negative fee was taken";
  } catch (const HalvorenError &e) {
    EXPECT_STREQ(e.what(), "Invalid argument fee: -1");
  }
  destination_ = "not an address";
  EXPECT_THROW(run({wif(10, true)}), BitcoinException);
  EXPECT_TRUE(network_.listunspent_asked.empty());
}

TEST_F(Sweep, LockTimeAndVersion) {
  fund(p2pkh_script(pubkey_hex(secret(11), true)), 25'000);
  // Without a lock time: the chain height, now and then up to 99 blocks lower.
  PartialTransaction tx = sweep({wif(11, true)}, network_, config_, destination_, kFee);
  EXPECT_LE(tx.locktime(), 1000u);
  EXPECT_GE(tx.locktime(), 901u);
  EXPECT_EQ(tx.version(), DEFAULT_TX_VERSION);
  network_.height.reset();
  PartialTransaction offline = sweep({wif(11, true)}, network_, config_, destination_, kFee, 100, std::nullopt, 1);
  EXPECT_EQ(offline.locktime(), 0u);
  EXPECT_EQ(offline.version(), 1u);
  expect_signed_payment(offline, 25'000, kFee);
}

}  // namespace
}  // namespace halvoren::testing
