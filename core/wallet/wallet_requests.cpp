// Payment requests (to be paid to the wallet) and invoices (to be paid by it), kept as
// their stored records in "payment_requests" and "invoices".
#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

#include "core/foundations/address.h"
#include "core/foundations/base58.h"
#include "core/foundations/bytes.h"
#include "core/foundations/hash.h"
#include "core/foundations/units.h"
#include "core/wallet/payment_records.h"
#include "core/wallet/payment_uri.h"
#include "core/wallet/wallet.h"

namespace halvoren {

using namespace payment_records;

namespace {

// Type tag written as the first element of each [type, address, amount] output triple.
constexpr int TYPE_ADDRESS = 0;

// Fields shared by exported requests and invoices.
json::Object exported_common(const json::Value &record, int status) {
  json::Object out;
  const json::Value *amount = record.find("amount_sat");
  const bool max = amount && spends_max(*amount);
  out.set("amount_BTC", max ? format_satoshis_plain(AmountArg(SpendMax{})) : format_satoshis_plain(amount_sat(record)));
  out.set("message", text_field(record, "message"));
  out.set("timestamp", int_field(record, "time"));
  out.set("expiration", int_field(record, "exp"));
  out.set("status", status);
  out.set("status_str", invoice_status_text(status));
  out.set("amount_sat", max ? json::Value("!") : json::Value(amount_sat(record)));
  return out;
}

}  // namespace

// Unlisted status values, PR_UNKNOWN among them, map to "Unknown".
const char *invoice_status_text(int status) {
  switch (status) {
    case PR_UNPAID: return "Unpaid";
    case PR_EXPIRED: return "Expired";
    case PR_PAID: return "Paid";
    case PR_INFLIGHT: return "In progress";
    case PR_FAILED: return "Failed";
    case PR_ROUTING: return "Computing route...";
    default: return "Unknown";
  }
}

// ---- requests

json::Value Abstract_Wallet::make_payment_request(const std::string &address, int64_t amount,
                                                  const std::string &message,
                                                  std::optional<int64_t> expiration) const {
  const int64_t now = now_seconds();
  json::Object request;
  request.set("type", PR_TYPE_ONCHAIN);
  request.set("message", message);
  request.set("amount_sat", amount);
  request.set("exp", expiration.value_or(0));
  request.set("time", now);
  request.set("id", bh2u(sha256d(address + std::to_string(now))).substr(0, 10));
  request.set("outputs", json::Array{json::Array{TYPE_ADDRESS, address, amount}});
  // The current local height is stored so that status checks can ignore coins the address got in
  // blocks before this height.
  request.set("height", static_cast<int64_t>(get_local_height()));
  return json::Value(std::move(request));
}

// Checks in order: address syntax, ownership, then that the address is not set aside for mixing.
void Abstract_Wallet::check_request_address(const std::string &address) const {
  if (!is_address(address)) throw HalvorenError("Invalid Zuno address.");
  if (!is_mine(address)) throw HalvorenError("Address not in wallet.");
  if (db().get_fuzo_addresses().count(address)) throw HalvorenError("Address is reserved for Fuzo use.");
}

// Requests are keyed by their first address, so a new request for an address replaces the old one.
// The address label becomes the message. Nothing is saved to disk here.
void Abstract_Wallet::store_payment_request(const json::Value &request) {
  const std::string address = first_address(request);
  db().get_dict("payment_requests")->set(address, request);
  set_label(address, text_field(request, "message"));
}

void Abstract_Wallet::add_payment_request(const json::Value &request) {
  check_request_address(first_address(request));
  store_payment_request(request);
  save_db();
}

std::optional<json::Value> Abstract_Wallet::get_request(const std::string &key) const {
  json::Value request = db().get_dict("payment_requests")->get(key, json::Value());
  if (request.is_null()) return std::nullopt;
  return request;
}

// Only coins mined at or after the request's height count, along with unconfirmed ones, whose
// height is 0 or below.
PaymentStatus Abstract_Wallet::get_onchain_request_status(const json::Value &request) const {
  const int64_t amount = amount_sat(request);
  const int64_t since = int_field(request, "height");
  std::vector<std::pair<int64_t, int64_t>> coins;  // (confirmations, value)
  for (const auto &[outpoint, coin] : get_addr_io(first_address(request)).received) {
    if (coin.height > 0 && coin.height < since) continue;
    coins.emplace_back(get_tx_height(outpoint.substr(0, outpoint.find(':'))).conf, coin.value);
  }
  // Sorting (confirmations, value) pairs in descending order takes the most confirmed coins first.
  // The confirmations reported are those of the last coin needed to reach the amount. Example:
  // asking 100 from coins (5, 60), (2, 50) and (0, 70) gives PAID with 2 confirmations.
  std::sort(coins.rbegin(), coins.rend());
  int64_t sum = 0;
  for (const auto &[conf, value] : coins) {
    sum += value;
    if (sum >= amount) return {PR_PAID, conf};
  }
  // When the coins fall short, or there are none, the request is expired or unpaid according to
  // is_expired.
  return {is_expired(request) ? PR_EXPIRED : PR_UNPAID, std::nullopt};
}

PaymentStatus Abstract_Wallet::get_request_status(const std::string &key) const {
  auto request = get_request(key);
  if (!request) return {PR_UNKNOWN, std::nullopt};
  return get_onchain_request_status(*request);
}

std::string Abstract_Wallet::get_request_URI(const json::Value &request) const {
  const std::string address = first_address(request);
  std::vector<std::pair<std::string, std::string>> extra;
  // time and exp go into the URI only when they are non-zero.
  if (int64_t time = int_field(request, "time")) extra.emplace_back("time", std::to_string(time));
  if (int64_t exp = int_field(request, "exp")) extra.emplace_back("exp", std::to_string(exp));
  // A request signed with an alias carries the signature; the message is then the one
  // that was signed, whatever the address's label has become since.
  const std::string name = text_field(request, "name");
  const std::string sig = text_field(request, "sig");
  if (!name.empty() && !sig.empty() && is_hex_str(sig)) {
    extra.emplace_back("name", name);
    // The signature is stored as hex and travels in the URI as base58.
    extra.emplace_back("sig", base_encode(bfh(sig), 58));
    return create_bip21_uri(address, amount_sat(request), text_field(request, "message"), extra);
  }
  // Without a valid signed alias the message is the address's current label, so relabelling the
  // address changes the URI.
  return create_bip21_uri(address, amount_sat(request), get_label(address), extra);
}

json::Value Abstract_Wallet::export_request(const json::Value &request) const {
  const PaymentStatus status = get_onchain_request_status(request);
  const std::string address = first_address(request);
  json::Object out = exported_common(request, status.status);
  out.set("address", address);
  out.set("URI", get_request_URI(request));
  if (status.confirmations) out.set("confirmations", *status.confirmations);

  // The pay-server links appear only when payserver_address is set and non-empty. A non-empty
  // ssl_keyfile switches to https and adds the bip70 link; the root path defaults to "/r".
  if (std::optional<std::string> server = config().get_string("payserver_address"); server && !server->empty()) {
    const bool tls = config().get_string("ssl_keyfile").value_or("") != "";
    const std::string base = (tls ? "https://" : "http://") + *server;
    out.set("view_url", base + config().get_string("payserver_root").value_or("/r") + "/pay?id=" + address);
    if (tls) out.set("bip70_url", base + "/bip70/" + address + ".bip70");
  }
  return json::Value(std::move(out));
}

std::optional<json::Value> Abstract_Wallet::get_formatted_request(const std::string &key) const {
  auto request = get_request(key);
  if (!request) return std::nullopt;
  return export_request(*request);
}

std::vector<json::Value> Abstract_Wallet::get_sorted_requests() const {
  std::vector<json::Value> requests;
  json::Value stored = db().get_dict("payment_requests")->to_json();
  if (stored.is_object())
    for (const auto &[key, request] : stored.as_object()) requests.push_back(request);
  // stable_sort keeps the stored order among requests that share a time.
  std::stable_sort(requests.begin(), requests.end(), [](const json::Value &a, const json::Value &b) {
    return int_field(a, "time") < int_field(b, "time");
  });
  return requests;
}

bool Abstract_Wallet::remove_payment_request(const std::string &address) {
  return db().get_dict("payment_requests")->erase(address);
}

// Writes the database only when something was removed.
bool Abstract_Wallet::delete_request(const std::string &key) {
  const bool removed = remove_payment_request(key);
  if (removed) save_db();
  return removed;
}

void Abstract_Wallet::clear_requests() {
  db().get_dict("payment_requests")->clear();
  save_db();
}

// ---- invoices

json::Value Abstract_Wallet::create_invoice(const PaymentOutputs &outputs, const std::string &message,
                                            const std::optional<json::Value> &uri_fields) const {
  json::Array legacy;
  int64_t total = 0;
  bool max = false;
  for (const auto &output : outputs) {
    json::Value triple = output.to_legacy_tuple();
    if (output.spend_max) {
      max = true;
      triple.as_array().back() = json::Value("!");
    } else {
      total += output.value;
    }
    legacy.push_back(std::move(triple));
  }
  // With URI fields, time and exp come from the URI; otherwise the invoice is stamped now and gets
  // exp 0.
  const int64_t time = uri_fields ? int_field(*uri_fields, "time") : now_seconds();
  const int64_t exp = uri_fields ? int_field(*uri_fields, "exp") : 0;
  json::Object invoice;
  invoice.set("type", PR_TYPE_ONCHAIN);
  invoice.set("message", message);
  invoice.set("amount_sat", max ? json::Value("!") : json::Value(total));
  invoice.set("exp", exp);
  invoice.set("time", time);
  // The id hashes the serialized output triples together with the time, so identical outputs at a
  // different time give a different id.
  invoice.set("id", bh2u(sha256d(json::dump(json::Value(legacy)) + std::to_string(time))).substr(0, 10));
  invoice.set("outputs", std::move(legacy));
  invoice.set("height", static_cast<int64_t>(get_local_height()));
  return json::Value(std::move(invoice));
}

// Accepts only objects that carry a "type" equal to PR_TYPE_ONCHAIN. An invoice that is already
// paid is still stored, with only a log line.
void Abstract_Wallet::save_invoice(const json::Value &invoice) {
  if (!invoice.is_object() || int_field(invoice, "type") != PR_TYPE_ONCHAIN || !invoice.find("type"))
    throw HalvorenError("Unsupported invoice type");
  const std::string key = text_field(invoice, "id");
  // The invoice's scripts are indexed under its id before the record is stored.
  register_invoice_scripts(key, invoice);
  if (is_onchain_invoice_paid(invoice).first) wallet_log_info("saving invoice... but it is already paid!");
  db().get_dict("invoices")->set(key, invoice);
  save_db();
}

std::vector<json::Value> Abstract_Wallet::get_invoices() const {
  std::vector<json::Value> invoices;
  json::Value stored = db().get_dict("invoices")->to_json();
  if (stored.is_object())
    for (const auto &[key, invoice] : stored.as_object()) invoices.push_back(invoice);
  return invoices;
}

std::optional<json::Value> Abstract_Wallet::get_invoice(const std::string &key) const {
  json::Value invoice = db().get_dict("invoices")->get(key, json::Value());
  if (invoice.is_null()) return std::nullopt;
  return invoice;
}

bool Abstract_Wallet::delete_invoice(const std::string &key) {
  const bool removed = db().get_dict("invoices")->erase(key);
  if (!removed) return false;
  db().get_dict("invoices_ext")->erase(key);
  {
    // The script index is shared with transaction handling, so it is changed only under
    // transaction_lock.
    std::lock_guard guard(transaction_lock);
    for (auto &[script, keys] : invoices_by_script_) keys.erase(key);
  }
  save_db();
  return true;
}

void Abstract_Wallet::clear_invoices() {
  db().get_dict("invoices")->clear();
  db().get_dict("invoices_ext")->clear();
  {
    std::lock_guard guard(transaction_lock);
    invoices_by_script_.clear();
  }
  save_db();
}

std::pair<bool, std::vector<std::string>> Abstract_Wallet::is_onchain_invoice_paid(const json::Value &invoice) const {
  auto scripts = output_scripts(invoice);
  if (!scripts) return {false, {}};
  std::map<std::string, int64_t> wanted;  // script hex → amount asked of it
  // Amounts asked of the same script are added up: outputs of 30 and 20 to one script need 50
  // received there.
  for (const auto &[script, amount] : *scripts) wanted[script] += amount;
  const int64_t height = int_field(invoice, "height");
  std::vector<std::string> relevant;
  std::lock_guard guard(transaction_lock);
  for (const auto &[script, amount] : wanted) {
    std::set<PrevoutEntry> prevouts = db().get_prevouts_by_scripthash(script_to_scripthash(script));
    // Any script with no coins at all means unpaid, whatever the other scripts got.
    if (prevouts.empty()) return {false, {}};
    int64_t received = 0;
    for (const auto &[outpoint, value] : prevouts) {
      const std::string txid = outpoint.substr(0, outpoint.find(':'));
      const int mined = get_tx_height(txid).height;
      // Coins mined at or before the invoice height are ignored; unconfirmed coins count toward
      // the amount.
      if (mined > 0 && mined <= height) continue;
      received += value;
      relevant.push_back(txid);
    }
    if (received < amount) return {false, {}};
  }
  // The txids of every coin counted are returned; the same txid can appear more than once.
  return {true, relevant};
}

int Abstract_Wallet::get_invoice_status(const json::Value &invoice) const {
  if (is_onchain_invoice_paid(invoice).first) return PR_PAID;
  return is_expired(invoice) ? PR_EXPIRED : PR_UNPAID;
}

json::Value Abstract_Wallet::export_invoice(const json::Value &invoice) const {
  json::Object out = exported_common(invoice, get_invoice_status(invoice));
  const json::Array *outputs = outputs_of(invoice);
  out.set("outputs", outputs ? json::Value(*outputs) : json::Value(json::Array{}));
  // The bip70 fields are exported only when the stored bip70 value is a string.
  if (const json::Value *bip70 = invoice.find("bip70"); bip70 && bip70->is_string()) {
    out.set("bip70", *bip70);
    out.set("requestor", text_field(invoice, "requestor"));
  }
  return json::Value(std::move(out));
}

}  // namespace halvoren
