/*
 * Runs a Boost.Beast HTTP server on one io_context thread. Each accepted connection is read,
 * recorded and answered inline on that thread, so connections are handled one after another.
 * Routes and recorded requests share a single mutex with the test thread.
 */
#include "support/http_test_server.h"

#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace halvoren::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpTestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex lock;
  std::map<std::string, Handler> routes;
  std::vector<HttpTestRequest> seen;
  std::thread thread;

  // Re-arms after each connection has been served; an accept error ends the chain, so nothing more
  // is accepted.
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      serve(std::move(socket));
      accept();
    });
  }

  // One request per connection, answered synchronously: the tests send one at a time.
  void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    HttpTestRequest seen_request{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto &field : req) {
      std::string name(field.name_string());
      // Header names are lower-cased before storing, so tests look up "content-type" whatever case
      // the client sent.
      for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen_request.headers[name] = std::string(field.value());
    }
    // The handler is copied under the lock and called after it is released, so a handler can call
    // route() or requests() without deadlocking on the non-recursive mutex.
    Handler handler;
    {
      std::lock_guard guard(lock);
      seen.push_back(seen_request);
      // The query is cut off before matching, e.g. "/a?x=1" looks up "/a"; with no '?', find gives
      // npos and the whole target is kept.
      const std::string path = seen_request.target.substr(0, seen_request.target.find('?'));
      if (auto it = routes.find(path); it != routes.end()) handler = it->second;
    }
    const HttpTestReply reply = handler ? handler(seen_request) : HttpTestReply{404, "text/plain", "Not Found"};
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    res.body() = reply.body;
    // Each connection carries one exchange: the reply says it closes, and both directions are shut
    // down after it is written.
    res.keep_alive(false);
    res.prepare_payload();
    http::write(socket, res, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  impl_->accept();
  // accept() must be queued before run() starts; otherwise the context has no work and run()
  // returns at once.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // The acceptor is closed from inside the io thread, which is the only thread that touches it
  // while serving.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  impl_->io.stop();
  impl_->thread.join();
}

void HttpTestServer::route(const std::string &path, Handler handler) {
  std::lock_guard guard(impl_->lock);
  impl_->routes[path] = std::move(handler);
}

void HttpTestServer::route(const std::string &path, HttpTestReply reply) {
  route(path, [reply](const HttpTestRequest &) { return reply; });
}

uint16_t HttpTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpTestServer::url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<HttpTestRequest> HttpTestServer::requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->seen;
}

}  // namespace halvoren::testing
