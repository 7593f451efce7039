#include "core/shell/payment_destination.h"

#include "core/foundations/coroutine_frames.h"

#include <map>
#include <mutex>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/quoted.h"
#include "core/network/network.h"
#include "core/network/payment_request_http.h"
#include "core/shell/command.h"
#include "core/shell/command_contacts.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/shell/simple_config.h"
#include "core/shell/worker_pool.h"
#include "core/wallet/payment_uri.h"

namespace halvoren {

namespace asio = boost::asio;

namespace {

bool is_payment_uri(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(text.substr(0, colon));
  for (char &ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return scheme == ZUNO_BIP21_URI_SCHEME || scheme == PAY_URI_SCHEME;
}

// The amount the user gave, in mivs; nothing for "!" (everything).
std::optional<int64_t> given_mivs(const json::Value &amount) {
  json::Value mivs;
  try {
    mivs = satoshis(amount);
  } catch (const std::exception &) {
    throw CommandError("Invalid amount: " + repr(amount));
  }
  if (mivs.is_string()) return std::nullopt;
  if (!mivs.is_int() || mivs.as_int() < 0) throw CommandError("Invalid amount: " + repr(amount));
  return mivs.as_int();
}

}  // namespace

PartialTxOutput payment_output(const std::string &address, const json::Value &amount) {
  if (!is_address(address)) throw CommandError("Invalid Zuno address: " + halvoren::quoted(address));
  const std::optional<int64_t> mivs = given_mivs(amount);
  PartialTxOutput out = PartialTxOutput::from_address_and_value(address, mivs.value_or(0));
  out.spend_max = !mivs;
  return out;
}

std::shared_ptr<const TrustedCAs> trusted_cas(const SimpleConfig &config) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const TrustedCAs>> loaded;
  const json::Value setting = config.get("ca_bundle");
  const std::string path = setting.is_string() && !setting.as_string().empty() ? setting.as_string()
                                                                              : std::string(DEFAULT_CA_BUNDLE);
  std::lock_guard guard(lock);
  std::shared_ptr<const TrustedCAs> &cas = loaded[path];
  if (!cas) cas = std::make_shared<const TrustedCAs>(TrustedCAs::from_pem_file(path));
  return cas;
}

asio::awaitable<PaymentOutputs> destination_outputs(Commands &c, Abstract_Wallet &wallet, std::string destination,
                                                    json::Value amount, bool nocheck) {
  if (!is_payment_uri(destination)) {
    const std::string address = co_await resolve_destination(c, wallet, destination, nocheck);
    co_return PaymentOutputs{payment_output(address, amount)};
  }
  json::Object fields;
  try {
    fields = parse_URI(destination);
  } catch (const InvalidBitcoinURI &e) {
    throw CommandError(e.what());
  }
  const std::optional<int64_t> wanted = given_mivs(amount);
  const bool points_at_request = fields.contains("r") || (fields.contains("name") && fields.contains("sig"));
  if (!points_at_request) {
    const json::Value *address = fields.find("address");
    if (!address || !address->is_string()) throw CommandError("The payment URI names no address");
    if (const json::Value *uri_amount = fields.find("amount"); uri_amount && uri_amount->is_int()) {
      if (wanted != uri_amount->as_int())
        throw CommandError("The amount does not match the payment URI, which asks for " +
                           format_coin(uri_amount->as_int()) + " ZUNO");
    }
    co_return PaymentOutputs{payment_output(address->as_string(), amount)};
  }

  PaymentHttp http;
  if (Network *network = c.network()) {
    http.send = [network](HttpRequest request) { return network->http(std::move(request)); };
  } else if (const json::Value *r = fields.find("r");
             r && r->is_string() && !r->as_string().starts_with("file:") && !fields.contains("sig")) {
    throw CommandError("Fetching a payment request needs the network: run this command through the daemon");
  }
  PaymentRequest fetched = co_await payment_request_from_uri(fields, http);
  auto request = std::make_shared<PaymentRequest>(std::move(fetched));
  std::shared_ptr<const TrustedCAs> cas = request->is_signed() ? trusted_cas(c.config()) : nullptr;
  std::shared_ptr<AliasResolver> aliases = alias_resolver(c);
  std::function<bool()> verify = [request, cas, aliases] { return request->verify(cas.get(), aliases.get()); };
  const bool verified = co_await on_worker<bool>(std::move(verify));
  if (!verified) throw CommandError(request->error.value_or("The payment request could not be verified"));
  if (request->has_expired()) throw CommandError("The payment request has expired");

  PaymentOutputs outputs;
  for (const PaymentRequestOutput &output : request->message.details.outputs) {
    const std::optional<std::string> address = script_to_address(bh2u(output.script));
    if (!address) throw CommandError("only addresses are allowed as outputs");
    outputs.push_back(PartialTxOutput::from_address_and_value(*address, static_cast<int64_t>(output.amount)));
  }
  if (outputs.empty()) throw CommandError("The payment request has no outputs");
  const uint64_t total = request->get_amount();
  if (!wanted || static_cast<uint64_t>(*wanted) != total)
    throw CommandError("The amount does not match the payment request, which asks for " +
                       format_coin(static_cast<int64_t>(total)) + " ZUNO");
  co_return outputs;
}

}  // namespace halvoren
