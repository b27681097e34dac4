#pragma once
// Include this instead of <boost/asio.hpp>: Boost.Asio needs <utility>
// first under GCC 12 for its coroutine support.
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
