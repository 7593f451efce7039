/*
 * Checks that a received spork has a signing time no more than 7200 s ahead of `now` and a
 * signature from the configured spork address. The public key is recovered from the 65-byte
 * signature over the message hash, turned into a pay-to-pubkey-hash address and compared as text.
 * Both hashing modes are tried, the preferred one first.
 */
#include "core/p2p/zuno_spork_check.h"

#include <exception>

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/logging.h"
#include "core/p2p/p2p_sporks.h"

namespace halvoren {

namespace {

bool signed_by(const ZunoSporkMsg &spork, const std::string &address, bool new_sigs) {
  try {
    const Bytes hash = spork.msg_hash(new_sigs);
    const auto [key, compressed] = ECPubkey::from_signature65(spork.vchSig, hash);
    key.verify_message_hash(Bytes(spork.vchSig.begin() + 1, spork.vchSig.end()), hash);
    return public_key_to_p2pkh(key.get_public_key_bytes(compressed)) == address;
  } catch (const std::exception &e) {
    // Any exception from hashing, key recovery or verification counts as "not signed", so the
    // caller can still try the other hashing mode.
    get_logger("p2p.zuno_spork_check").info(std::string("Spork verification error: ") + e.what());
    return false;
  }
}

}  // namespace

std::string check_spork(const ZunoSporkMsg &spork, const SporkCheckContext &context, int64_t now) {
  if (spork.nTimeSigned > now + 7200) return "Spork signed to far in the future";
  const bool first = context.new_sigs_first;
  if (signed_by(spork, context.spork_address, first) || signed_by(spork, context.spork_address, !first)) return {};
  return "Spork address differs from hardcoded";
}

}  // namespace halvoren
