// A signed DNS server on 127.0.0.1 for the tests, on its own thread, playing the
// recursive resolver the wallet asks: UDP and TCP on one port, RA set, every answer
// taken from its own zones. It holds the root zone "." (an RSA-2048 key, algorithm 8)
// and the zone "example." delegated from it (an ECDSA P-256 key, algorithm 13, with its
// DS in the root); keys are made at start, and every RRset served is signed on the way
// out (inception an hour ago, expiration in 30 days) through rrsig_signed_data, RRSIGs
// only to queries with the DO bit.
//
// NS at a zone's apex answers the zone's NS set; a name that exists without the type
// asked (or lies above names that exist) answers NOERROR with the zone's SOA in
// authority; any other name NXDOMAIN with the SOA. There are no NSEC records. UDP
// replies larger than the query's EDNS size (512 without EDNS) are truncated (TC).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvoren::testing {

// Replies that break the wire format, sent in place of every answer under the query's
// own id and question.
enum class DnsHostility {
  none,
  pointer_loop,       // the answer's owner name is a compression pointer to itself
  rdlength_past_end,  // the answer's rdlength runs past the end of the message
};

class DnsTestServer {
 public:
  // Generates the keys, builds and signs the zones and starts serving. Throws if it
  // cannot bind or OpenSSL fails.
  DnsTestServer();
  ~DnsTestServer();  // stops the thread and closes every socket
  DnsTestServer(const DnsTestServer &) = delete;
  DnsTestServer &operator=(const DnsTestServer &) = delete;

  uint16_t port() const;
  // The root key's DS (digest type 2) as a trust anchor setting: ". DS <tag> 8 2 <HEX>".
  std::string root_trust_anchor() const;
  // The same as a delv trust-anchor file: trust-anchors { . static-ds ... ; };
  std::string root_trust_anchor_file() const;

  // Adds one TXT record of these character-strings at `name` ("alice.example"), in
  // the deepest zone that holds the name. Thread-safe, as are the switches below.
  void add_txt(const std::string &name, const std::vector<std::string> &strings);
  // Every RRSIG over records owned by `name` is sent with one signature byte changed.
  void break_signatures(const std::string &name);
  // An intruder's key joins the DNSKEY set of `zone` ("example") and signs everything
  // the zone serves, the set included, in place of the real key, whose DS the parent
  // still holds: only a validator that asks the DS-named key to sign the set notices.
  void slip_in_key(const std::string &zone);
  void set_hostility(DnsHostility hostility);
  // Reads queries and never answers them (TCP connections are held open).
  void set_silent(bool silent);
  // Every UDP reply is truncated, so clients must come back over TCP.
  void set_truncate_udp(bool truncate);

  // Queries received, readable or not.
  int udp_queries() const;
  int tcp_queries() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvoren::testing
