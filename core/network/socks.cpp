/*
 * Runs the client side of a SOCKS5 or SOCKS4/4a CONNECT over an Asio TCP socket. socks_connect
 * resolves and connects to the proxy and then calls socks_handshake. That checks the destination
 * with check_destination and hands the socket to socks5 or socks4. Each of those writes its
 * request and then reads the proxy's reply in exact-size pieces, whose sizes the bytes already
 * read decide. Every I/O error passes through io_failed, so callers get a SocksError, except
 * cancellation, which stays a system_error. Nothing past the reply is read, so afterwards the
 * socket holds only the destination's stream.
 */
#include "core/network/socks.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "core/foundations/bytes.h"

namespace halvoren {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Reads and writes hand back (error_code, size) instead of throwing, so each failure can be turned
// into a SocksError worded for the user by io_failed.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr uint8_t kSocks5 = 0x05;
constexpr uint8_t kSocks4 = 0x04;
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kUserPassword = 0x02;
constexpr uint8_t kNoAcceptableMethod = 0xFF;
constexpr uint8_t kUserPasswordVersion = 0x01;
constexpr uint8_t kAtypIpv4 = 0x01;
constexpr uint8_t kAtypName = 0x03;
constexpr uint8_t kAtypIpv6 = 0x04;
constexpr uint8_t kSocks4Granted = 90;
// The longest name, user or password that a one-byte length prefix can announce; it also sizes the
// buffer for a bound address plus its 2-byte port.
constexpr size_t kMaxField = 255;

// A destination as check_destination classified it: only `name` is meaningful for Kind::name, only
// `address` for ipv4 and ipv6.
struct Destination {
  enum class Kind { name, ipv4, ipv6 } kind;
  std::string name;
  asio::ip::address address;
};

// Formats a byte for error texts, e.g. 5 -> "0x05"; the 8-byte buffer holds the 4 characters and
// the NUL.
std::string hex_byte(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

[[noreturn]] void malformed(const std::string &what) {
  throw SocksError("SOCKS proxy sent a malformed reply: " + what);
}

// "[::1]" as well as "::1"; nothing for a name.
std::optional<asio::ip::address> address_literal(std::string_view host) {
  boost::system::error_code ec;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    asio::ip::address inner = asio::ip::make_address(host.substr(1, host.size() - 2), ec);
    if (!ec && inner.is_v6()) return inner;
    return std::nullopt;
  }
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

// Credentials count only when both parts are non-empty; a user without a password is then neither
// offered to SOCKS5 nor sent as the SOCKS4 user-id.
bool has_credentials(const SocksProxy &proxy) { return !proxy.user.empty() && !proxy.password.empty(); }

// Everything the protocol cannot carry is refused here, before a byte goes out.
Destination check_destination(const SocksProxy &proxy, const std::string &host) {
  if (host.empty()) throw SocksError("no destination host given for the SOCKS proxy");
  Destination d{};
  if (std::optional<asio::ip::address> literal = address_literal(host)) {
    d.address = *literal;
    d.kind = literal->is_v4() ? Destination::Kind::ipv4 : Destination::Kind::ipv6;
  } else {
    // 255 is the most a SOCKS5 one-byte name length can say, and the limit holds for SOCKS4a too;
    // SOCKS4a ends the name with NUL, so an embedded NUL would cut it short.
    if (host.size() > kMaxField) throw SocksError("host name too long for a SOCKS proxy (more than 255 bytes)");
    if (host.find('\0') != std::string::npos) throw SocksError("host name contains a NUL byte");
    d.kind = Destination::Kind::name;
    d.name = host;
  }
  const bool credentials = has_credentials(proxy);
  if (proxy.mode == SocksProxy::Mode::socks4) {
    if (d.kind == Destination::Kind::ipv6) throw SocksError("a SOCKS4 proxy cannot reach IPv6 addresses");
    if (d.kind == Destination::Kind::ipv4) {
      const auto b = d.address.to_v4().to_bytes();
      // SOCKS4a reads 0.0.0.x (x > 0) as "a name follows"; the proxy would misparse it.
      if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] != 0)
        throw SocksError("a SOCKS4 proxy cannot reach " + host + " (reserved for SOCKS4a names)");
    }
    // SOCKS4 ends the user-id with a NUL, so a NUL inside would cut it short; the password is
    // never sent in SOCKS4, so it is not checked here.
    if (credentials && (proxy.user.size() > kMaxField || proxy.user.find('\0') != std::string::npos))
      throw SocksError("SOCKS4 user-id must be at most 255 bytes without NUL");
  } else if (credentials && (proxy.user.size() > kMaxField || proxy.password.size() > kMaxField)) {
    // RFC 1929 gives user name and password one length byte each; a 256-byte password would wrap
    // to a length of 0.
    throw SocksError("SOCKS5 user name and password must be at most 255 bytes each");
  }
  return d;
}

