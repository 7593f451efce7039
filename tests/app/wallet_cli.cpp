/*
 * Runs the real program offline in the fixture's temporary directory and turns its output into
 * JSON, text, a seed, an address or a serialized transaction. run is the one path to the program:
 * run_json and run_text add a failed expectation on a nonzero exit, and the wallet helpers build
 * on those two, so every helper inherits the offline flag and the environment set in run.
 */
#include "wallet_cli.h"

#include "core/foundations/bytes.h"
#include "core/foundations/wif.h"

namespace halvoren::testing {

RunResult WalletCli::run(std::vector<std::string> args, std::optional<std::string> input) {
  args.insert(args.begin(), "-o");
  RunOptions options;
  // Both the data directory variable and HOME point into the temporary directory, so no wallet or
  // configuration of the real user is read or written.
  options.env["ZUNO_HALVORENDIR"] = dir_.path().string();
  options.env["HOME"] = dir_.path().string();
  options.stdin_text = std::move(input);
  return run_program(args, options);
}

json::Value WalletCli::run_json(std::vector<std::string> args, std::optional<std::string> input) {
  RunResult r = run(args, std::move(input));
  EXPECT_EQ(r.exit_code, 0) << args.front() << ": " << r.err;
  std::optional<json::Value> parsed = json::try_parse(r.out);
  EXPECT_TRUE(parsed) << args.front() << " printed: " << r.out;
  // After the failed expectation the test goes on with a default json::Value instead of stopping
  // here.
  if (!parsed) return json::Value();
  return std::move(*parsed);
}

std::string WalletCli::run_text(std::vector<std::string> args, std::optional<std::string> input) {
  RunResult r = run(args, std::move(input));
  EXPECT_EQ(r.exit_code, 0) << args.front() << ": " << r.err;
  // Only one newline is dropped: "abc\n\n" comes back as "abc\n".
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string WalletCli::create_wallet(std::vector<std::string> extra) {
  std::vector<std::string> args = {"create"};
  args.insert(args.end(), extra.begin(), extra.end());
  json::Value created = run_json(args);
  const json::Value *seed = created.find("seed");
  // An empty string when the output holds no string "seed".
  return seed && seed->is_string() ? seed->as_string() : "";
}

std::string WalletCli::first_address() {
  json::Value addresses = run_json({"listaddresses", "--receiving"});
  return addresses.size() ? addresses.at(size_t{0}).as_string() : "";
}

std::string WalletCli::funding_tx(const std::string &address, int64_t mivs, int prevout_n) {
  const Bytes foreign_secret = bfh("1111111111111111111111111111111111111111111111111111111111111111");
  // The input's value is mivs + 100000, so the fee is always 100000 mivs: paying 300000 spends
  // 400000.
  json::Object input{{"prevout_hash", std::string(64, 'a')},
                     {"prevout_n", prevout_n},
                     {"value", mivs + 100000},
                     {"privkey", serialize_privkey(foreign_secret, true, "p2pkh")}};
  json::Object output{{"address", address}, {"value", mivs}};
  json::Object description{{"inputs", json::Array{input}}, {"outputs", json::Array{output}}};
  return run_text({"serialize", json::dump(description)});
}

}  // namespace halvoren::testing
