// Checkpoints: the hash, target and last 25 headers of every completed chunk of a
// synced chain, shipped with the program so that the wallet never downloads those
// chunks to start. Read from the chain parameters' JSON (the gzip data file), written
// back by the export command.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/foundations/chain_params.h"
#include "core/foundations/json.h"
#include "core/network/header.h"
#include "core/network/target.h"

namespace halvoren {

// Headers kept per checkpoint: the chunk's last one and the 24 before it, enough for the
// difficulty rule to verify the first header after the chunk.
inline constexpr int CHECKPOINT_HEADERS = DGW_PAST_BLOCKS + 1;

struct Checkpoint {
  std::string hash;  // block hash at the chunk's last height, display hex
  uint256 target;    // proof-of-work target at that height
  std::vector<std::pair<int, RawHeader>> headers;  // (height, header) from the last height down

  bool operator==(const Checkpoint &) const = default;
};

using Checkpoints = std::vector<Checkpoint>;

// Entry i is [hash, target, [[height, header hex], ...]] for the chunk ending at
// (i + 1) * 2016 - 1, with the 25 headers at that height and below (fewer for a chain
// too short to have them). Throws std::invalid_argument naming the first bad entry.
Checkpoints checkpoints_from_json(const json::Value &value);
json::Value checkpoints_to_json(const Checkpoints &checkpoints);

// The selected network's checkpoints; a malformed list is logged and none are used.
Checkpoints load_network_checkpoints(const NetworkParams &params);

class Blockchain;

// Writes `chain`'s checkpoint list to `path` as JSON with an indent of 4.
void export_checkpoints(const Blockchain &chain, const std::filesystem::path &path);

}  // namespace halvoren
