/*
 * Serves SOCKS requests for tests on a private io_context run by one thread. accept_loop spawns
 * serve for each client, which reads the version byte and hands off to socks5 or socks4. Those
 * parse the request, record it under the mutex, try open_target, and pass the reply to finish.
 * finish applies the configured misbehaviour or, on success, starts two pump coroutines that relay
 * bytes. requests() copies the record from the caller's thread, and stop() halts the loop and
 * joins the thread before freeing the acceptor and io_context.
 */
#include "socks_server.h"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace halvoren::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Bounds read_c_string, so a client that never sends the terminating NUL cannot grow a string
// without limit.
constexpr size_t kMaxText = 1024;  // longest user-id or name read from a SOCKS4 client

asio::awaitable<void> read_into(tcp::socket &s, uint8_t *data, size_t n) {
  // async_read completes only when all n bytes have arrived; a stream that ends early throws
  // system_error, which serve catches.
  co_await asio::async_read(s, asio::buffer(data, n), asio::use_awaitable);
}

asio::awaitable<uint8_t> read_byte(tcp::socket &s) {
  uint8_t b = 0;
  co_await read_into(s, &b, 1);
  co_return b;
}

asio::awaitable<std::string> read_text(tcp::socket &s, size_t n) {
  std::string text(n, '\0');
  co_await asio::async_read(s, asio::buffer(text), asio::use_awaitable);
  co_return text;
}

// SOCKS4 strings end at a NUL.
asio::awaitable<std::string> read_c_string(tcp::socket &s) {
  std::string text;
  for (;;) {
    const uint8_t b = co_await read_byte(s);
    if (b == 0) co_return text;
    // A string that already holds kMaxText characters fails with message_size if more bytes
    // follow, and serve catches this like any read error.
    if (text.size() == kMaxText) throw boost::system::system_error(asio::error::message_size);
    text.push_back(static_cast<char>(b));
  }
}

