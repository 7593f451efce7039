// Payment requests over the wire: fetching a merchant's request from its URL (or from a
// file the user points at), and sending the merchant the Payment for it and reading the
// PaymentACK back. Every failure ends as text for the user, never as an exception.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/foundations/json.h"
#include "core/network/http_client.h"
#include "core/wallet/payment_request.h"

namespace halvoren {

struct PaymentHttp {
  // Sends one request; the network's own sender puts it through the proxy.
  std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)> send = http_request;
  // For https; unset: the system's trusted authorities.
  std::shared_ptr<boost::asio::ssl::context> tls{};
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// The request at `url`, checked for its network and outputs but not for its signature
// (PaymentRequest::verify). Problems are left in its `error`:
//   http, https  a GET accepting only PAYMENT_REQUEST_MEDIA_TYPE; a failure gives
//                "Error while contacting payment URL: {url}." and a line saying why (and
//                "Got HTTP status code {n}." for an error status); a reply of another
//                type gives "payment URL not pointing to a payment request handling
//                server"; a reply over MAX_PAYMENT_REQUEST_SIZE bytes is cut off.
//   file         "file:///path": a regular file (not a device, FIFO or directory) of at
//                most MAX_PAYMENT_REQUEST_SIZE bytes, else "payment URL not pointing to a
//                valid file"
//   other        "Unknown scheme for payment request. URL: {url}"
boost::asio::awaitable<PaymentRequest> get_payment_request(std::string url, PaymentHttp http = {});

// The request a payment URI's fields point at: built from "name" and "sig" when both are
// there, else fetched from "r". Fields with neither give a request whose `error` says so.
boost::asio::awaitable<PaymentRequest> payment_request_from_uri(json::Object fields, PaymentHttp http = {});

// POSTs the Payment (PaymentRequest::make_payment) to the request's payment URL.
// (true, the ACK's memo) when the merchant answers with a PaymentACK; otherwise false and:
// "no url"; "Payment Message/PaymentACK Failed:" with the reason on further lines; or,
// for an answer that is not a PaymentACK, "PaymentACK could not be processed. Payment
// was sent; please manually verify that payment was received.".
boost::asio::awaitable<std::pair<bool, std::string>> send_payment_and_receive_paymentack(
    const PaymentRequest &request, Bytes raw_tx, std::string refund_address, PaymentHttp http = {});

}  // namespace halvoren
