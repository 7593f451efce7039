// Upgrade steps of the stored invoices and payment requests.
#include <exception>
#include <limits>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"
#include "core/wallet/db_upgrade_bip70.h"
#include "core/wallet/db_upgrade_steps.h"

namespace halvoren::db_upgrade_detail {

namespace {

constexpr int PR_TYPE_ONCHAIN = 0;

// Calls fn(key, record) for every record of the named map (absent: none).
template <class Fn>
void for_each_record(json::Object &doc, const char *map_name, Fn fn) {
  json::Object *records = find_map(doc, map_name, map_name);
  if (!records) return;
  for (auto &[key, record] : *records) fn(key, as_map(record, std::string(map_name) + " entry " + key));
}

template <class Fn>
void for_each_invoice_and_request(json::Object &doc, Fn fn) {
  for_each_record(doc, "invoices", fn);
  for_each_record(doc, "payment_requests", fn);
}

// The record's type; a record without one is on-chain.
json::Value record_type(const json::Object &record) {
  json::Value type = get_or_null(record, "type");
  return type.is_null() ? json::Value(PR_TYPE_ONCHAIN) : type;
}

bool is_onchain(const json::Object &record) { return record_type(record) == json::Value(PR_TYPE_ONCHAIN); }

// The record's type for a message: numbers as written, texts as they are.
std::string type_text(const json::Value &type) {
  if (type.is_number()) return type.number_text();
  if (type.is_string()) return type.as_string();
  return json::dump(type);
}

void set_zero_when_missing(json::Object &record, std::string_view key) {
  const json::Value *v = record.find(key);
  if (!v || v->is_null()) record.set(key, 0);
}

json::Object invoice_from_bip70(const std::string &key, const std::string &hex, const json::Object &record) {
  std::optional<StoredPaymentRequest> pr;
  if (is_hex_str(hex)) pr = read_stored_payment_request(bfh(hex));
  if (!pr) malformed("invoice " + key + " holds a payment request that cannot be read");
  int64_t amount = 0;
  json::Array outputs;
  for (const TxOutput &o : pr->outputs) {
    if (o.value > std::numeric_limits<int64_t>::max() - amount) malformed("invoice " + key + " amount overflows");
    amount += o.value;
    outputs.push_back(o.to_legacy_tuple());
  }
  // An expiry of 0 means "never", which the record writes as exp 0.
  int64_t exp = pr->expires ? pr->expires - pr->time : 0;
  return json::Object{{"type", PR_TYPE_ONCHAIN},
                      {"amount", amount},
                      {"bip70", hex},
                      {"exp", exp},
                      {"id", pr->id},
                      {"message", pr->memo},
                      {"outputs", std::move(outputs)},
                      {"time", pr->time},
                      {"requestor", get_or_null(record, "requestor")}};
}

}  // namespace

void convert_requests_and_bip70_invoices_25(json::Object &doc) {
  for_each_record(doc, "payment_requests", [](const std::string &key, json::Object &r) {
    const json::Value *address = r.find("address");
    if (!address || !address->is_string() || address->as_string() != key) return;
    r = json::Object{{"address", key},
                     {"amount", get_or_null(r, "amount")},
                     {"exp", get_or_null(r, "exp")},
                     {"id", get_or_null(r, "id")},
                     {"memo", get_or_null(r, "memo")},
                     {"time", get_or_null(r, "time")},
                     {"type", PR_TYPE_ONCHAIN}};
  });
  for_each_record(doc, "invoices", [](const std::string &key, json::Object &r) {
    std::optional<std::string> hex = find_text(r, "hex", "the payment request of invoice " + key);
    if (!hex || hex->empty()) return;
    json::Object converted = invoice_from_bip70(key, *hex, r);
    if (converted.at("id").as_string() == key) r = std::move(converted);
  });
}

void convert_invoice_records_29(json::Object &doc) {
  for_each_invoice_and_request(doc, [](const std::string &, json::Object &r) {
    json::Value type = record_type(r);
    json::Value message = get_or_null(r, "message");
    if (!message.truthy()) message = get_or_null(r, "memo");
    if (!message.truthy()) message = "";
    json::Value exp = get_or_null(r, "exp");
    if (!exp.truthy()) exp = 0;
    const json::Value *time = r.find("time");
    json::Object item{{"type", type},
                      {"message", std::move(message)},
                      {"amount", get_or_null(r, "amount")},
                      {"exp", std::move(exp)},
                      {"time", time ? *time : json::Value(0)}};
    if (type == json::Value(PR_TYPE_ONCHAIN)) {
      json::Value address = get_or_null(r, "address");
      json::Value outputs = get_or_null(r, "outputs");
      if (address.truthy()) outputs = json::Array{json::Array{0, address, get_or_null(r, "amount")}};
      item.set("outputs", std::move(outputs));
      item.set("id", get_or_null(r, "id"));
      item.set("bip70", get_or_null(r, "bip70"));
      item.set("requestor", get_or_null(r, "requestor"));
    } else {
      item.set("rhash", get_or_null(r, "rhash"));
      item.set("invoice", get_or_null(r, "invoice"));
    }
    r = std::move(item);
  });
}

void rename_amount_30(json::Object &doc) {
  for_each_invoice_and_request(doc, [](const std::string &, json::Object &r) {
    if (!is_onchain(r)) throw WalletFileException("unknown invoice type: " + type_text(record_type(r)));
    json::Value amount = get_or_null(r, "amount");
    r.erase("amount");
    r.set("amount_sat", std::move(amount));
  });
}

void zero_missing_numbers_31(json::Object &doc) {
  for_each_invoice_and_request(doc, [](const std::string &, json::Object &r) {
    if (!is_onchain(r)) return;
    for (const char *key : {"amount_sat", "exp", "time"}) set_zero_when_missing(r, key);
  });
}

void drop_invoices_without_outputs_32(json::Object &doc) {
  json::Object *invoices = find_map(doc, "invoices", "invoices");
  if (!invoices) return;
  json::Object kept;
  for (auto &[key, record] : *invoices) {
    const json::Object &r = as_map(record, "invoices entry " + key);
    if (is_onchain(r) && get_or_null(r, "outputs").is_null()) continue;
    kept.set(key, std::move(record));
  }
  *invoices = std::move(kept);
}

void add_invoice_height_33(json::Object &doc) {
  for_each_invoice_and_request(doc, [](const std::string &, json::Object &r) {
    if (is_onchain(r)) set_zero_when_missing(r, "height");
  });
}

}  // namespace halvoren::db_upgrade_detail
