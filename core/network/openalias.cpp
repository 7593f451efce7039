/*
 * Resolves an OpenAlias name into a coin address. The name becomes a DNS name, its TXT records are
 * fetched through dnssec_query, and the first character-string of each record is collected. The
 * first string that parse_one accepts gives the record, which carries the resolver's DNSSEC flag.
 * resolve_openalias_blocking runs the same coroutine to completion on an io_context of its own.
 */
#include "core/network/openalias.h"

#include "core/foundations/coroutine_frames.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/foundations/logging.h"
#include "core/network/await_outcome.h"

namespace halvoren {

namespace asio = boost::asio;

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<OpenAliasRecord> parse_one(std::string_view text, bool validated, std::string_view ticker) {
  const std::string prefix = "oa1:" + std::string(ticker);
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  // With ticker zuno, "oa1:zunox ..." is rejected here, while "oa1:zuno recipient..." goes on.
  if (text.size() > prefix.size() && is_alnum(text[prefix.size()])) return std::nullopt;

  constexpr std::string_view kAddressKey = "recipient_address=";
  const size_t key = text.find(kAddressKey);
  if (key == std::string_view::npos) return std::nullopt;
  const size_t start = key + kAddressKey.size();
  size_t end = start;
  while (end < text.size() && is_alnum(text[end])) ++end;
  if (end == start) return std::nullopt;

  OpenAliasRecord record;
  record.address = std::string(text.substr(start, end - start));
  record.validated = validated;
  constexpr std::string_view kNameKey = "recipient_name=";
  if (const size_t name = text.find(kNameKey); name != std::string_view::npos) {
    const size_t from = name + kNameKey.size();
    // With no ';' after the name, find gives npos and substr clamps, so the name runs to the end
    // of the text.
    record.name = std::string(text.substr(from, text.find(';', from) - from));
  } else {
    record.name = record.address;
  }
  return record;
}


}  // namespace

std::optional<OpenAliasRecord> parse_openalias_records(const std::vector<std::string> &first_strings, bool validated,
                                                       std::string_view ticker) {
  for (const std::string &text : first_strings)
    if (std::optional<OpenAliasRecord> record = parse_one(text, validated, ticker)) return record;
  return std::nullopt;
}

asio::awaitable<std::optional<OpenAliasRecord>> resolve_openalias(DnsResolverSettings settings, std::string alias) {
  for (char &c : alias)
    if (c == '@') c = '.';
  auto found = co_await outcome(dnssec_query(std::move(settings), alias, dns_type::TXT));
  if (found.second) {
    // Cancellation is rethrown so that it stops the caller instead of reading as "no record".
    if (is_cancellation(found.second)) std::rethrow_exception(found.second);
    get_logger("openalias").info("Error resolving openalias: " + error_text(found.second));
    co_return std::nullopt;
  }
  std::vector<std::string> first_strings;
  for (const DnsRecord &record : found.first->records) {
    try {
      std::vector<std::string> strings = dns_txt_strings(record.rdata);
      if (!strings.empty()) first_strings.push_back(std::move(strings.front()));
    } catch (const DnsError &) {
      // The parser already checked TXT rdata; nothing to use here if not.
    }
  }
  co_return parse_openalias_records(first_strings, found.first->validated);
}

std::optional<OpenAliasRecord> resolve_openalias_blocking(const DnsResolverSettings &settings,
                                                          const std::string &alias) {
  asio::io_context io;
  std::optional<OpenAliasRecord> record;
  std::exception_ptr error;
  asio::co_spawn(io, resolve_openalias(settings, alias),
                 [&](std::exception_ptr e, std::optional<OpenAliasRecord> value) {
                   error = e;
                   if (!e) record = std::move(value);
                 });
  io.run();
  // An exception that escaped the coroutine is rethrown on the calling thread.
  if (error) std::rethrow_exception(error);
  return record;
}

}  // namespace halvoren
