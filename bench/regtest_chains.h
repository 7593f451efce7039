// Chains of the local network for the benchmarks, made once per run.
#pragma once

#include <filesystem>
#include <string>

namespace halvoren::bench {

inline constexpr int kLongChain = 100000;  // blocks, genesis included

// Loads the X11 library beside the benchmark program.
void load_x11();
// A fresh folder under the temporary folder, named for this run.
std::filesystem::path bench_dir(const std::string &name);
// A data folder holding "chain.dat": kLongChain blocks of the local network.
const std::filesystem::path &long_chain_dir();

}  // namespace halvoren::bench