[[noreturn]] void io_failed(const boost::system::error_code &ec) {
  // Cancellation stays recognisable to the caller who asked for it.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // A proxy that hangs up mid-reply gets its own text; every other error code is reported with its
  // message.
  if (ec == asio::error::eof) throw SocksError("SOCKS proxy closed the connection before finishing its reply");
  throw SocksError("SOCKS proxy connection failed: " + ec.message());
}

// Reads exactly out.size() bytes: never more than the reply is known to hold.
template <size_t N>
asio::awaitable<void> read_exactly(tcp::socket &socket, std::array<uint8_t, N> &out, size_t n = N) {
  // async_read completes only once all n bytes have arrived, or on error; n may be below N when
  // the array is sized for the largest case, as for the SOCKS5 bound address.
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out.data(), n), use_tuple);
  if (ec) io_failed(ec);
}

asio::awaitable<void> send(tcp::socket &socket, const Bytes &bytes) {
  auto [ec, sent] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  if (ec) io_failed(ec);
}

// The port goes out in network byte order: 1080 (0x0438) -> 0x04, 0x38.
void put_port(Bytes &out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xFF));
}

// Names the reply codes 1 to 8 of RFC 1928; any other nonzero code is shown by its hex value.
std::string socks5_reason(uint8_t code) {
  switch (code) {
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return "unassigned reply code " + hex_byte(code);
  }
}

asio::awaitable<void> socks5_login(tcp::socket &socket, const SocksProxy &proxy) {
  // RFC 1929 sub-negotiation: version 1, the length-prefixed user, then the length-prefixed
  // password. check_destination already capped both lengths at 255, so the casts keep the true
  // lengths.
  Bytes login{kUserPasswordVersion, static_cast<uint8_t>(proxy.user.size())};
  login.insert(login.end(), proxy.user.begin(), proxy.user.end());
  login.push_back(static_cast<uint8_t>(proxy.password.size()));
  login.insert(login.end(), proxy.password.begin(), proxy.password.end());
  auto [ec, sent] = co_await asio::async_write(socket, asio::buffer(login), use_tuple);
  // wipe runs right after the write and before the error check, so a failed write reaches it too.
  wipe(login);
  if (ec) io_failed(ec);

  std::array<uint8_t, 2> reply{};
  co_await read_exactly(socket, reply);
  if (reply[0] != kUserPasswordVersion) malformed("login reply version " + hex_byte(reply[0]) + ", expected 0x01");
  // Any nonzero status means the proxy refused the login.
  if (reply[1] != 0x00) throw SocksError("SOCKS5 authentication failed");
}

asio::awaitable<void> socks5(tcp::socket &socket, const SocksProxy &proxy, const Destination &d, uint16_t port) {
  const bool credentials = has_credentials(proxy);
  // Greeting VER NMETHODS METHODS: 05 01 00 offers no login only, and 05 02 00 02 adds
  // user/password when credentials are set.
  Bytes greeting{kSocks5, 1, kNoAuth};
  if (credentials) {
    greeting[1] = 2;
    greeting.push_back(kUserPassword);
  }
  co_await send(socket, greeting);

  std::array<uint8_t, 2> choice{};
  co_await read_exactly(socket, choice);
  if (choice[0] != kSocks5) malformed("version " + hex_byte(choice[0]) + ", expected 0x05");
  if (choice[1] == kNoAcceptableMethod) {
    throw SocksError(credentials ? "SOCKS5 proxy accepted none of the offered login methods"
                                 : "SOCKS5 proxy requires a user name and password");
  }
  // The proxy must pick a method that was offered. 0x02 is acted on only when credentials were
  // offered; anything else but 0x00, including 0x02 when it was not offered, is a malformed reply.
  if (choice[1] == kUserPassword && credentials) {
    co_await socks5_login(socket, proxy);
  } else if (choice[1] != kNoAuth) {
    malformed("login method " + hex_byte(choice[1]) + ", which was not offered");
  }

  // The CONNECT request is VER CMD RSV ATYP, then the address in the form its kind needs, then the
  // port.
  Bytes request{kSocks5, kConnect, 0x00};
  switch (d.kind) {
    case Destination::Kind::ipv4: {
      request.push_back(kAtypIpv4);
      const auto b = d.address.to_v4().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
      break;
    }
    case Destination::Kind::ipv6: {
      request.push_back(kAtypIpv6);
      const auto b = d.address.to_v6().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
      break;
    }
    case Destination::Kind::name:
      request.push_back(kAtypName);
      // check_destination limited names to 255 bytes, so this length byte is exact.
      request.push_back(static_cast<uint8_t>(d.name.size()));
      request.insert(request.end(), d.name.begin(), d.name.end());
      break;
  }
  put_port(request, port);
  co_await send(socket, request);

  // VER REP RSV ATYP, then a bound address whose length ATYP gives, then a port.
  std::array<uint8_t, 4> head{};
  co_await read_exactly(socket, head);
  if (head[0] != kSocks5) malformed("version " + hex_byte(head[0]) + ", expected 0x05");
  if (head[1] != 0x00) throw SocksError("SOCKS5 proxy refused the connection: " + socks5_reason(head[1]));
  if (head[2] != 0x00) malformed("reserved byte " + hex_byte(head[2]) + ", expected 0x00");
  // The bound address and port are read only to be discarded, leaving the socket at the
  // destination's first byte. The buffer fits the longest case: a 255-byte name plus 2 port bytes.
  std::array<uint8_t, kMaxField + 2> bound{};
  switch (head[3]) {
    case kAtypIpv4:
      co_await read_exactly(socket, bound, 4 + 2);
      break;
    case kAtypIpv6:
      co_await read_exactly(socket, bound, 16 + 2);
      break;
    case kAtypName: {
      std::array<uint8_t, 1> length{};
      co_await read_exactly(socket, length);
      // A zero length would leave only the port to read, and an empty bound name is refused as
      // malformed.
      if (length[0] == 0) malformed("empty bound host name");
      co_await read_exactly(socket, bound, size_t{length[0]} + 2);
      break;
    }
    default:
      malformed("address type " + hex_byte(head[3]));
  }
}

