// The coins a transaction may spend, as the local network's node sees them: unspent
// outputs of the chain and of the mempool, and which of them the mempool already spends.
#pragma once

#include <cstdint>

#include "core/foundations/bytes.h"
#include "core/transactions/transaction.h"

namespace halvoren::regtest {

struct Coin {
  Bytes script;         // output script
  int64_t value = 0;    // mivs
  int height = 0;       // height of the block that made it; 0 while in the mempool
  bool coinbase = false;
};

enum class CoinState {
  unspent,           // in the chain or the mempool and not spent by either
  spent_in_mempool,  // exists but a mempool transaction spends it
  missing,           // never existed, or spent in the chain
};

struct CoinLookup {
  CoinState state = CoinState::missing;
  const Coin *coin = nullptr;  // set unless missing; valid until the view changes
};

class CoinView {
 public:
  virtual ~CoinView() = default;
  virtual CoinLookup lookup(const TxOutpoint &outpoint) const = 0;
};

}  // namespace halvoren::regtest
