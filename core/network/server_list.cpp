/*
 * Converts server lists between JSON and ServerMap and keeps the recent servers file. Peers
 * replies and saved records are both parsed entry by entry, so one malformed entry is logged and
 * skipped instead of the whole list being discarded. merge_servers combines learned, default and
 * recent servers into one map, which filter_protocol turns into ServerAddr values for one
 * protocol. Recent servers are read and written as a capped JSON list of ServerAddr texts.
 */
#include "core/network/server_list.h"

#include <stdexcept>
#include <utility>

#include "core/foundations/atomic_file.h"
#include "core/foundations/logging.h"
#include "core/foundations/version.h"

namespace halvoren {

namespace fs = std::filesystem;

namespace {

Logger logger() { return get_logger("network.Network", 'n'); }

// Server lists are untrusted: only a bounded, escaped excerpt of an entry reaches the log.
std::string log_excerpt(const json::Value &value) {
  constexpr size_t kMax = 200;
  std::string text = json::dump(value, {.compact = true, .ensure_ascii = true});
  // A longer text keeps its first 200 characters followed by "..."; ensure_ascii escapes anything
  // outside ASCII, so the excerpt holds ASCII only.
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> port_from_json(const json::Value &value, std::string_view key) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.as_string();
  // A whole number becomes its decimal text, so 50002 and "50002" give the same record.
  if (value.is_integer()) return value.number_text();
  throw std::invalid_argument("\"" + std::string(key) + "\" is not a port");
}

// One peers entry; throws std::invalid_argument when malformed.
std::optional<std::pair<std::string, ServerRecord>> parse_peer(const json::Value &item, const NetworkParams &net) {
  // The IP at index 0 only has to be text; the map key comes from the host name at index 1.
  if (!item.is_array() || item.size() != 3) throw std::invalid_argument("not a list of 3 items");
  if (!item.at(0).is_string() || !item.at(1).is_string() || !item.at(2).is_array())
    throw std::invalid_argument("wrong item types");
  std::string host = item.at(1).as_string();
  ServerRecord record;
  bool has_protocol = false;
  for (const json::Value &feature_value : item.at(2).as_array()) {
    if (!feature_value.is_string()) throw std::invalid_argument("feature is not text");
    const std::string &feature = feature_value.as_string();
    // An empty feature has no first letter to switch on.
    if (feature.empty()) continue;
    const std::string rest = feature.substr(1);
    switch (feature[0]) {
      case 's':
      case 't': {
        const std::string protocol(1, feature[0]);
        std::string port = rest;
        if (port.empty()) {
          const auto it = net.DEFAULT_PORTS.find(protocol);
          if (it == net.DEFAULT_PORTS.end()) throw std::invalid_argument("no default port for " + protocol);
          port = it->second;
        }
        // Building the address also rejects an invalid port before it is stored in the record.
        try {
          // Keyed by the host as ServerAddr keeps it (an IPv6 literal without brackets).
          host = ServerAddr(host, std::string_view(port), protocol).host();
        } catch (const ServerAddrError &) {
          throw std::invalid_argument("invalid host or port");  // the excerpt shows them, bounded
        }
        record.set_port(protocol, port);
        has_protocol = true;
        break;
      }
      case 'v':
        record.version = rest;
        break;
      case 'p':
        // all_digits accepts an empty text, hence the empty case: "p" gives "0", "p10000" gives
        // "10000", and "pabc" leaves the default "-".
        if (all_digits(rest)) record.pruning = rest.empty() ? "0" : rest;
        break;
      default:
        break;
    }
  }
  // A host that announces neither "s" nor "t" is dropped without a log line.
  if (!has_protocol) return std::nullopt;
  return std::make_pair(host, std::move(record));
}

}  // namespace

const std::optional<std::string> &ServerRecord::port(std::string_view protocol) const {
  // A static empty value lets the function return a reference for any protocol.
  static const std::optional<std::string> none;
  if (protocol == "t") return tcp_port;
  if (protocol == "s") return tls_port;
  return none;
}

void ServerRecord::set_port(std::string_view protocol, std::string port) {
  if (protocol == "t")
    tcp_port = std::move(port);
  else if (protocol == "s")
    tls_port = std::move(port);
  else
    throw std::invalid_argument("invalid network protocol: " + std::string(protocol));
}

json::Value ServerRecord::to_json() const {
  json::Object out;
  // Absent ports and version are left out; pruning is always written.
  if (tcp_port) out.set("t", *tcp_port);
  if (tls_port) out.set("s", *tls_port);
  out.set("pruning", pruning);
  if (version) out.set("version", *version);
  return out;
}

ServerRecord ServerRecord::from_json(const json::Value &value) {
  if (!value.is_object()) throw std::invalid_argument("server record is not an object");
  ServerRecord record;
  if (const json::Value *t = value.find("t")) record.tcp_port = port_from_json(*t, "t");
  if (const json::Value *s = value.find("s")) record.tls_port = port_from_json(*s, "s");
  // A whole-number pruning is kept as its text; null keeps the default "-".
  if (const json::Value *pruning = value.find("pruning")) {
    if (pruning->is_string())
      record.pruning = pruning->as_string();
    else if (pruning->is_integer())
      record.pruning = pruning->number_text();
    else if (!pruning->is_null())
      throw std::invalid_argument("\"pruning\" is not text");
  }
  if (const json::Value *version = value.find("version")) {
    if (version->is_string())
      record.version = version->as_string();
    else if (!version->is_null())
      throw std::invalid_argument("\"version\" is not text");
  }
  return record;
}

json::Value servers_to_json(const ServerMap &servers) {
  json::Object out;
  for (const auto &[host, record] : servers) out.set(host, record.to_json());
  return out;
}

ServerMap servers_from_json(const json::Value &value) {
  ServerMap out;
  // Anything but an object gives an empty map without a log line.
  if (!value.is_object()) return out;
  for (const auto &[host, record] : value.as_object()) {
    try {
      out[host] = ServerRecord::from_json(record);
    } catch (const std::invalid_argument &e) {
      logger().warning("skipping server " + log_excerpt(host) + ": " + e.what());
    }
  }
  return out;
}

ServerMap default_servers(const NetworkParams &net) { return servers_from_json(net.DEFAULT_SERVERS); }

ServerMap parse_servers(const json::Value &peers_reply, const NetworkParams &net) {
  ServerMap out;
  if (!peers_reply.is_array()) {
    logger().info("peers reply is not a list: " + log_excerpt(peers_reply));
    return out;
  }
  for (const json::Value &item : peers_reply.as_array()) {
    try {
      // A host listed twice keeps the record of its last valid entry.
      if (auto peer = parse_peer(item, net)) out[peer->first] = std::move(peer->second);
    } catch (const std::invalid_argument &e) {
      logger().info(std::string("skipping peer entry (") + e.what() + "): " + log_excerpt(item));
    }
  }
  return out;
}

bool is_recent_enough(const std::optional<std::string> &version) {
  if (!version) return false;
  try {
    // Compares the parsed tuples, so "1.10" counts as newer than "1.9"; when versiontuple throws
    // invalid_argument for an unreadable version, the server counts as too old.
    return versiontuple(*version) >= versiontuple(PROTOCOL_VERSION);
  } catch (const std::invalid_argument &) {
    return false;
  }
}

ServerMap merge_servers(const ServerMap &learned, const ServerMap &defaults, const std::vector<ServerAddr> &recent,
                        bool noonion) {
  ServerMap out;
  for (const auto &[host, record] : learned)
    if (is_recent_enough(record.version)) out[host] = record;
  for (const auto &[host, record] : defaults) out[host] = record;
  // operator[] creates a record for a recent host missing from both maps, with pruning "-" and no
  // version, then sets its protocol's port; the other fields of an existing record stay.
  for (const ServerAddr &server : recent) out[server.host()].set_port(server.protocol(), std::to_string(server.port()));
  // Applied after the recent servers are added, so a recent onion server is dropped too.
  if (noonion) std::erase_if(out, [](const auto &entry) { return is_onion_host(entry.first); });
  return out;
}

std::vector<ServerAddr> filter_protocol(const ServerMap &servers, std::string_view protocol) {
  std::vector<ServerAddr> out;
  for (const auto &[host, record] : servers) {
    const std::optional<std::string> &port = record.port(protocol);
    if (!port) continue;
    try {
      out.emplace_back(host, std::string_view(*port), std::string(protocol));
    } catch (const ServerAddrError &) {
    }
  }
  return out;
}

std::vector<ServerAddr> read_recent_servers(const fs::path &path) {
  std::vector<ServerAddr> out;
  std::error_code ec;
  // An error while checking for the file counts as a missing file.
  if (!fs::exists(path, ec)) return out;
  std::optional<json::Value> list;
  try {
    // Failures while reading land in this catch; text that try_parse gives no value for is
    // reported below as corrupt.
    list = json::try_parse(read_file(path, 1 << 20));
  } catch (const std::exception &e) {
    logger().info(std::string("cannot read recent servers: ") + e.what());
    return out;
  }
  if (!list || !list->is_array()) {
    logger().info("ignoring corrupt recent servers file");
    return out;
  }
  for (const json::Value &entry : list->as_array()) {
    // The cap counts only valid entries: skipped texts do not use up any of the NUM_RECENT_SERVERS
    // places.
    if (out.size() >= NUM_RECENT_SERVERS) break;
    if (!entry.is_string()) continue;
    try {
      out.push_back(ServerAddr::from_str(entry.as_string()));
    } catch (const ServerAddrError &) {
    }
  }
  return out;
}

void save_recent_servers(const fs::path &path, const std::vector<ServerAddr> &servers) {
  json::Array list;
  // Entries beyond the first NUM_RECENT_SERVERS are dropped, keeping the given order.
  for (size_t i = 0; i < servers.size() && i < NUM_RECENT_SERVERS; ++i) list.push_back(servers[i].to_str());
  try {
    // Mode 0600, and the file is replaced in one step, so a reader sees either the old list or the
    // new one.
    write_file_atomically(path, json::dump(list, {.indent = 4, .sort_keys = true}), 0600);
  } catch (const std::exception &e) {
    logger().warning(std::string("cannot save recent servers: ") + e.what());
  }
}

}  // namespace halvoren
