// Sending a signed transaction to the main server. A refusal reaches the user only as
// the fixed text the sanitiser picks from the server's message, never the message.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/logging.h"
#include "core/network/server_requests.h"
#include "core/transactions/transaction.h"

namespace halvoren {

// Returns the transaction's id. Throws TxBroadcastServerReturnedError (sanitised text) for
// an error reply, TxBroadcastHashMismatch when the server answers with another id,
// TxBroadcastUnknownError for any other failure but time-outs and cancellation, which
// pass on so that the caller may try another server.
boost::asio::awaitable<std::string> broadcast_transaction(ServerRequests &requests, const Transaction &tx,
                                                          const Logger &logger,
                                                          ServerRequests::Timeout timeout = std::nullopt);

}  // namespace halvoren
