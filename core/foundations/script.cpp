#include "core/foundations/script.h"

#include <stdexcept>
#include <unordered_map>

namespace halvoren {

namespace {

constexpr uint8_t op(opcodes o) { return static_cast<uint8_t>(o); }

const std::unordered_map<uint8_t, std::string> &opcode_names() {
  static const std::unordered_map<uint8_t, std::string> names = [] {
    std::unordered_map<uint8_t, std::string> m;
    m[0x00] = "OP_0";
    m[0x4c] = "OP_PUSHDATA1";
    m[0x4d] = "OP_PUSHDATA2";
    m[0x4e] = "OP_PUSHDATA4";
    m[0x4f] = "OP_1NEGATE";
    m[0x50] = "OP_RESERVED";
    for (int i = 1; i <= 16; ++i) m[static_cast<uint8_t>(0x50 + i)] = "OP_" + std::to_string(i);
    const char *rest[] = {
        "OP_NOP", "OP_VER", "OP_IF", "OP_NOTIF", "OP_VERIF", "OP_VERNOTIF", "OP_ELSE", "OP_ENDIF", "OP_VERIFY",
        "OP_RETURN", "OP_TOALTSTACK", "OP_FROMALTSTACK", "OP_2DROP", "OP_2DUP", "OP_3DUP", "OP_2OVER", "OP_2ROT",
        "OP_2SWAP", "OP_IFDUP", "OP_DEPTH", "OP_DROP", "OP_DUP", "OP_NIP", "OP_OVER", "OP_PICK", "OP_ROLL",
        "OP_ROT", "OP_SWAP", "OP_TUCK", "OP_CAT", "OP_SUBSTR", "OP_LEFT", "OP_RIGHT", "OP_SIZE", "OP_INVERT",
        "OP_AND", "OP_OR", "OP_XOR", "OP_EQUAL", "OP_EQUALVERIFY", "OP_RESERVED1", "OP_RESERVED2", "OP_1ADD",
        "OP_1SUB", "OP_2MUL", "OP_2DIV", "OP_NEGATE", "OP_ABS", "OP_NOT", "OP_0NOTEQUAL", "OP_ADD", "OP_SUB",
        "OP_MUL", "OP_DIV", "OP_MOD", "OP_LSHIFT", "OP_RSHIFT", "OP_BOOLAND", "OP_BOOLOR", "OP_NUMEQUAL",
        "OP_NUMEQUALVERIFY", "OP_NUMNOTEQUAL", "OP_LESSTHAN", "OP_GREATERTHAN", "OP_LESSTHANOREQUAL",
        "OP_GREATERTHANOREQUAL", "OP_MIN", "OP_MAX", "OP_WITHIN", "OP_RIPEMD160", "OP_SHA1", "OP_SHA256",
        "OP_HASH160", "OP_HASH256", "OP_CODESEPARATOR", "OP_CHECKSIG", "OP_CHECKSIGVERIFY", "OP_CHECKMULTISIG",
        "OP_CHECKMULTISIGVERIFY", "OP_NOP1", "OP_CHECKLOCKTIMEVERIFY", "OP_CHECKSEQUENCEVERIFY", "OP_NOP4",
        "OP_NOP5", "OP_NOP6", "OP_NOP7", "OP_NOP8", "OP_NOP9", "OP_NOP10"};
    uint8_t code = 0x61;
    for (const char *name : rest) m[code++] = name;
    m[0xff] = "OP_INVALIDOPCODE";
    return m;
  }();
  return names;
}

void append_le(Bytes &out, uint64_t v, int width) {
  for (int k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

}  // namespace

std::string opcode_hex(opcodes o) {
  const uint8_t b = op(o);
  return bh2u(&b, 1);
}

std::optional<std::string> opcode_name(uint8_t code) {
  const auto &names = opcode_names();
  auto it = names.find(code);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

Bytes push_script_bytes(const Bytes &data) {
  const size_t n = data.size();
  if (n == 0 || (n == 1 && data[0] == 0)) return Bytes{op(opcodes::OP_0)};
  if (n == 1 && data[0] >= 1 && data[0] <= 16) return Bytes{static_cast<uint8_t>(0x50 + data[0])};
  if (n == 1 && data[0] == 0x81) return Bytes{op(opcodes::OP_1NEGATE)};
  Bytes out;
  out.reserve(n + 5);
  if (n < op(opcodes::OP_PUSHDATA1)) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xff) {
    out.push_back(op(opcodes::OP_PUSHDATA1));
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(op(opcodes::OP_PUSHDATA2));
    append_le(out, n, 2);
  } else {
    if (n > 0xffffffffULL) throw std::invalid_argument("push_script: data too long");
    out.push_back(op(opcodes::OP_PUSHDATA4));
    append_le(out, n, 4);
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::string push_script(std::string_view data_hex) { return bh2u(push_script_bytes(bfh(data_hex))); }

Bytes add_number_to_script(int64_t i) { return push_script_bytes(bfh(script_num_to_hex(i))); }

std::string construct_script(const std::vector<ScriptItem> &items) {
  Bytes script;
  for (const auto &item : items) {
    if (const auto *o = std::get_if<opcodes>(&item)) {
      script.push_back(op(*o));
    } else if (const auto *i = std::get_if<int64_t>(&item)) {
      append(script, add_number_to_script(*i));
    } else if (const auto *b = std::get_if<Bytes>(&item)) {
      append(script, push_script_bytes(*b));
    } else {
      const auto &text = std::get<std::string>(item);
      if (!is_hex_str(text)) throw std::invalid_argument("unexpected item for script: " + text);
      append(script, push_script_bytes(bfh(text)));
    }
  }
  return bh2u(script);
}

std::vector<ScriptOp> script_GetOp(const Bytes &script) {
  std::vector<ScriptOp> ops;
  size_t i = 0;
  const size_t n = script.size();
  while (i < n) {
    ScriptOp item;
    item.op = script[i++];
    if (item.op <= op(opcodes::OP_PUSHDATA4)) {
      size_t size = item.op;
      int width = 0;
      if (item.op == op(opcodes::OP_PUSHDATA1)) width = 1;
      if (item.op == op(opcodes::OP_PUSHDATA2)) width = 2;
      if (item.op == op(opcodes::OP_PUSHDATA4)) width = 4;
      if (width) {
        if (n - i < static_cast<size_t>(width)) throw MalformedBitcoinScript("Malformed script: push length missing");
        size = 0;
        for (int k = 0; k < width; ++k) size |= static_cast<size_t>(script[i + k]) << (8 * k);
        i += static_cast<size_t>(width);
      }
      if (size > n - i)
        throw MalformedBitcoinScript("Push of data element that is larger than remaining data: " +
                                     std::to_string(size) + " vs " + std::to_string(n - i));
      item.data = Bytes(script.begin() + static_cast<std::ptrdiff_t>(i),
                        script.begin() + static_cast<std::ptrdiff_t>(i + size));
      i += size;
    }
    ops.push_back(std::move(item));
  }
  return ops;
}

namespace {

// A template element: a fixed opcode, or a direct push of exactly `push_len` bytes.
struct TemplateItem {
  uint8_t op;
  size_t push_len;  // 0: plain opcode
};

std::optional<Bytes> match_template(const Bytes &script, std::initializer_list<TemplateItem> tmpl) {
  std::vector<ScriptOp> ops;
  try {
    ops = script_GetOp(script);
  } catch (const MalformedBitcoinScript &) {
    return std::nullopt;
  }
  if (ops.size() != tmpl.size()) return std::nullopt;
  std::optional<Bytes> hash;
  size_t k = 0;
  for (const auto &t : tmpl) {
    const ScriptOp &o = ops[k++];
    if (t.push_len) {
      // Only the direct push opcode counts; OP_PUSHDATA1 with 20 bytes does not.
      if (o.op != t.push_len || !o.data || o.data->size() != t.push_len) return std::nullopt;
      hash = o.data;
    } else if (o.op != t.op) {
      return std::nullopt;
    }
  }
  return hash;
}

}  // namespace

std::optional<Bytes> match_p2pkh(const Bytes &script) {
  if (script.size() != 25) return std::nullopt;
  return match_template(script, {{op(opcodes::OP_DUP), 0},
                                 {op(opcodes::OP_HASH160), 0},
                                 {0x14, 20},
                                 {op(opcodes::OP_EQUALVERIFY), 0},
                                 {op(opcodes::OP_CHECKSIG), 0}});
}

std::optional<Bytes> match_p2sh(const Bytes &script) {
  if (script.size() != 23) return std::nullopt;
  return match_template(script, {{op(opcodes::OP_HASH160), 0}, {0x14, 20}, {op(opcodes::OP_EQUAL), 0}});
}

std::string public_key_to_p2pk_script(std::string_view pubkey_hex) {
  return construct_script({std::string(pubkey_hex), opcodes::OP_CHECKSIG});
}

std::string pubkeyhash_to_p2pkh_script(std::string_view h160_hex) {
  return construct_script({opcodes::OP_DUP, opcodes::OP_HASH160, std::string(h160_hex), opcodes::OP_EQUALVERIFY,
                           opcodes::OP_CHECKSIG});
}

std::string scripthash_to_p2sh_script(std::string_view h160_hex) {
  return construct_script({opcodes::OP_HASH160, std::string(h160_hex), opcodes::OP_EQUAL});
}

std::string multisig_script(const std::vector<std::string> &public_keys_hex, int m) {
  const int n = static_cast<int>(public_keys_hex.size());
  if (!(1 <= m && m <= n && n <= 15))
    throw std::invalid_argument("multisig_script: need 1 <= m <= n <= 15, got m=" + std::to_string(m) +
                                " n=" + std::to_string(n));
  std::vector<ScriptItem> items;
  items.emplace_back(int64_t{m});
  for (const auto &k : public_keys_hex) items.emplace_back(k);
  items.emplace_back(int64_t{n});
  items.emplace_back(opcodes::OP_CHECKMULTISIG);
  return construct_script(items);
}

}  // namespace halvoren
