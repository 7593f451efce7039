// The list of known index servers: what servers announce about their peers, the
// program's defaults, and the recently used servers kept in a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/chain_params.h"
#include "core/foundations/json.h"
#include "core/network/server_addr.h"

namespace halvoren {

// Recently used servers kept in the file.
inline constexpr size_t NUM_RECENT_SERVERS = 20;

// What is known about one host. JSON form: {"t": port, "s": port, "pruning": text,
// "version": text}, ports and version only when known.
struct ServerRecord {
  std::optional<std::string> tcp_port;  // "t"
  std::optional<std::string> tls_port;  // "s"
  std::string pruning = "-";
  std::optional<std::string> version;

  // The port for "t" or "s"; no value for another protocol.
  const std::optional<std::string> &port(std::string_view protocol) const;
  // Sets the port of "t" or "s"; throws std::invalid_argument for another protocol.
  void set_port(std::string_view protocol, std::string port);

  json::Value to_json() const;
  // Ports may be text or whole numbers; unknown members are ignored. Throws
  // std::invalid_argument when `value` is not an object or a member has a wrong type.
  static ServerRecord from_json(const json::Value &value);

  bool operator==(const ServerRecord &) const = default;
};

// Host name -> record, sorted by host.
using ServerMap = std::map<std::string, ServerRecord>;

json::Value servers_to_json(const ServerMap &servers);
// Entries that are not valid records are logged and skipped.
ServerMap servers_from_json(const json::Value &value);
// The network's shipped default servers (`DEFAULT_SERVERS`).
ServerMap default_servers(const NetworkParams &net);

// Reads a peers reply: a list of [IP, host name, features]. Features by first letter:
// "s"/"t" a protocol with its port (none: the network's default port), "v" the
// version, "p" the pruning level (digits; none: "0"); others are ignored. Hosts with
// no protocol are left out. A malformed entry is logged and skipped; a reply that is
// not a list gives an empty map.
ServerMap parse_servers(const json::Value &peers_reply, const NetworkParams &net);

// Whether a server's announced version is at least PROTOCOL_VERSION (compared as
// dot-separated numbers; no or an unreadable version: false).
bool is_recent_enough(const std::optional<std::string> &version);

// The servers to choose from: the learned ones recent enough, then the defaults
// (replacing a learned host's whole record), then each recent server's protocol and
// port added to its host's record; with `noonion`, ".onion" hosts are dropped last.
ServerMap merge_servers(const ServerMap &learned, const ServerMap &defaults, const std::vector<ServerAddr> &recent,
                        bool noonion);

// The servers offering `protocol`, in host order; records that do not form a valid
// ServerAddr are left out.
std::vector<ServerAddr> filter_protocol(const ServerMap &servers, std::string_view protocol);

// The recent servers file: a JSON list of "host:port:protocol" texts. A missing,
// unreadable or corrupt file gives an empty list; invalid entries are skipped; at most
// NUM_RECENT_SERVERS are read.
std::vector<ServerAddr> read_recent_servers(const std::filesystem::path &path);
// Writes the first NUM_RECENT_SERVERS of `servers` atomically, owner-only. A failure
// is logged and otherwise ignored: the list is a convenience.
void save_recent_servers(const std::filesystem::path &path, const std::vector<ServerAddr> &servers);

}  // namespace halvoren
