// A document shaped like a large wallet file, for the JSON and document benchmarks:
// `n` transactions by id (450 characters each) and `n` addresses with a one-entry history.
#pragma once

#include <cstdio>
#include <string>

#include "core/foundations/json.h"

namespace halvoren::bench {

// The document as an object; callers add the entries their benchmark needs.
inline json::Object wallet_like_document(int n) {
  json::Object txs, history;
  for (int i = 0; i < n; ++i) {
    char txid[65];
    std::snprintf(txid, sizeof txid, "%064x", i * 2654435761u);
    txs.set(txid, std::string(450, 'a' + (i % 26)));
    json::Array h;
    h.push_back(json::Array{txid, 1000000 + i});
    history.set("X" + std::to_string(i) + "addr", std::move(h));
  }
  json::Object doc;
  doc.set("transactions", std::move(txs));
  doc.set("addr_history", std::move(history));
  return doc;
}

}  // namespace halvoren::bench
