/*
 * Tests read_stored_payment_request, which parses a stored payment request from protobuf-style
 * bytes into an id, outputs, memo, creation time and expiry. The helpers from the upgrade test
 * keys build the wire bytes field by field. One test checks every field read and that unknown
 * fields are skipped; the other feeds malformed encodings, each of which must yield no result.
 */
#include "core/wallet/db_upgrade_bip70.h"

#include <gtest/gtest.h>

#include "core/foundations/hash.h"
#include "db_upgrade_test_keys.h"

namespace halvoren {
namespace {

using namespace upgrade_test;

TEST(StoredPaymentRequest, ReadsOutputsMemoAndTimes) {
  std::string a1 = address_of_byte(1), a2 = address_of_byte(2);
  Bytes raw = payment_request({{a1, 1000}, {a2, 0}}, 1600000000, 1600000600, "caf\xc3\xa9");
  auto pr = read_stored_payment_request(raw);
  ASSERT_TRUE(pr);
  // The id is the hex of the first 16 bytes of the sha256 of the whole raw request.
  EXPECT_EQ(pr->id, bh2u(sha256(raw).data(), 16));
  ASSERT_EQ(pr->outputs.size(), 2u);
  EXPECT_EQ(pr->outputs[0].address(), a1);
  EXPECT_EQ(pr->outputs[0].value, 1000);
  EXPECT_EQ(pr->outputs[1].address(), a2);
  EXPECT_EQ(pr->outputs[1].value, 0);
  EXPECT_EQ(pr->memo, "caf\xc3\xa9");
  EXPECT_EQ(pr->time, 1600000000);
  EXPECT_EQ(pr->expires, 1600000600);

  // Unknown fields of every wire type are skipped.
  Bytes extended = raw;
  // Adds field 9 as a varint, field 10 with wire type 1 and eight bytes, and field 11 with wire
  // type 5 and four bytes.
  put_number(extended, 9, 5);
  extended.insert(extended.end(), {(10 << 3) | 1, 1, 2, 3, 4, 5, 6, 7, 8, (11 << 3) | 5, 1, 2, 3, 4});
  auto again = read_stored_payment_request(extended);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outputs.size(), 2u);
}

TEST(StoredPaymentRequest, RefusesWhatIsNotOne) {
  std::string a1 = address_of_byte(1);
  Bytes good = payment_request({{a1, 5}}, 100, 0, "m");
  Bytes details_without_time;
  put_bytes(details_without_time, 5, to_bytes("m"));
  Bytes no_time;
  put_bytes(no_time, 4, details_without_time);
  Bytes output_without_script;
  put_number(output_without_script, 1, 5);
  Bytes details_bad_output;
  put_bytes(details_bad_output, 2, output_without_script);
  put_number(details_bad_output, 3, 100);
  Bytes bad_output;
  put_bytes(bad_output, 4, details_bad_output);
  Bytes details_bad_memo;
  put_number(details_bad_memo, 3, 100);
  put_bytes(details_bad_memo, 5, Bytes{0xff, 0xfe});
  Bytes bad_memo;
  put_bytes(bad_memo, 4, details_bad_memo);
  Bytes details_huge_time;
  // 0x8000000000000000 is 2^63, one more than the largest int64.
  put_number(details_huge_time, 3, 0x8000000000000000ULL);
  Bytes huge_time;
  put_bytes(huge_time, 4, details_huge_time);
  Bytes group;
  // (4 << 3) | 3 is field 4 with the start-group wire type.
  put_varint(group, (4 << 3) | 3);

  // "no details" is field 1 with value 1 and no field 4; "length past the end" declares 127 bytes
  // for field 4 where one follows; eleven 0xff bytes never clear the continuation bit within a
  // varint's ten bytes.
  struct Case {
    const char *name;
    Bytes raw;
  } cases[] = {
      {"empty", {}},
      {"no details", Bytes{0x08, 0x01}},
      {"truncated", Bytes(good.begin(), good.end() - 3)},
      {"length past the end", Bytes{0x22, 0x7f, 0x00}},
      {"endless varint", Bytes(11, 0xff)},
      {"details without time", no_time},
      {"output without script", bad_output},
      {"memo not UTF-8", bad_memo},
      {"time beyond int64", huge_time},
      {"group wire type", group},
      {"field number 0", Bytes{0x00, 0x00}},
  };
  for (const auto &c : cases) EXPECT_FALSE(read_stored_payment_request(c.raw)) << c.name;
}

}  // namespace
}  // namespace halvoren
