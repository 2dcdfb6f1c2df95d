// The Asio pieces the runtime helpers and the tasks share.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorin_agent {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
}  // namespace quorin_agent
