// Pieces shared by the daemon's HTTP servers (the JSON-RPC server and the pay server).
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

namespace halvoren {

using HttpServerRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpServerResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A plain-text answer in the request's HTTP version.
inline HttpServerResponse http_text_response(const HttpServerRequest &req, boost::beast::http::status status,
                                             std::string body) {
  HttpServerResponse res{status, req.version()};
  res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

// Opens, binds and listens on host:port (port 0: any free one); the bound endpoint.
// Throws boost::system::system_error.
inline boost::asio::ip::tcp::endpoint listen_on(boost::asio::ip::tcp::acceptor &acceptor, const std::string &host,
                                                uint16_t port) {
  const boost::asio::ip::tcp::endpoint where(boost::asio::ip::make_address(host), port);
  acceptor.open(where.protocol());
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(where);
  acceptor.listen();
  return acceptor.local_endpoint();
}

}  // namespace halvoren
