#include "core/foundations/address.h"

#include <algorithm>
#include <stdexcept>

#include "core/foundations/base58.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/foundations/script.h"

namespace halvoren {

namespace {
const NetworkParams &pick(const NetworkParams *n) { return n ? *n : halvoren::net(); }
}  // namespace

std::string hash160_to_b58_address(const Bytes &h160, uint8_t addrtype) {
  Bytes payload;
  payload.reserve(1 + h160.size());
  payload.push_back(addrtype);
  append(payload, h160);
  return EncodeBase58Check(payload);
}

std::pair<uint8_t, Bytes> b58_address_to_hash160(std::string_view addr) {
  Bytes payload = DecodeBase58Check(addr);
  if (payload.size() != 21)
    throw BitcoinException("expected 21 payload bytes in base58 address. got: " + std::to_string(payload.size()));
  return {payload[0], Bytes(payload.begin() + 1, payload.end())};
}

std::string hash160_to_p2pkh(const Bytes &h160, const NetworkParams *net) {
  return hash160_to_b58_address(h160, pick(net).ADDRTYPE_P2PKH);
}

std::string hash160_to_p2sh(const Bytes &h160, const NetworkParams *net) {
  return hash160_to_b58_address(h160, pick(net).ADDRTYPE_P2SH);
}

std::string public_key_to_p2pkh(const Bytes &pubkey, const NetworkParams *net) {
  return hash160_to_p2pkh(hash_160(pubkey), net);
}

std::string pubkey_to_address(std::string_view txin_type, std::string_view pubkey_hex, const NetworkParams *net) {
  if (txin_type == "p2pkh") return public_key_to_p2pkh(bfh(pubkey_hex), net);
  throw std::logic_error("not implemented: " + std::string(txin_type));
}

std::string redeem_script_to_address(std::string_view txin_type, std::string_view script_hex,
                                     const NetworkParams *net) {
  if (txin_type == "p2sh") return hash160_to_p2sh(hash_160(bfh(script_hex)), net);
  throw std::logic_error("not implemented: " + std::string(txin_type));
}

std::pair<OnchainOutputType, Bytes> address_to_hash(std::string_view addr, const NetworkParams *net) {
  if (!is_address(addr, net)) throw BitcoinException("invalid bitcoin address: " + std::string(addr));
  auto [addrtype, h160] = b58_address_to_hash160(addr);
  const NetworkParams &n = pick(net);
  if (addrtype == n.ADDRTYPE_P2PKH) return {OnchainOutputType::P2PKH, h160};
  if (addrtype == n.ADDRTYPE_P2SH) return {OnchainOutputType::P2SH, h160};
  throw BitcoinException("unknown address type: " + std::to_string(addrtype));
}

std::string address_to_script(std::string_view addr, const NetworkParams *net) {
  auto [kind, h160] = address_to_hash(addr, net);
  return kind == OnchainOutputType::P2PKH ? pubkeyhash_to_p2pkh_script(bh2u(h160))
                                          : scripthash_to_p2sh_script(bh2u(h160));
}

std::optional<std::string> script_to_address(std::string_view script_hex, const NetworkParams *net) {
  if (!is_hex_str(script_hex)) return std::nullopt;
  const Bytes script = bfh(script_hex);
  if (auto h = match_p2pkh(script)) return hash160_to_p2pkh(*h, net);
  if (auto h = match_p2sh(script)) return hash160_to_p2sh(*h, net);
  return std::nullopt;
}

std::string script_to_scripthash(std::string_view script_hex) { return hash_encode(sha256(bfh(script_hex))); }

std::string address_to_scripthash(std::string_view addr, const NetworkParams *net) {
  return script_to_scripthash(address_to_script(addr, net));
}

bool is_b58_address(std::string_view addr, const NetworkParams *net) {
  try {
    auto [addrtype, h160] = b58_address_to_hash160(addr);
    (void)h160;
    const NetworkParams &n = pick(net);
    return addrtype == n.ADDRTYPE_P2PKH || addrtype == n.ADDRTYPE_P2SH;
  } catch (const std::exception &) {
    return false;
  }
}

bool is_address(std::string_view addr, const NetworkParams *net) { return is_b58_address(addr, net); }

MultisigAddress create_multisig(int m, const std::vector<std::string> &pubkeys_hex, const NetworkParams *net) {
  const int n = static_cast<int>(pubkeys_hex.size());
  if (!(1 <= m && m <= n && n <= 15))
    throw BitcoinException("invalid multisig parameters: need 1 <= m <= n <= 15, got m=" + std::to_string(m) +
                           ", n=" + std::to_string(n));
  for (const auto &k : pubkeys_hex)
    if (!is_hex_str(k) || !ECPubkey::is_pubkey_bytes(bfh(k))) throw BitcoinException("invalid public key: " + k);
  MultisigAddress out;
  out.redeem_script = multisig_script(pubkeys_hex, m);
  out.address = redeem_script_to_address("p2sh", out.redeem_script, net);
  return out;
}

int64_t relayfee(std::optional<int64_t> server_relay_fee) {
  const int64_t fee = server_relay_fee.value_or(RELAY_FEE_DEFAULT);
  return std::clamp(fee, RELAY_FEE_DEFAULT, RELAY_FEE_MAX);
}

int64_t dust_threshold(std::optional<int64_t> server_relay_fee) {
  const int64_t fee = relayfee(server_relay_fee);
  return (DUST_LIMIT_DEFAULT_SAT_LEGACY * fee + 999) / 1000;
}

}  // namespace halvoren
