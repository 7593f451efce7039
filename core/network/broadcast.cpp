/*
 * Sends the transaction's network serialisation through the server requests and accepts the send
 * only when the reply is exactly the transaction's own id. Each failure becomes one of the
 * broadcast errors. Server text goes only to the log, cut short, and the error the user sees
 * carries the sanitiser's fixed phrase.
 */
#include "core/network/broadcast.h"

#include "core/network/broadcast_sanitizer.h"
#include "core/network/network_errors.h"
#include "core/network/notification_session.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

boost::asio::awaitable<std::string> broadcast_transaction(ServerRequests &requests, const Transaction &tx,
                                                          const Logger &logger, ServerRequests::Timeout timeout) {
  // Taken before sending, so that the reply can be compared with it at the end.
  const std::string txid = tx.txid().value_or("");
  json::Value reply;
  try {
    reply = co_await requests.broadcast_transaction_raw(tx.serialize_to_network(), timeout);
  } catch (const RPCError &e) {
    logger.info("broadcast_transaction error [DO NOT TRUST THIS MESSAGE]: " +
                json::dump(e.server_message(), {.compact = true}).substr(0, 1000));
    throw TxBroadcastServerReturnedError(sanitize_tx_broadcast_response(e.server_message()));
  } catch (const RequestTimedOut &) {
    // Time-outs, graceful disconnects and cancelled operations (operation_aborted) pass through
    // unchanged. The caller can then try another server or unwind, and only the remaining failures
    // become TxBroadcastUnknownError.
    throw;
  } catch (const GracefulDisconnect &) {
    throw;
  } catch (const boost::system::system_error &e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    logger.info(std::string("broadcast_transaction error2: ") + e.what());
    throw TxBroadcastUnknownError();
  } catch (const std::exception &e) {
    logger.info(std::string("broadcast_transaction error2: ") + e.what());
    throw TxBroadcastUnknownError();
  }
  // A reply that is not a string counts as a mismatch just as a different id does.
  if (!reply.is_string() || reply.as_string() != txid) {
    logger.info("unexpected txid for broadcast_transaction [DO NOT TRUST THIS MESSAGE]: " +
                json::dump(reply, {.compact = true}).substr(0, 200) + " != " + txid);
    throw TxBroadcastHashMismatch();
  }
  co_return txid;
}

}  // namespace halvoren
