#include "core/shell/command_contacts.h"

#include "core/foundations/address.h"
#include "core/foundations/quoted.h"
#include "core/shell/commands.h"
#include "core/wallet/wallet.h"

namespace halvoren {

json::Object contacts_of(const Abstract_Wallet &wallet) {
  json::Value stored = wallet.db().get("contacts", json::Object{});
  return stored.is_object() ? stored.as_object() : json::Object{};
}

json::Object resolve_contact(const Abstract_Wallet &wallet, const std::string &key) {
  json::Object out;
  if (is_address(key)) {
    out.set("address", key);
    out.set("type", "address");
    return out;
  }
  json::Object contacts = contacts_of(wallet);
  if (const json::Value *entry = contacts.find(key); entry && entry->is_array() && entry->size() == 2) {
    const json::Value &type = entry->at(size_t{0});
    const json::Value &value = entry->at(size_t{1});
    if (type.is_string() && type.as_string() == "address" && value.is_string()) {
      out.set("address", value.as_string());
      out.set("type", "contact");
      return out;
    }
  }
  throw CommandError("Invalid Zuno address or alias: " + halvoren::quoted(key));
}

std::string resolve_destination(const Abstract_Wallet &wallet, const std::string &key, bool nocheck) {
  json::Object out = resolve_contact(wallet, key);
  const json::Value *type = out.find("type");
  const json::Value *validated = out.find("validated");
  if (!nocheck && type && type->is_string() && type->as_string() == "openalias" && validated && !validated->truthy())
    throw CommandError("cannot verify alias: " + halvoren::quoted(key));
  return out.at("address").as_string();
}

}  // namespace halvoren
