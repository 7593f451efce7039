// Hand-written payloads of the peer messages, field by field, and the checks every
// reader must pass: truncation at every byte and random mutations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <typeinfo>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"
#include "core/transactions/bcdatastream.h"

namespace halvoren::p2p_test {

inline std::string rep(std::string_view byte_hex, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += byte_hex;
  return s;
}

// A plain one-input, one-output transaction (what a collateral payment looks like).
inline std::string plain_tx_hex() {
  return "01000000"                                          // version 1
         "01" + rep("11", 32) + "00000000" "00" "ffffffff"  // one input, empty script
         "01" "1027000000000000"                             // one output of 10000
         "19" "76a914" + rep("22", 20) + "88ac"              // P2PKH script
         "00000000";                                         // lock time
}

// A coinbase of special type 5 with a version-2 CbTx payload at height 1000.
inline std::string coinbase_tx_hex() {
  return "0300" "0500"                                               // version 3, type 5
         "01" + rep("00", 32) + "ffffffff" "03" "02e803" "ffffffff"  // coinbase input
         "01" "00e1f50500000000"                                     // 1 ZUNO
         "19" "76a914" + rep("33", 20) + "88ac"
         "00000000"
         "46"                                                        // payload, 70 bytes
         "0200" "e8030000" + rep("44", 32) + rep("55", 32);
}

// proRegTxHash 00..1f, confirmedHash c0.., 192.168.1.1:9999, valid.
inline std::string sml_entry_hex() {
  std::string h;
  for (int i = 0; i < 32; ++i) h += bh2u(Bytes{static_cast<uint8_t>(i)});
  return h + rep("c0", 32) + "00000000000000000000ffff" "c0a80101" "270f" + rep("b1", 48) + rep("d2", 20) + "01";
}

// version 1, LLMQ_50_60, 9 signers (2 bytes), 9 valid members (2 bytes).
inline std::string qfcommit_hex() {
  return "0100" "01" + rep("e0", 32) + "09" "ff01" "09" "fe01" + rep("a5", 48) + rep("f0", 32) + rep("5a", 96) +
         rep("6b", 96);
}

// Every proper prefix of a good payload is refused with SerializationError, except the
// prefix lengths in `valid_prefixes` (records whose last fields are optional).
inline void expect_every_truncation_fails(const Bytes &good, const std::function<void(const Bytes &)> &read,
                                          const std::set<size_t> &valid_prefixes = {}) {
  for (size_t k = 0; k < good.size(); ++k) {
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(k));
    if (valid_prefixes.count(k)) {
      EXPECT_NO_THROW(read(cut)) << "prefix " << k;
    } else {
      EXPECT_THROW(read(cut), SerializationError) << "prefix " << k << " of " << good.size();
    }
  }
}

// Random damage to a good payload: flipped bytes, bytes inserted or removed, cut
// short, and counts made huge. The reader must either succeed or throw
// SerializationError; anything else (or a sanitizer report) is a fault. Returns how
// many mutations still decoded.
inline int fuzz_reader(const Bytes &good, const std::function<void(const Bytes &)> &read, int rounds = 3000,
                       uint32_t seed = 20240601) {
  std::mt19937 rng(seed);
  int decoded = 0;
  for (int r = 0; r < rounds; ++r) {
    Bytes m = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = m.empty() ? 0 : rng() % m.size();
      switch (rng() % 6) {
        case 0:
        case 1:
          if (!m.empty()) m[at] = static_cast<uint8_t>(rng());
          break;
        case 2:
          m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
          break;
        case 3:
          if (!m.empty()) m.erase(m.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 4:
          m.resize(at);
          break;
        case 5: {  // a compact-size prefix claiming a huge count
          static const uint8_t huge[][9] = {{0xfd, 0xff, 0xff}, {0xfe, 0xff, 0xff, 0xff, 0xff},
                                            {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}};
          static const size_t sizes[] = {3, 5, 9};
          size_t which = rng() % 3;
          for (size_t i = 0; i < sizes[which] && at + i < m.size(); ++i) m[at + i] = huge[which][i];
          break;
        }
      }
    }
    try {
      read(m);
      ++decoded;
    } catch (const SerializationError &) {
    } catch (const std::exception &ex) {
      ADD_FAILURE() << "round " << r << ": " << typeid(ex).name() << ": " << ex.what() << " on " << bh2u(m);
      return decoded;
    }
  }
  return decoded;
}

}  // namespace halvoren::p2p_test
