#pragma once
// Time limits for asynchronous work that ends when the awaiting coroutine is
// cancelled (dials, name lookups): the work and a timer run side by side,
// and whichever ends first cancels the other.
#include "util/asio.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "util/error.h"

namespace dovrelinth::net {

namespace detail {

// co_spawn wants a default-constructible result; a Result is not one.
template <typename T>
asio::awaitable<std::optional<util::Result<T>>> Boxed(asio::awaitable<util::Result<T>> op) {
  auto r = co_await std::move(op);
  co_return std::optional<util::Result<T>>(std::move(r));
}

// The error of work cut short by its time limit: its own text, ending in
// the deadline's instead of the cancellation's, of kind kDeadlineExceeded.
inline util::Error AsDeadline(const util::Error& cut) {
  const util::Error deadline = util::DeadlineExceededError();
  const std::string canceled = util::CanceledError().Message();
  std::string text = cut.Message();
  if (text.size() >= canceled.size() &&
      text.compare(text.size() - canceled.size(), canceled.size(), canceled) == 0) {
    text.replace(text.size() - canceled.size(), canceled.size(), deadline.Message());
  } else {
    text += ": " + deadline.Message();
  }
  return util::Error::WrapText(std::move(text), deadline);
}

}  // namespace detail

// Awaits op until timer completes, whichever is first. When the timer
// expires first, op is cancelled (terminal), awaited to its end, and an
// error it ends with for that reason becomes one of kind kDeadlineExceeded.
// An owner that cancels the timer cuts op short the same way, with op's
// own (kCanceled) error. A cancellation of the awaiting coroutine reaches
// op too. The timer must be on the awaiting coroutine's executor.
template <typename T>
asio::awaitable<util::Result<T>> WithTimer(asio::awaitable<util::Result<T>> op,
                                           asio::steady_timer& timer) {
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return util::CanceledError();
  const auto ex = co_await asio::this_coro::executor;
  auto boxed = detail::Boxed(std::move(op));
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(boxed), asio::deferred), timer.async_wait(asio::deferred));
  auto [order, thrown, result, timerEc] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
    result.emplace(util::CanceledError());
  }
  if (order[0] == 1 && !timerEc && !*result && result->error().Is(util::kCanceled))
    co_return detail::AsDeadline(result->error());
  co_return std::move(*result);
}

// WithTimer with a timer of its own that expires after limit.
template <typename T>
asio::awaitable<util::Result<T>> WithTimeout(asio::awaitable<util::Result<T>> op,
                                             std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await WithTimer(std::move(op), timer);
  co_return r;
}

}  // namespace dovrelinth::net