std::string socks4_reason(uint8_t code) {
  switch (code) {
    case 91: return "request rejected or failed";
    case 92: return "request rejected because the proxy cannot reach identd on this computer";
    case 93: return "request rejected because identd reported a different user-id";
    // Codes 91 to 93 are the refusals SOCKS4 defines; any other code than 90 (granted) is a
    // malformed reply, so no text is returned for it.
    default: malformed("reply code " + std::to_string(code));
  }
}

asio::awaitable<void> socks4(tcp::socket &socket, const SocksProxy &proxy, const Destination &d, uint16_t port) {
  // Request layout VN CD DSTPORT DSTIP USERID NUL. For a name: 04 01, the port, 00 00 00 01, the
  // user-id, 00, then the name and 00.
  Bytes request{kSocks4, kConnect};
  put_port(request, port);
  if (d.kind == Destination::Kind::ipv4) {
    const auto b = d.address.to_v4().to_bytes();
    request.insert(request.end(), b.begin(), b.end());
  } else {
    request.insert(request.end(), {0, 0, 0, 1});  // SOCKS4a: the name follows the user-id
  }
  // Without credentials the user-id is empty and only its NUL terminator is sent.
  if (has_credentials(proxy)) request.insert(request.end(), proxy.user.begin(), proxy.user.end());
  request.push_back(0);
  if (d.kind == Destination::Kind::name) {
    request.insert(request.end(), d.name.begin(), d.name.end());
    request.push_back(0);
  }
  co_await send(socket, request);

  // VN CD DSTPORT DSTIP: always 8 bytes, the last 6 of no use to a client.
  std::array<uint8_t, 8> reply{};
  co_await read_exactly(socket, reply);
  // A SOCKS4 reply carries version 0, not 4.
  if (reply[0] != 0x00) malformed("version " + hex_byte(reply[0]) + ", expected 0x00");
  if (reply[1] != kSocks4Granted) throw SocksError("SOCKS4 proxy refused the connection: " + socks4_reason(reply[1]));
}

}  // namespace

asio::awaitable<void> socks_handshake(tcp::socket &socket, const SocksProxy &proxy, const std::string &host,
                                      uint16_t port) {
  // The destination is checked again here because socks_handshake can also be called directly on a
  // socket the caller connected.
  const Destination d = check_destination(proxy, host);
  if (proxy.mode == SocksProxy::Mode::socks5) co_await socks5(socket, proxy, d, port);
  else co_await socks4(socket, proxy, d, port);
}

asio::awaitable<tcp::socket> socks_connect(const SocksProxy &proxy, const std::string &host, uint16_t port) {
  if (proxy.host.empty()) throw SocksError("no SOCKS proxy host set");
  // Checks the destination before the proxy is contacted, so a destination the protocol cannot
  // carry costs no connection; the result is not kept.
  check_destination(proxy, host);
  const std::string where = proxy.host + ":" + std::to_string(proxy.port);
  auto executor = co_await asio::this_coro::executor;

  tcp::resolver::results_type endpoints;
  // A literal proxy address becomes a single endpoint without a lookup. A proxy host name is
  // resolved locally, unlike destination names.
  if (std::optional<asio::ip::address> literal = address_literal(proxy.host)) {
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(*literal, proxy.port), proxy.host,
                                                    std::to_string(proxy.port));
  } else {
    tcp::resolver resolver(executor);
    auto [ec, found] = co_await resolver.async_resolve(proxy.host, std::to_string(proxy.port),
                                                       tcp::resolver::numeric_service, use_tuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) throw SocksError("cannot resolve the SOCKS proxy " + proxy.host + ": " + ec.message());
    endpoints = std::move(found);
  }

  tcp::socket socket(executor);
  // async_connect tries the resolved endpoints in turn until one connects or all have failed.
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw SocksError("cannot connect to the SOCKS proxy " + where + ": " + ec.message());
  co_await socks_handshake(socket, proxy, host, port);
  co_return socket;
}

}  // namespace halvoren
