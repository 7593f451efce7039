#include "bench/regtest_chains.h"

#include <unistd.h>

#include "core/foundations/pow_hash.h"
#include "regtest/chain.h"

namespace halvoren::bench {

namespace fs = std::filesystem;

void load_x11() {
  if (!load_pow_hash_from(std::string(HALVOREN_BINARY_DIR) + "/libx11hash.so")) load_pow_hash();
}

fs::path bench_dir(const std::string &name) {
  const fs::path dir = fs::temp_directory_path() / ("halvoren-bench-" + name + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

const fs::path &long_chain_dir() {
  static const fs::path dir = [] {
    load_x11();
    const fs::path d = bench_dir("long");
    regtest::Chain chain;
    chain.mine(kLongChain - 1, Bytes{0x6a, 0x01, 0x01});  // coinbases pay to OP_RETURN: headers are what count
    chain.save(d / "chain.dat");
    return d;
  }();
  return dir;
}

}  // namespace halvoren::bench
