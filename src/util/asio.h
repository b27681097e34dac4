#pragma once
// Include this instead of <boost/asio.hpp>: Boost 1.74's Asio needs
// <utility> first under GCC 12 for its coroutine support.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/as_tuple.hpp>

namespace dovrelinth {
namespace asio = boost::asio;
}
