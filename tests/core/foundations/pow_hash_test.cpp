#include "core/foundations/pow_hash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace halvoren {
namespace {

TEST(PowHash, LoadsLibraryBesideTheTests) {
  const std::string path = std::string(HALVOREN_BINARY_DIR) + "/libx11hash.so";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "libx11hash.so is not built yet";
  // The test program lives in the build folder, so the lookup beside the executable finds it.
  ASSERT_NO_THROW(load_pow_hash());
  EXPECT_TRUE(load_pow_hash_from(path));

  // The main network's genesis header.
  const Bytes header = bfh(
      "010000000000000000000000000000000000000000000000000000000000000000000000c762a6567f3cc092f0684bb62b7e00a84890b9"
      "90f07cc71a6bb58d64b98e02e0022ddb52f0ff0f1ec23fb901");
  const Bytes h = PoWHash(header);
  EXPECT_EQ(hash_encode(h), "00000ffd590b1485b3caadc19b22e6379c733355108f107a430458cdf3407ab6");

  // Concurrent callers share the one loaded function.
  std::vector<std::thread> threads;
  std::vector<Bytes> results(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = PoWHash(header); });
  for (auto &t : threads) t.join();
  for (const auto &r : results) EXPECT_EQ(r, h);

  EXPECT_THROW(PoWHash(Bytes(79)), std::invalid_argument);
}

}  // namespace
}  // namespace halvoren
