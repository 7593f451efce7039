// Whether a spork was signed by the chain's spork key.
#pragma once

#include <string>

#include "core/p2p/zuno_peer_owner.h"

namespace halvoren {

struct ZunoSporkMsg;

// Empty when the spork is good; else the reason it is refused: "Spork signed to far in
// the future" (more than 7200 s after `now`), or "Spork address differs from hardcoded"
// when the signature leads to the spork address in neither hashing mode. Both modes are
// tried, the context's preferred one first. Pure; safe on any thread.
std::string check_spork(const ZunoSporkMsg &spork, const SporkCheckContext &context, int64_t now);

}  // namespace halvoren
