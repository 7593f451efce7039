// A plain HTTP/1.1 server on 127.0.0.1 for the tests, on its own thread: each request is
// answered by the handler given for its path, and recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halvoren::testing {

struct HttpTestRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpTestReply {
  int status = 200;
  std::string content_type;  // no header when empty
  std::string body;
};

class HttpTestServer {
 public:
  using Handler = std::function<HttpTestReply(const HttpTestRequest &)>;

  // Listens at a free port and starts serving; unknown paths get 404.
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer &) = delete;
  HttpTestServer &operator=(const HttpTestServer &) = delete;

  // `path` is matched against the target without its query.
  void route(const std::string &path, Handler handler);
  void route(const std::string &path, HttpTestReply reply);

  uint16_t port() const;
  std::string url(const std::string &path) const;  // "http://127.0.0.1:PORT" + path
  std::vector<HttpTestRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvoren::testing
