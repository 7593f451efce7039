#include "core/shell/worker_pool.h"

#include <boost/asio/thread_pool.hpp>

namespace halvoren {

boost::asio::any_io_executor worker_pool() {
  static boost::asio::thread_pool pool(2);
  return pool.get_executor();
}

}  // namespace halvoren
