/*
 * Fetches a payment request from a file: URL or over HTTP(S), and posts a payment and reads its
 * PaymentACK. Failures the code expects are returned rather than thrown: as a PaymentRequest with
 * its error set, or as a false flag with a message. exchange turns one send into either a usable
 * response or an HttpFailure. failure_lines renders that failure into the messages.
 */
#include "core/network/payment_request_http.h"

#include "core/foundations/coroutine_frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <optional>

#include "core/foundations/logging.h"

namespace halvoren {

namespace asio = boost::asio;

namespace {

const Logger &logger() {
  // A function-local static, created on the first call and shared by every call after it.
  static const Logger log = get_logger("paymentrequest");
  return log;
}

constexpr const char *kUserAgent = "Zuno-Halvoren";
constexpr const char *kNotAFile = "payment URL not pointing to a valid file";

// Why an exchange failed, in one line, and the HTTP status when that was the reason.
struct HttpFailure {
  std::string reason;
  int status = 0;
};

std::string failure_lines(const HttpFailure &failure) {
  // Starts with a newline so that callers can append it to their own sentence. The status line
  // appears only for a nonzero status, which exchange sets only for a reply of 400 or more.
  std::string text = "\n" + failure.reason;
  if (failure.status) text += "\nGot HTTP status code " + std::to_string(failure.status) + ".";
  return text;
}

// Sends `request`; the reply, or why there is none usable (an error status included).
asio::awaitable<std::pair<std::optional<HttpResponse>, HttpFailure>> exchange(HttpRequest request,
                                                                                const PaymentHttp &http) {
  const std::string what = request.method + " " + request.url;
  std::optional<HttpResponse> response;
  HttpFailure failure;
  try {
    // Only HttpError is caught here; any other exception from send reaches the public caller.
    response = co_await http.send(std::move(request));
  } catch (const HttpError &e) {
    const std::string reason = e.what();
    // The size-limit error is reworded to name the cap that both callers set as max_body.
    failure.reason = reason == "HTTP response body too large"
                         ? "The reply is larger than " + std::to_string(MAX_PAYMENT_REQUEST_SIZE) + " bytes."
                         : reason;
  }
  // A reply of 400 or more counts as no reply. Its body goes only to the log, cut to 400
  // characters, and the caller gets the reason and the status.
  if (response && response->status >= 400) {
    failure = {"The server answered with an error.", response->status};
    logger().info(what + " failed with " + std::to_string(response->status) +
                  ", reply [DO NOT TRUST THIS MESSAGE]: " + response->body.substr(0, 400));
    response.reset();
  }
  co_return std::pair{std::move(response), std::move(failure)};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a "file:" URL ("file:///p", "file://localhost/p" or "file:/p"),
// percent escapes decoded; nothing for another host, a relative path or a NUL byte.
std::optional<std::string> file_url_path(std::string_view url) {
  // Precondition: the caller has already seen the scheme "file", so the first five characters are
  // "file:" in some case.
  std::string_view rest = url.substr(5);  // after "file:"
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // Only a percent sign followed by two hex digits is decoded: "/a%41" gives "/aA", while a lone
    // "%" or "%zz" stays as written.
    if (c == '%' && i + 2 < rest.size() && hex_digit(rest[i + 1]) >= 0 && hex_digit(rest[i + 2]) >= 0) {
      c = static_cast<char>(hex_digit(rest[i + 1]) * 16 + hex_digit(rest[i + 2]));
      i += 2;
    }
    // A decoded "%00" rejects the URL instead of putting a NUL into the path.
    if (c == '\0') return std::nullopt;
    path += c;
  }
  return path;
}

// The bytes of a regular file of at most `max_size` bytes. Opening does not wait on a
// FIFO, and nothing is read from anything but a regular file.
std::optional<Bytes> read_regular_file(const std::string &path, size_t max_size) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO. The type and size are then checked
  // on this same descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<Bytes> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_size) {
    // The extra byte shows growth after fstat: with a cap of 10, a file grown to 12 bytes fills
    // all 11 bytes and is refused.
    Bytes data(max_size + 1);
    size_t filled = 0;
    for (;;) {
      const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
      if (n < 0) break;
      filled += static_cast<size_t>(n);
      if (n == 0 || filled == data.size()) {
        // The file may have grown since fstat: never more than the cap.
        if (n == 0 && filled <= max_size) {
          data.resize(filled);
          out = std::move(data);
        }
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

PaymentRequest failed_request(std::string error) {
  PaymentRequest request{Bytes{}};
  request.error = std::move(error);
  return request;
}

std::string lowercase_scheme(std::string_view url) {
  const size_t colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char &c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

asio::awaitable<PaymentRequest> get_payment_request(std::string url, PaymentHttp http) {
  const std::string scheme = lowercase_scheme(url);
  if (scheme == "file") {
    const std::optional<std::string> path = file_url_path(url);
    const std::optional<Bytes> data = path ? read_regular_file(*path, MAX_PAYMENT_REQUEST_SIZE) : std::nullopt;
    // Every file failure, from a bad URL to an unreadable, special or oversized file, gets the
    // same message.
    co_return data ? PaymentRequest(*data) : failed_request(kNotAFile);
  }
  if (scheme != "http" && scheme != "https") co_return failed_request("Unknown scheme for payment request. URL: " + url);

  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", std::string(PAYMENT_REQUEST_MEDIA_TYPE)}, {"User-Agent", kUserAgent}};
  request.tls = http.tls;
  request.timeout = http.timeout;
  request.max_body = MAX_PAYMENT_REQUEST_SIZE;
  auto [response, failure] = co_await exchange(std::move(request), http);
  if (!response)
    co_return failed_request("Error while contacting payment URL: " + url + "." + failure_lines(failure));
  const auto type = response->headers.find("content-type");
  // The content type must equal the media type exactly, so a value with added parameters such as a
  // charset is refused.
  if (type == response->headers.end() || type->second != PAYMENT_REQUEST_MEDIA_TYPE)
    co_return failed_request("payment URL not pointing to a payment request handling server");
  co_return PaymentRequest(Bytes(response->body.begin(), response->body.end()));
}

asio::awaitable<PaymentRequest> payment_request_from_uri(json::Object fields, PaymentHttp http) {
  const json::Value *name = fields.find("name");
  const json::Value *sig = fields.find("sig");
  // When the URI has both name and sig, the request is built from its own fields without any
  // network use. A build error becomes the request's error.
  if (name && sig) {
    try {
      co_return PaymentRequest(serialize_request(fields));
    } catch (const std::exception &e) {
      co_return failed_request(e.what());
    }
  }
  const json::Value *r = fields.find("r");
  if (!r || !r->is_string()) co_return failed_request("The payment URI points at no payment request");
  co_return co_await get_payment_request(r->as_string(), std::move(http));
}

asio::awaitable<std::pair<bool, std::string>> send_payment_and_receive_paymentack(const PaymentRequest &request,
                                                                                  Bytes raw_tx,
                                                                                  std::string refund_address,
                                                                                  PaymentHttp http) {
  if (request.payment_url().empty()) co_return std::pair{false, std::string("no url")};
  HttpRequest post;
  post.method = "POST";
  post.url = request.payment_url();
  try {
    const Bytes payment = request.make_payment(raw_tx, refund_address);
    post.body = std::string(payment.begin(), payment.end());
  } catch (const std::exception &e) {
    // A failure to build the payment message returns before anything is sent.
    co_return std::pair{false, std::string("Payment Message/PaymentACK Failed:\n") + e.what()};
  }
  post.content_type = std::string(PAYMENT_MEDIA_TYPE);
  post.headers = {{"Accept", std::string(PAYMENT_ACK_MEDIA_TYPE)}, {"User-Agent", kUserAgent}};
  post.tls = http.tls;
  post.timeout = http.timeout;
  post.max_body = MAX_PAYMENT_REQUEST_SIZE;
  auto [response, failure] = co_await exchange(std::move(post), http);
  if (!response) co_return std::pair{false, "Payment Message/PaymentACK Failed:" + failure_lines(failure)};
  const std::optional<std::string> memo = parse_payment_ack(Bytes(response->body.begin(), response->body.end()));
  // The payment has already been posted at this point, so the message says it was sent even though
  // the acknowledgement could not be read.
  if (!memo)
    co_return std::pair{false, std::string("PaymentACK could not be processed. Payment was sent; please manually "
                                           "verify that payment was received.")};
  logger().info("PaymentACK message received: " + *memo);
  co_return std::pair{true, *memo};
}

}  // namespace halvoren
