#include "core/keys/bip39.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <stdexcept>

#include "core/foundations/address.h"
#include "core/foundations/hash.h"
#include "core/keys/mnemonic.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace asio = boost::asio;
using boost::multiprecision::cpp_int;

namespace {

std::string join_blanks(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Runs the tasks concurrently on the current executor and waits for all of them;
// the first failure is rethrown once all have finished.
template <typename T>
asio::awaitable<std::vector<T>> all_of(std::vector<asio::awaitable<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<T>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto &t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  if (ops.empty()) co_return std::vector<T>{};
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (auto &e : errors)
    if (e) std::rethrow_exception(e);
  co_return std::move(results);
}

asio::awaitable<bool> address_used(HistorySource &network, std::string scripthash) {
  json::Value history = co_await network.get_history_for_scripthash(std::move(scripthash));
  co_return history.size() > 0;
}

asio::awaitable<json::Array> scan_entry(HistorySource &network, GetAccountXpub get_account_xpub, json::Object entry) {
  json::Array found;
  const std::string description = entry.at("description").as_string();
  const std::string script_type = entry.at("script_type").as_string();
  const json::Value *it = entry.find("iterate_accounts");
  const bool iterate = it && it->truthy();
  Bip32Path path = convert_bip32_path_to_list_of_uint32(entry.at("derivation_path").as_string());
  if (path.empty()) throw std::invalid_argument("account discovery needs a non-empty derivation path");
  for (;;) {
    BIP32Node account = BIP32Node::from_xkey(get_account_xpub(path));
    BIP32Node receiving = account.subkey_at_public_derivation(Bip32Path{0});
    std::vector<asio::awaitable<bool>> queries;
    for (uint32_t i = 0; i < 20; ++i) {
      Bytes pub = public_child_pubkey(receiving.pubkey_bytes(), receiving.chaincode(), i);
      std::string address = pubkey_to_address(script_type, bh2u(pub));
      queries.push_back(address_used(network, address_to_scripthash(address)));
    }
    std::vector<bool> used = co_await all_of(std::move(queries));
    bool has_history = false;
    for (bool u : used) has_history = has_history || u;
    if (!has_history) break;
    std::string desc = description;
    if (iterate) desc += " (Account " + std::to_string(path.back() & ~BIP32_PRIME) + ")";
    found.push_back(json::Object{{"description", desc},
                                 {"derivation_path", convert_bip32_intpath_to_strpath(path)},
                                 {"script_type", script_type}});
    if (!iterate) break;
    uint32_t last = path.back();
    if (last == 0xFFFFFFFFu || ((last + 1) & BIP32_PRIME) != (last & BIP32_PRIME)) break;
    path.back() = last + 1;
  }
  co_return found;
}

}  // namespace

Bytes bip39_to_seed(std::string_view phrase, std::string_view passphrase) {
  std::string password = nfkd(join_blanks(split_whitespace(phrase)));
  std::string salt = "mnemonic" + nfkd(passphrase);
  Bytes out(64);
  int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()), 2048,
                             EVP_sha512(), 64, out.data());
  wipe(password);
  wipe(salt);
  if (ok != 1) throw std::runtime_error("PBKDF2 failed");
  return out;
}

std::pair<bool, bool> bip39_is_checksum_valid(std::string_view phrase) {
  auto wordlist = Wordlist::from_file("english.txt");
  std::vector<std::string> words = split_whitespace(phrase);
  cpp_int number = 0;
  bool known = true;
  for (auto &w : words) {
    auto k = wordlist->index_of(nfkd(w));
    wipe(w);
    if (!k) known = false;
    else number = (number << 11) | *k;
  }
  if (!known) return {false, false};
  const size_t n = words.size();
  if (n != 12 && n != 15 && n != 18 && n != 21 && n != 24) return {false, true};
  const unsigned cs = static_cast<unsigned>(n / 3);
  const cpp_int checksum = number & ((cpp_int(1) << cs) - 1);
  const cpp_int entropy = number >> cs;
  Bytes entropy_bytes;
  export_bits(entropy, std::back_inserter(entropy_bytes), 8, true);
  const size_t size = cs * 4;
  if (entropy_bytes.size() < size) entropy_bytes.insert(entropy_bytes.begin(), size - entropy_bytes.size(), 0);
  if (entropy == 0) entropy_bytes.assign(size, 0);
  Bytes h = sha256(entropy_bytes);
  wipe(entropy_bytes);
  const unsigned expected = h[0] >> (8 - cs);
  return {checksum == expected, true};
}

asio::awaitable<json::Array> account_discovery(HistorySource &network, GetAccountXpub get_account_xpub,
                                               json::Value wallet_formats) {
  std::vector<asio::awaitable<json::Array>> scans;
  if (wallet_formats.is_array())
    for (const json::Value &entry : wallet_formats.as_array())
      scans.push_back(scan_entry(network, get_account_xpub, entry.as_object()));
  std::vector<json::Array> per_entry = co_await all_of(std::move(scans));
  json::Array out;
  for (auto &accounts : per_entry)
    for (auto &a : accounts) out.push_back(std::move(a));
  co_return out;
}

}  // namespace halvoren
