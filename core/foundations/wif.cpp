#include "core/foundations/wif.h"

#include <algorithm>
#include <stdexcept>

#include "core/foundations/address.h"
#include "core/foundations/base58.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"

namespace halvoren {

namespace {

const NetworkParams &pick(const NetworkParams *n) { return n ? *n : halvoren::net(); }

// First 3 and last 2 characters only; short texts are cut further so that no more than
// half of them shows.
std::string abbreviate(std::string_view key) {
  if (key.size() >= 10) return std::string(key.substr(0, 3)) + ".." + std::string(key.substr(key.size() - 2));
  if (key.size() >= 4) return std::string(key.substr(0, 1)) + ".." + std::string(key.substr(key.size() - 1));
  return "..";
}

// Script type names are short lowercase words; anything else before the ':' may be part
// of a key pasted in the wrong place and is abbreviated.
std::string shown_type(std::string_view type) {
  const bool plain = type.size() <= 16 && std::all_of(type.begin(), type.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
                     });
  return plain ? std::string(type) : abbreviate(type);
}

struct Wiped {
  Bytes b;
  ~Wiped() { wipe(b); }
};

}  // namespace

DeserializedPrivkey::~DeserializedPrivkey() { wipe(secret); }

std::optional<int> wif_script_type_offset(std::string_view txin_type) {
  if (txin_type == "p2pkh") return 0;
  if (txin_type == "p2sh") return 5;
  return std::nullopt;
}

std::optional<std::string> wif_script_type_of(int offset) {
  if (offset == 0) return "p2pkh";
  if (offset == 5) return "p2sh";
  return std::nullopt;
}

std::string serialize_privkey(const Bytes &secret, bool compressed, std::string_view txin_type, bool internal_use,
                              const NetworkParams *net) {
  auto offset = wif_script_type_offset(txin_type);
  if (!offset) throw BitcoinException("unknown script type: " + std::string(txin_type));
  const NetworkParams &n = pick(net);
  const int prefix = internal_use ? (n.WIF_PREFIX + *offset) % 256 : n.WIF_PREFIX;
  Wiped payload{{static_cast<uint8_t>(prefix)}};
  {
    Wiped s{ECPrivkey::normalize_secret_bytes(secret)};
    append(payload.b, s.b);
  }
  if (compressed) payload.b.push_back(0x01);
  std::string wif = EncodeBase58Check(payload.b);
  if (internal_use) return wif;
  return std::string(txin_type) + ":" + wif;
}

DeserializedPrivkey deserialize_privkey(std::string_view text, const NetworkParams *net) {
  DeserializedPrivkey out;
  if (is_minikey(text)) {
    out.txin_type = "p2pkh";
    out.secret = minikey_to_private_key(text);
    out.compressed = false;
    return out;
  }
  std::optional<std::string> txin_type;
  std::string_view key = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view type = text.substr(0, colon);
    key = text.substr(colon + 1);
    if (!wif_script_type_offset(type)) throw BitcoinException("unknown script type: " + shown_type(type));
    txin_type = std::string(type);
  }
  Wiped vch;
  try {
    vch.b = DecodeBase58Check(key);
  } catch (const std::exception &) {
    throw BaseDecodeError("cannot deserialize privkey " + abbreviate(key));
  }
  if (vch.b.empty()) throw BitcoinException("invalid vch len for WIF key: 0");
  const NetworkParams &n = pick(net);
  const int prefix = vch.b[0];
  if (!txin_type) {
    // Mod 256 matches how the prefix was built.
    const int offset = (prefix - n.WIF_PREFIX + 256) % 256;
    txin_type = wif_script_type_of(offset);
    if (!txin_type)
      throw BitcoinException("invalid prefix (" + std::to_string(prefix) + ") for WIF key (1)");
  } else if (prefix != n.WIF_PREFIX) {
    throw BitcoinException("invalid prefix (" + std::to_string(prefix) + ") for WIF key (2)");
  }
  if (vch.b.size() != 33 && vch.b.size() != 34)
    throw BitcoinException("invalid vch len for WIF key: " + std::to_string(vch.b.size()));
  out.compressed = vch.b.size() == 34;
  if (out.compressed && vch.b[33] != 0x01)
    throw BitcoinException("invalid WIF key. length suggests compressed pubkey, but last byte is " +
                           std::to_string(vch.b[33]) + " != 0x01");
  Wiped raw{Bytes(vch.b.begin() + 1, vch.b.begin() + 33)};
  out.secret = ECPrivkey::normalize_secret_bytes(raw.b);
  out.txin_type = *txin_type;
  return out;
}

bool is_private_key_or_throw(std::string_view text, const NetworkParams *net) {
  deserialize_privkey(text, net);
  return true;
}

bool is_private_key(std::string_view text, const NetworkParams *net) {
  try {
    return is_private_key_or_throw(text, net);
  } catch (const std::exception &) {
    return false;
  }
}

bool is_compressed_privkey(std::string_view text, const NetworkParams *net) {
  return deserialize_privkey(text, net).compressed;
}

std::string address_from_private_key(std::string_view text, const NetworkParams *net) {
  const DeserializedPrivkey k = deserialize_privkey(text, net);
  const ECPrivkey key(k.secret);
  return pubkey_to_address(k.txin_type, key.get_public_key_hex(k.compressed), net);
}

bool is_minikey(std::string_view text) {
  if (text.size() < 20 || text[0] != 'S') return false;
  for (char c : text)
    if (BASE58_ALPHABET.find(c) == std::string_view::npos) return false;
  std::string probe(text);
  probe += '?';
  const bool ok = sha256(probe)[0] == 0;
  wipe(probe);
  return ok;
}

Bytes minikey_to_private_key(std::string_view text) { return sha256(text); }

}  // namespace halvoren
