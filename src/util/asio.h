#pragma once
// Include this instead of <boost/asio.hpp>: Boost 1.74's Asio needs
// <utility> first under GCC 12 for its coroutine support. (1.74 has no
// as_tuple; use asio::redirect_error to get error codes from co_await.)
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

namespace dovrelinth {
namespace asio = boost::asio;
}
