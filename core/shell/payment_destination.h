// What a payment command's destination asks to be paid: an address, contact or alias
// with the amount the user gave, or a payment URI (its address and amount, or the
// merchant's payment request it points at, fetched and checked).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/json.h"
#include "core/wallet/wallet.h"
#include "core/wallet/x509_chain.h"

namespace halvoren {

class Commands;
class SimpleConfig;

// One output: an amount in ZUNO (text or number; "!" for everything) to an address.
// CommandError "Invalid Zuno address: ..." or "Invalid amount: ..." otherwise.
PartialTxOutput payment_output(const std::string &address, const json::Value &amount);

// The authorities trusted for signed payment requests: the PEM bundle of the "ca_bundle"
// setting, else the system's. Read once per bundle path.
std::shared_ptr<const TrustedCAs> trusted_cas(const SimpleConfig &config);

// The outputs paying `destination`:
//   "zuno:ADDRESS?amount=..."    the address; a URI amount must equal `amount`
//   "...?r=URL", "pay:?r=URL"    the outputs of the payment request at URL ("file:"
//                                 URLs also offline, others only with the network), which
//                                 must verify and not have expired; `amount` must equal
//                                 its total
//   anything else                resolve_destination (address, contact or alias)
// CommandError saying why otherwise.
boost::asio::awaitable<PaymentOutputs> destination_outputs(Commands &c, Abstract_Wallet &wallet,
                                                           std::string destination, json::Value amount,
                                                           bool nocheck);

}  // namespace halvoren
