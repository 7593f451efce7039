// The wallet's SOCKS client: SOCKS5 (RFC 1928) with user/password login (RFC 1929),
// SOCKS4 and SOCKS4a. Destination host names always go to the proxy as names, so they
// are resolved at the far end (as Tor needs), never here.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/foundations/errors.h"

namespace halvoren {

struct SocksProxy {
  // socks4 speaks SOCKS4 to address literals and SOCKS4a to host names.
  enum class Mode { socks4, socks5 };
  Mode mode = Mode::socks5;
  std::string host{};
  uint16_t port = 1080;
  // Used only when both are non-empty: then SOCKS5 logs in with them (each at most 255
  // bytes) and SOCKS4 sends `user` as its user-id (the password has no place there).
  std::string user{};
  std::string password{};
};

// A SOCKS failure in words a user can act on. The texts never carry the password.
class SocksError : public HalvorenError {
 public:
  explicit SocksError(const std::string &message) : HalvorenError(message) {}
};

// On `socket`, already connected to `proxy`, asks the proxy to connect to host:port.
// Once it returns, the socket carries the destination's bytes: nothing after the proxy's
// reply has been read from it.
//
// `host` is an IPv4 literal (sent as an address), an IPv6 literal, bare or in brackets
// (SOCKS5 only), or a host name of at most 255 bytes without NUL (sent as a name).
// Throws SocksError for a destination the protocol cannot carry (before anything is
// sent), a refusal (naming the proxy's reason), a failed login, a malformed reply, or a
// connection that breaks or closes mid-handshake. Cancellation (closing the socket, or
// the coroutine's cancellation slot) ends it with boost::system::system_error
// (operation_aborted). On any failure the socket is unusable; the caller closes it.
boost::asio::awaitable<void> socks_handshake(boost::asio::ip::tcp::socket &socket, const SocksProxy &proxy,
                                             const std::string &host, uint16_t port);

// Resolves the proxy's own host here (it is not the destination; an address literal,
// bare or in brackets, skips the lookup) and connects to it, then does socks_handshake.
// The same errors; also SocksError when the proxy cannot be resolved or reached, and no
// connection is made for a destination socks_handshake would refuse. Cancel through the
// coroutine's cancellation slot (e.g. racing a timer with awaitable operators): the
// connect and every handshake step stop at once; a name lookup of the proxy's host
// cannot be interrupted, its result is dropped.
boost::asio::awaitable<boost::asio::ip::tcp::socket> socks_connect(const SocksProxy &proxy, const std::string &host,
                                                                   uint16_t port);

}  // namespace halvoren
