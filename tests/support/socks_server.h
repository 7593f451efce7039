// A SOCKS4, SOCKS4a and SOCKS5 proxy on 127.0.0.1 for the tests, on its own thread. It
// only ever connects to 127.0.0.1: a host name goes to the loopback port the name map
// gives it, an address literal must be 127.0.0.1 itself; anything else is refused as
// "host unreachable". Once connected it relays bytes both ways.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::testing {

// What a client asked for, recorded whether or not it was granted. Requests from clients
// that failed the SOCKS5 login are not recorded.
struct SocksRequest {
  enum class Kind { name, ipv4, ipv6 };
  std::string version{};  // "4", "4a" or "5"
  Kind kind = Kind::name;
  std::string host{};  // the name as sent, or the address as text
  uint16_t port = 0;
  std::string user{};  // SOCKS5 login name or SOCKS4 user-id; empty when none
};

// Ways to break the protocol, applied to every connection.
enum class SocksMisbehaviour {
  none,
  silent,             // reads the client's messages, never answers, holds the connection
  close_at_once,      // closes each connection as soon as it is accepted
  bad_version,        // the connect reply carries a wrong version byte
  truncated_reply,    // sends half of the connect reply, then closes
  bad_address_type,   // SOCKS5: the connect reply's bound address has an unknown type
  bad_reserved,       // SOCKS5: the connect reply's reserved byte is not zero
  unoffered_method,   // SOCKS5: picks GSSAPI (0x01), which no client here offers
};

struct SocksServerOptions {
  bool accept_socks4 = true;  // 4 and 4a; a client of a refused version is disconnected
  bool accept_socks5 = true;
  // When set, SOCKS5 clients must log in with exactly these, and SOCKS4 clients must
  // send `user` as their user-id (else code 91).
  std::optional<std::string> user{};
  std::optional<std::string> password{};
  std::map<std::string, uint16_t> names{};  // host name -> 127.0.0.1 port
  // Answer every connect request with this code (SOCKS5 1..255, SOCKS4 91..255),
  // connecting nowhere.
  std::optional<uint8_t> refuse_with{};
  SocksMisbehaviour misbehave = SocksMisbehaviour::none;
  // Type of the bound address in SOCKS5 success replies: 1 IPv4, 3 name, 4 IPv6.
  uint8_t bound_address_type = 1;
  // Sent in the same write as a success reply, ahead of the relayed bytes (as a target
  // that speaks first would), to catch a client that reads past the reply.
  std::string after_reply{};
};

class SocksTestServer {
 public:
  // Listens on 127.0.0.1 at a free port and starts serving. Throws if it cannot bind.
  explicit SocksTestServer(SocksServerOptions options = {});
  ~SocksTestServer();  // stop()
  SocksTestServer(const SocksTestServer &) = delete;
  SocksTestServer &operator=(const SocksTestServer &) = delete;

  uint16_t port() const;
  // Thread-safe snapshot, oldest first.
  std::vector<SocksRequest> requests() const;
  // Closes the listener and every connection and ends the thread. Idempotent; port()
  // and requests() still answer afterwards.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvoren::testing
