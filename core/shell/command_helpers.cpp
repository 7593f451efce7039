#include "core/shell/command_helpers.h"

#include "core/foundations/bytes.h"
#include "core/foundations/quoted.h"
#include "core/shell/commands.h"

namespace halvoren {

std::string repr(const json::Value *value) {
  if (!value || value->is_null()) return "None";
  if (value->is_string()) return halvoren::quoted(value->as_string());
  return json::dump(*value);
}

std::string text_arg(const CommandArgs &args, std::string_view name) { return args.text(name).value_or(""); }

std::string hex_text_arg(const CommandArgs &args, std::string_view name) {
  std::optional<std::string> text = args.text(name);
  const json::Value *v = args.get(name);
  bool string_like = v && (v->is_string() || v->is_number());
  if (!string_like || !text || text->empty() || !is_hex_str(*text))
    throw CommandError(std::string(name) + " must be a hex string instead of " + repr(v));
  return *text;
}

std::string message_text_arg(const CommandArgs &args, std::string_view name) {
  const json::Value *v = args.get(name);
  if (!v || v->is_null() || v->is_array() || v->is_object())
    throw CommandError(std::string(name) + " must be a string-like object instead of " + repr(v));
  return args.text(name).value_or("");
}

bool flag_arg(const CommandArgs &args, std::string_view name) {
  const json::Value *v = args.get(name);
  return v && v->truthy();
}

std::optional<int64_t> int_arg(const CommandArgs &args, std::string_view name) {
  const json::Value *v = args.get(name);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int()) return v->as_int();
  if (v->is_string()) {
    json::Value parsed = json::try_parse(v->as_string()).value_or(json::Value());
    if (parsed.is_int()) return parsed.as_int();
  }
  throw CommandError(std::string(name) + " must be a whole number instead of " + repr(v));
}

Abstract_Wallet &wallet_arg(CommandArgs &args) {
  if (!args.wallet) throw CommandError("wallet not loaded");
  return *args.wallet;
}

std::optional<std::string> password_arg(const CommandArgs &args) { return args.text("password"); }

void refuse_offline() { throw CommandError("This command cannot be run offline"); }

void check_txid(const std::string &txid) {
  if (!is_hash256_str(txid)) throw CommandError(halvoren::quoted(txid) + " is not a txid");
}

std::optional<int64_t> fee_arg(const CommandArgs &args) {
  const json::Value *fee = args.get("fee");
  if (!fee || fee->is_null()) return std::nullopt;
  try {
    json::Value mivs = satoshis(*fee);
    if (mivs.is_int() && mivs.as_int() >= 0) return mivs.as_int();
  } catch (const std::exception &) {
  }
  throw CommandError("Invalid fee: " + repr(fee));
}

}  // namespace halvoren
