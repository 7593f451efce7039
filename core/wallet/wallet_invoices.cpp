// Invoices beyond making and paying them: BIP 70 invoices, their extensions, the
// output scripts watched for paid detection, labels and request events for incoming
// transactions, and invoice and request files.
#include <limits>
#include <mutex>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"
#include "core/foundations/paths.h"
#include "core/wallet/db_upgrade_bip70.h"
#include "core/wallet/payment_records.h"
#include "core/wallet/wallet.h"

namespace halvoren {

using namespace payment_records;

namespace {

// Fields of an invoice record; everything else of an imported record is its extension.
const std::set<std::string> &invoice_fields() {
  // On import, keys in this set stay on the invoice record; every other key goes into the
  // extension record.
  static const std::set<std::string> fields = {"type", "message", "amount_sat", "exp",  "time",
                                               "id",   "outputs", "bip70",      "requestor", "height"};
  return fields;
}

// Any top-level value other than an array is rejected; errors from reading the file propagate
// unchanged.
json::Array read_record_list(const std::filesystem::path &path) {
  json::Value data = read_json_file(path);
  if (!data.is_array()) throw FileImportFailed("expected a list of records");
  return data.as_array();
}

// An invoice record that the wallet can store and check: on chain, with an id, integer
// times and well-formed outputs.
bool is_storable_invoice(const json::Value &record) {
  if (!record.is_object()) return false;
  const json::Value *type = record.find("type");
  const json::Value *id = record.find("id");
  if (!type || !type->is_int() || type->as_int() != PR_TYPE_ONCHAIN) return false;
  if (!id || !id->is_string() || id->as_string().empty()) return false;
  for (const char *key : {"time", "exp", "height"})
    if (const json::Value *v = record.find(key); v && !v->is_int()) return false;
  const json::Value *amount = record.find("amount_sat");
  // An amount may be absent, null, an integer or the spend-max marker that spends_max recognises.
  if (amount && !amount->is_null() && !amount->is_int() && !spends_max(*amount)) return false;
  auto scripts = output_scripts(record);
  return scripts && !scripts->empty();
}

}  // namespace

// Parses a stored payment request into an on-chain invoice record, summing the output values for
// the amount; every parse or range failure throws the same message.
json::Value Abstract_Wallet::create_invoice_from_bip70(const Bytes &raw,
                                                       const std::optional<std::string> &requestor) const {
  auto request = read_stored_payment_request(raw);
  if (!request || request->outputs.empty()) throw HalvorenError("cannot parse payment request");
  int64_t amount = 0;
  json::Array outputs;
  for (const TxOutput &o : request->outputs) {
    // Checked before adding, so a negative value or a sum past the int64 maximum is rejected
    // rather than wrapped.
    if (o.value < 0 || o.value > std::numeric_limits<int64_t>::max() - amount)
      throw HalvorenError("cannot parse payment request");
    amount += o.value;
    outputs.push_back(o.to_legacy_tuple());
  }
  auto first = request->outputs.front().address();
  json::Object invoice;
  invoice.set("type", PR_TYPE_ONCHAIN);
  invoice.set("message", request->memo);
  invoice.set("amount_sat", amount);
  // An expiry date of 0 means "never", which the record writes as exp 0.
  invoice.set("exp", request->expires ? request->expires - request->time : 0);
  invoice.set("time", request->time);
  // Only a verified signer vouches for the request's own id.
  invoice.set("id", requestor ? request->id : first.value_or(request->id));
  invoice.set("outputs", std::move(outputs));
  invoice.set("bip70", bh2u(raw));
  invoice.set("requestor", requestor ? json::Value(*requestor) : json::Value());
  // Stores the local chain height at the moment the invoice is created.
  invoice.set("height", static_cast<int64_t>(get_local_height()));
  return json::Value(std::move(invoice));
}

json::Value Abstract_Wallet::create_invoice_ext(const std::string & /*key*/, bool is_fuzo, int tx_type,
                                                const std::string &extra_payload) {
  json::Object ext;
  ext.set("tx_type", tx_type);
  ext.set("extra_payload", extra_payload);
  ext.set("is_fuzo", is_fuzo);
  return json::Value(std::move(ext));
}

void Abstract_Wallet::save_invoice_ext(const std::string &key, const json::Value &ext, bool save) {
  // Passing save as false lets a caller batch several changes before a single save_db.
  db().get_dict("invoices_ext")->set(key, ext);
  if (save) save_db();
}

json::Value Abstract_Wallet::get_invoice_ext(const std::string &key) const {
  json::Value ext = db().get_dict("invoices_ext")->get(key, json::Value());
  // A stored value that is not an object yields a fresh default extension, which is not written
  // back.
  return ext.is_object() ? ext : create_invoice_ext(key);
}

// ---- paid detection

void Abstract_Wallet::register_invoice_scripts(const std::string &key, const json::Value &invoice) {
  // Invoices whose scripts cannot be read are skipped; the index maps a hex script to the set of
  // invoice keys paying to it, so several invoices can share one script.
  auto scripts = output_scripts(invoice);
  if (!scripts) return;
  std::lock_guard guard(transaction_lock);
  for (const auto &[script, amount] : *scripts) invoices_by_script_[script].insert(key);
}

void Abstract_Wallet::rebuild_invoice_scripts() {
  {
    // The index is cleared under the lock, and each re-registration takes the lock again, so
    // between these steps other threads can see a partly rebuilt index.
    std::lock_guard guard(transaction_lock);
    invoices_by_script_.clear();
  }
  for (const json::Value &invoice : get_invoices()) register_invoice_scripts(text_field(invoice, "id"), invoice);
}

std::vector<json::Value> Abstract_Wallet::get_relevant_invoices_for_tx(const Transaction &tx) const {
  std::set<std::string> keys;
  {
    // Only the index lookup holds transaction_lock; fetching invoices and checking payment happen
    // after it is released.
    std::lock_guard guard(transaction_lock);
    for (size_t i = 0; i < tx.num_outputs(); ++i) {
      auto found = invoices_by_script_.find(bh2u(tx.txout(i).scriptpubkey));
      if (found != invoices_by_script_.end()) keys.insert(found->second.begin(), found->second.end());
    }
  }
  const std::string txid = tx.txid().value_or("");
  std::vector<json::Value> relevant;
  for (const std::string &key : keys) {
    auto invoice = get_invoice(key);
    if (!invoice) continue;
    auto [paid, txids] = is_onchain_invoice_paid(*invoice);
    // An invoice is relevant only if it counts as paid and this transaction is among the
    // transactions paying it.
    if (paid && std::find(txids.begin(), txids.end(), txid) != txids.end()) relevant.push_back(*invoice);
  }
  return relevant;
}

void Abstract_Wallet::label_tx_from_invoices(const Transaction &tx) {
  auto txid = tx.txid();
  if (!txid) return;
  // Most transactions pay no invoice: look that up before the label.
  const std::vector<json::Value> invoices = get_relevant_invoices_for_tx(tx);
  // An existing label is never overwritten.
  if (invoices.empty() || !get_label_for_txid(*txid).empty()) return;
  std::string label;
  for (const json::Value &invoice : invoices) {
    const std::string message = text_field(invoice, "message");
    if (message.empty()) continue;
    // Non-empty messages are joined with "; ", e.g. "rent" and "fee" give "rent; fee".
    if (!label.empty()) label += "; ";
    label += message;
  }
  if (!label.empty()) set_label(*txid, label);
}

bool Abstract_Wallet::add_transaction(const std::shared_ptr<const Transaction> &tx, bool allow_unrelated) {
  const bool added = AddressSynchronizer::add_transaction(tx, allow_unrelated);
  // Labelling only follows when the base class reports the transaction as added.
  if (added && tx) label_tx_from_invoices(*tx);
  return added;
}

void Abstract_Wallet::receive_tx_callback(const std::string &txid, const std::shared_ptr<const Transaction> &tx,
                                          int height) {
  AddressSynchronizer::receive_tx_callback(txid, tx, height);
  // For each output whose address has a stored request, its current status is sent to the event
  // sink; with no sink installed nothing is sent.
  auto sink = wallet_layer_hooks().event_sink;
  if (!sink || !tx) return;
  for (size_t i = 0; i < tx->num_outputs(); ++i) {
    auto address = tx->txout(i).address();
    if (!address) continue;
    if (auto request = get_request(*address)) sink->on_request_status(*this, *address, get_onchain_request_status(*request).status);
  }
}

// ---- files

void Abstract_Wallet::import_invoices(const std::filesystem::path &path) {
  const json::Array records = read_record_list(path);
  // All records are validated before any is stored, so one bad record aborts the import with
  // nothing written.
  for (const json::Value &record : records)
    if (!is_storable_invoice(record)) throw FileImportFailed("Invalid invoice record");
  for (const json::Value &record : records) {
    json::Object invoice, ext = create_invoice_ext("").as_object();
    // Splits each record by key: invoice fields go to the invoice, everything else goes to the
    // extension, which starts from the default values.
    for (const auto &[k, v] : record.as_object()) (invoice_fields().contains(k) ? invoice : ext).set(k, v);
    const std::string key = text_field(record, "id");
    json::Value stored(std::move(invoice));
    // The scripts are indexed before the dictionaries are written, so the invoice can be matched
    // against transactions from then on.
    register_invoice_scripts(key, stored);
    db().get_dict("invoices")->set(key, stored);
    db().get_dict("invoices_ext")->set(key, json::Value(std::move(ext)));
  }
  // A single save covers the whole batch.
  save_db();
}

void Abstract_Wallet::export_invoices(const std::filesystem::path &path) const {
  json::Array out;
  for (json::Value &invoice : get_invoices()) out.push_back(std::move(invoice));
  write_json_file(path, json::Value(std::move(out)));
}

void Abstract_Wallet::export_invoices_with_ext(const std::filesystem::path &path) const {
  json::Array out;
  for (json::Value &invoice : get_invoices()) {
    json::Object merged = invoice.as_object();
    const json::Value ext = get_invoice_ext(text_field(invoice, "id"));
    // Extension keys overwrite invoice keys of the same name in the exported record.
    for (const auto &[k, v] : ext.as_object()) merged.set(k, v);
    out.push_back(json::Value(std::move(merged)));
  }
  write_json_file(path, json::Value(std::move(out)));
}

void Abstract_Wallet::import_requests(const std::filesystem::path &path) {
  const json::Array records = read_record_list(path);
  for (const json::Value &record : records) {
    // A request passes this check if it is an object with an integer time whose first address
    // check_request_address accepts; that function's HalvorenError is rethrown as
    // FileImportFailed.
    if (!record.is_object() || !record.find("time") || !record.find("time")->is_int())
      throw FileImportFailed("Invalid request record");
    try {
      check_request_address(first_address(record));
    } catch (const HalvorenError &e) {
      throw FileImportFailed(e.what());
    }
  }
  // As with invoices, storing starts only after every record has passed, then one save follows.
  for (const json::Value &record : records) store_payment_request(record);
  save_db();
}

void Abstract_Wallet::export_requests(const std::filesystem::path &path) const {
  json::Array out;
  for (json::Value &request : get_sorted_requests()) out.push_back(std::move(request));
  write_json_file(path, json::Value(std::move(out)));
}

}  // namespace halvoren
