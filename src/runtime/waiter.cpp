#include "runtime/waiter.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quorin_agent::runtime::detail {

awaitable<bool> park(Waiter& waiter) {
  auto [ec] = co_await waiter.signal.async_receive(asio::as_tuple(use_awaitable));
  co_return !ec;
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace quorin_agent::runtime::detail
