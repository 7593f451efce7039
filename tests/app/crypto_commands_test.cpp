// Address, message and encryption commands through the real program.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/base64.h"
#include "core/foundations/bytes.h"
#include "core/foundations/ecc.h"
#include "support/program_runner.h"

namespace halvoren {
namespace {

using testing::RunResult;

class CryptoCommands : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "-o");
    testing::RunOptions options;
    options.env["ZUNO_HALVORENDIR"] = dir_.path().string();
    return testing::run_program(args, options);
  }
  testing::TempDir dir_;
  ECPrivkey key_{bfh("0000000000000000000000000000000000000000000000000000000000000001")};
};

TEST_F(CryptoCommands, ValidateAndVerify) {
  std::string address = public_key_to_p2pkh(key_.get_public_key_bytes(true));
  EXPECT_EQ(run({"validateaddress", address}).out, "true\n");
  std::string broken = address;
  broken.back() = broken.back() == 'a' ? 'b' : 'a';  // breaks the checksum
  EXPECT_EQ(run({"validateaddress", broken}).out, "false\n");
  EXPECT_EQ(run({"validateaddress", "12345"}).out, "false\n");

  std::string sig = base64_encode(key_.sign_message(std::string_view("hello world"), true));
  EXPECT_EQ(run({"verifymessage", address, sig, "hello world"}).out, "true\n");
  EXPECT_EQ(run({"verifymessage", address, sig, "hello there"}).out, "false\n");
  EXPECT_EQ(run({"verifymessage", address, "not base64!", "hello world"}).out, "false\n");
}

TEST_F(CryptoCommands, EncryptToAPublicKey) {
  std::string pubkey = bh2u(key_.get_public_key_bytes(true));
  RunResult r = run({"encrypt", pubkey, "secret note"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string envelope = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(envelope.rfind("QklFMQ", 0), 0u);  // "BIE1"
  Bytes plain = key_.decrypt_message(envelope);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "secret note");

  RunResult bad = run({"encrypt", "nothex", "x"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "pubkey must be a hex string instead of 'nothex'\n");
  RunResult not_a_key = run({"encrypt", "02abcd", "x"});
  EXPECT_EQ(not_a_key.exit_code, 1);
  EXPECT_FALSE(not_a_key.err.empty());
}

TEST_F(CryptoCommands, CreateMultisig) {
  ECPrivkey other(bfh("0000000000000000000000000000000000000000000000000000000000000002"));
  std::string a = bh2u(key_.get_public_key_bytes(true)), b = bh2u(other.get_public_key_bytes(true));
  RunResult r = run({"createmultisig", "2", "[\"" + a + "\", \"" + b + "\"]"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  MultisigAddress expected = create_multisig(2, {a, b});
  EXPECT_EQ(r.out, "{\n    \"address\": \"" + expected.address + "\",\n    \"redeemScript\": \"" +
                       expected.redeem_script + "\"\n}\n");
  EXPECT_EQ(expected.redeem_script, "52" "21" + a + "21" + b + "52ae");

  EXPECT_EQ(run({"createmultisig", "3", "[\"" + a + "\"]"}).exit_code, 1);
  EXPECT_EQ(run({"createmultisig", "2", "not json"}).exit_code, 1);
}

}  // namespace
}  // namespace halvoren
