// The wallet's contact book ("contacts" in the wallet document: key -> [type, value])
// as the commands read it.
#pragma once

#include <string>

#include "core/foundations/json.h"

namespace halvoren {

class Abstract_Wallet;

// The contact map as stored.
json::Object contacts_of(const Abstract_Wallet &wallet);

// A valid address -> {"address", "type": "address"}; a contact of type "address" ->
// {"address": its value, "type": "contact"}. Names that need an OpenAlias lookup cannot
// be resolved offline: CommandError "Invalid Zuno address or alias: '<key>'".
json::Object resolve_contact(const Abstract_Wallet &wallet, const std::string &key);

// The address a destination text stands for (see resolve_contact). An alias that could
// not be validated is refused ("cannot verify alias: '<name>'") unless `nocheck`.
std::string resolve_destination(const Abstract_Wallet &wallet, const std::string &key, bool nocheck);

}  // namespace halvoren