asio::awaitable<void> send(tcp::socket &s, const Bytes &bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// Reads and drops whatever comes until the client goes away.
asio::awaitable<void> hold(tcp::socket &s) {
  std::array<uint8_t, 512> sink;
  for (;;) {
    // as_tuple returns errors as a value, so end of stream ends the loop without throwing.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return;
  }
}

// Copies one direction until a read or write fails, then shuts down sending on the other socket.
// The far end then sees end of stream while the opposite pump keeps going. Each pump holds
// shared_ptrs, keeping both sockets alive until both directions finish.
asio::awaitable<void> pump(Socket from, Socket to) {
  std::array<uint8_t, 16 * 1024> chunk;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) break;
    auto [write_ec, written] = co_await asio::async_write(*to, asio::buffer(chunk.data(), n), use_tuple);
    if (write_ec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct SocksTestServer::Impl {
  explicit Impl(SocksServerOptions o) : options(std::move(o)) {}

  SocksServerOptions options;
  // Both go in stop(): destroying the io_context drops every waiting coroutine, and with
  // it every socket, even one accepted whose coroutine never got to run.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  // Held in an optional so stop() can destroy the acceptor before the io_context it was built on.
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  // The port the system chose for the listener, kept so port() still answers after stop().
  uint16_t bound_port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<SocksRequest> recorded;

  Socket new_socket() { return std::make_shared<tcp::socket>(*io); }

  void record(SocksRequest r) {
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(r));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      Socket client = new_socket();
      // Fails once the acceptor is closed or the loop stops, which ends the loop.
      auto [ec] = co_await acceptor->async_accept(*client, use_tuple);
      if (ec) co_return;
      // Each client runs in its own detached coroutine that holds the socket through its
      // shared_ptr.
      asio::co_spawn(*io, serve(client), asio::detached);
    }
  }

  asio::awaitable<void> serve(Socket client) {
    try {
      // close_at_once returns before any read; dropping the last shared_ptr closes the socket.
      if (options.misbehave == SocksMisbehaviour::close_at_once) co_return;
      const uint8_t version = co_await read_byte(*client);
      // A version that is unknown or switched off falls through, and the client is disconnected
      // when serve returns.
      if (version == 5 && options.accept_socks5) co_await socks5(client);
      else if (version == 4 && options.accept_socks4) co_await socks4(client);
    } catch (const boost::system::system_error &) {
      // The client left or sent nonsense: drop it.
    }
  }

  // Connects to where the request may go, if anywhere; the loopback address only.
  asio::awaitable<Socket> open_target(const SocksRequest &r) {
    uint16_t port = 0;
    if (r.kind == SocksRequest::Kind::name) {
      auto found = options.names.find(r.host);
      if (found == options.names.end()) co_return nullptr;
      port = found->second;
    } else if (r.kind == SocksRequest::Kind::ipv4 && r.host == "127.0.0.1") {
      port = r.port;
    } else {
      co_return nullptr;
    }
    Socket target = new_socket();
    auto [ec] = co_await target->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
    if (ec) co_return nullptr;
    co_return target;
  }

  // Sends the final reply (as misbehaviour bends it); relays when it granted a target.
  asio::awaitable<void> finish(Socket client, Bytes reply, Socket target) {
    switch (options.misbehave) {
      case SocksMisbehaviour::truncated_reply:
        // Halves the reply: a 10-byte SOCKS5 reply with an IPv4 bound address becomes 5 bytes, and
        // an 8-byte SOCKS4 reply becomes 4.
        reply.resize(reply.size() / 2);
        co_await send(*client, reply);
        co_return;
      case SocksMisbehaviour::bad_version:
        reply[0] = 0x04;  // wrong for both: SOCKS5 wants 0x05, SOCKS4 replies 0x00
        co_await send(*client, reply);
        co_return;
      case SocksMisbehaviour::bad_address_type:
        // Only SOCKS5 replies, which start with 0x05, are altered; a SOCKS4 reply goes out
        // unchanged.
        if (reply[0] == 0x05) reply[3] = 0x07;
        co_await send(*client, reply);
        co_return;
      case SocksMisbehaviour::bad_reserved:
        if (reply[0] == 0x05) reply[2] = 0x01;
        co_await send(*client, reply);
        co_return;
      default:
        break;
    }
    // No target means a refusal: only the reply is sent, and the connection closes once serve
    // ends.
    if (!target) {
      co_await send(*client, reply);
      co_return;
    }
    // after_reply goes out in the same write as the success reply.
    reply.insert(reply.end(), options.after_reply.begin(), options.after_reply.end());
    co_await send(*client, reply);
    // Two detached pumps relay both ways; finish returns at once and the pumps keep the sockets
    // alive.
    asio::co_spawn(*io, pump(client, target), asio::detached);
    asio::co_spawn(*io, pump(target, client), asio::detached);
  }

  asio::awaitable<void> socks5(Socket client) {
    // serve has already read the version byte; next come the method count and that many method
    // bytes.
    const uint8_t count = co_await read_byte(*client);
    Bytes methods(count);
    co_await read_into(*client, methods.data(), methods.size());
    // silent is checked after the greeting, so the client's first message is consumed before the
    // server goes quiet.
    if (options.misbehave == SocksMisbehaviour::silent) {
      co_await hold(*client);
      co_return;
    }
    // Byte lists are built outside co_await expressions: g++ 12 rejects them inside.
    if (options.misbehave == SocksMisbehaviour::unoffered_method) {
      const Bytes gssapi{0x05, 0x01};
      co_await send(*client, gssapi);
      co_return;
    }

    const bool login = options.user.has_value();
    // 0x02 is username/password and 0x00 no authentication. Only the method matching the options
    // is accepted, so a client offering only 0x00 to a server with user set gets 0xFF.
    const uint8_t wanted = login ? 0x02 : 0x00;
    if (std::find(methods.begin(), methods.end(), wanted) == methods.end()) {
      const Bytes none_acceptable{0x05, 0xFF};
      co_await send(*client, none_acceptable);
      co_return;
    }
    const Bytes chosen{0x05, wanted};
    co_await send(*client, chosen);

    std::string user;
    if (login) {
      const uint8_t login_version = co_await read_byte(*client);
      // Each field is a length byte followed by that many bytes.
      user = co_await read_text(*client, co_await read_byte(*client));
      const std::string password = co_await read_text(*client, co_await read_byte(*client));
      // A missing password option counts as the empty password, and the login version must be
      // 0x01.
      const bool ok = login_version == 0x01 && user == *options.user && password == options.password.value_or("");
      const Bytes verdict{0x01, static_cast<uint8_t>(ok ? 0x00 : 0x01)};
      co_await send(*client, verdict);
      if (!ok) co_return;
    }

    // The request header holds version, command, reserved byte and address type.
    std::array<uint8_t, 4> head{};
    co_await read_into(*client, head.data(), head.size());
    SocksRequest r;
    r.version = "5";
    r.user = user;
    switch (head[3]) {
      case 0x01: {
        asio::ip::address_v4::bytes_type b;
        co_await read_into(*client, b.data(), b.size());
        r.kind = SocksRequest::Kind::ipv4;
        r.host = asio::ip::address_v4(b).to_string();
        break;
      }
      case 0x03:
        r.kind = SocksRequest::Kind::name;
        r.host = co_await read_text(*client, co_await read_byte(*client));
        break;
      case 0x04: {
        asio::ip::address_v6::bytes_type b;
        co_await read_into(*client, b.data(), b.size());
        r.kind = SocksRequest::Kind::ipv6;
        r.host = asio::ip::address_v6(b).to_string();
        break;
      }
      default: {
        const Bytes unsupported{0x05, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
        co_await send(*client, unsupported);
        co_return;
      }
    }
    std::array<uint8_t, 2> port{};
    co_await read_into(*client, port.data(), port.size());
    // Port bytes are big-endian: 0x1F, 0x90 give 8080.
    r.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
    // Recorded before the command is checked, so refused and unsupported requests also appear in
    // requests().
    record(r);

    Socket target;
    uint8_t code = 0x07;  // command not supported
    // Only version 5 with command 1 (connect) is served; anything else keeps code 0x07.
    if (head[0] == 0x05 && head[1] == 0x01) {
      if (options.refuse_with) {
        code = *options.refuse_with;
      } else {
        target = co_await open_target(r);
        code = target ? 0x00 : 0x04;  // host unreachable
      }
    }
    Bytes reply{0x05, code, 0x00};
    // The reported bound port is the local port of the connection to the target, or 0 when there
    // is none.
    const uint16_t bound_port = target ? target->local_endpoint().port() : 0;
    // Any type other than 3 or 4 gives the IPv4 loopback address.
    switch (options.bound_address_type) {
      case 0x03:
        reply.insert(reply.end(), {0x03, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'});
        break;
      case 0x04: {
        reply.push_back(0x04);
        const auto b = asio::ip::address_v6::loopback().to_bytes();
        reply.insert(reply.end(), b.begin(), b.end());
        break;
      }
      default:
        reply.insert(reply.end(), {0x01, 127, 0, 0, 1});
        break;
    }
    reply.push_back(static_cast<uint8_t>(bound_port >> 8));
    reply.push_back(static_cast<uint8_t>(bound_port & 0xFF));
    co_await finish(client, std::move(reply), target);
  }

  asio::awaitable<void> socks4(Socket client) {
    // These bytes follow the version byte that serve already read.
    std::array<uint8_t, 7> head{};  // CD DSTPORT DSTIP
    co_await read_into(*client, head.data(), head.size());
    SocksRequest r;
    r.port = static_cast<uint16_t>(head[1] << 8 | head[2]);
    // In SOCKS4a the user-id comes before the host name, so it is read first in both forms.
    r.user = co_await read_c_string(*client);
    // An address of 0.0.0.x with x not zero marks SOCKS4a, where a host name follows the user-id.
    const bool by_name = head[3] == 0 && head[4] == 0 && head[5] == 0 && head[6] != 0;
    if (by_name) {
      r.version = "4a";
      r.kind = SocksRequest::Kind::name;
      r.host = co_await read_c_string(*client);
    } else {
      r.version = "4";
      r.kind = SocksRequest::Kind::ipv4;
      r.host = asio::ip::address_v4({head[3], head[4], head[5], head[6]}).to_string();
    }
    // Recorded before any answer, so connections held by silent are recorded too.
    record(r);
    if (options.misbehave == SocksMisbehaviour::silent) {
      co_await hold(*client);
      co_return;
    }

    Socket target;
    uint8_t code = 91;  // rejected or failed
    // Requires command 1 and, when a user is set, a matching user-id; otherwise code 91 stands.
    if (head[0] == 0x01 && (!options.user || r.user == *options.user)) {
      if (options.refuse_with) {
        code = *options.refuse_with;
      } else {
        target = co_await open_target(r);
        if (target) code = 90;
      }
    }
    // The reply echoes the requested port and puts zeros where the address goes.
    Bytes reply{0x00, code, head[1], head[2], 0, 0, 0, 0};
    co_await finish(client, std::move(reply), target);
  }
};

SocksTestServer::SocksTestServer(SocksServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl &m = *impl_;
  // Port 0 lets the system pick a free port, which local_endpoint then reads back.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  m.acceptor->open(loopback.protocol());
  m.acceptor->bind(loopback);
  m.acceptor->listen();
  m.bound_port = m.acceptor->local_endpoint().port();
  asio::co_spawn(*m.io, m.accept_loop(), asio::detached);
  // The thread captures the Impl by reference; the destructor's stop() joins the thread before
  // impl_ is freed.
  m.thread = std::thread([&m] { m.io->run(); });
}

SocksTestServer::~SocksTestServer() { stop(); }

uint16_t SocksTestServer::port() const { return impl_->bound_port; }

// Returns a copy taken under the mutex, since the server thread appends to the list concurrently.
std::vector<SocksRequest> SocksTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

void SocksTestServer::stop() {
  Impl &m = *impl_;
  // A thread that is no longer joinable means stop already ran, so repeat calls do nothing.
  if (!m.thread.joinable()) return;
  m.io->stop();
  m.thread.join();
  // The acceptor goes first and the io_context second, both only after the loop thread has ended,
  // so nothing uses them while they are destroyed.
  m.acceptor.reset();
  m.io.reset();
}

}  // namespace halvoren::testing
