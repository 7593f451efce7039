// A user's temporary data directory and the real program run offline in it, with the
// steps the wallet command tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundations/json.h"
#include "support/program_runner.h"

namespace halvoren::testing {

class WalletCli : public ::testing::Test {
 protected:
  // Runs `halvoren-zuno -o <args>`; `input` (if any) is standard input.
  RunResult run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt);
  // The same, and the standard output parsed as JSON (a failed test when it is not, or
  // when the program failed).
  json::Value run_json(std::vector<std::string> args, std::optional<std::string> input = std::nullopt);
  // The standard output without its final newline (a failed test when the program failed).
  std::string run_text(std::vector<std::string> args, std::optional<std::string> input = std::nullopt);

  // A new unencrypted wallet at the default path; returns its seed.
  std::string create_wallet(std::vector<std::string> extra = {});
  // A signed transaction paying `mivs` to `address` from a coin that belongs to a key
  // outside the wallet (value + 100000 mivs, so a fee remains), built with `serialize`.
  std::string funding_tx(const std::string &address, int64_t mivs, int prevout_n = 0);
  std::string first_address();

  std::filesystem::path data_dir() const { return dir_.path(); }
  std::filesystem::path default_wallet() const { return dir_.path() / "wallets" / "default_wallet"; }

  TempDir dir_;
};

}  // namespace halvoren::testing
