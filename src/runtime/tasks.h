#pragma once
// Running and closing a module's asynchronous work on the runtime. A module
// spawns its coroutines into a TaskGroup; each gets a cancellation slot of
// the group, so that closing the module is always the same two steps:
// cancel every task, then await their end, bounded.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/runtime.h"
#include "util/asio.h"

namespace dovrelinth::runtime {

// What a close found when its bound came or every task had ended.
struct CloseResult {
  std::size_t stuck = 0;  // tasks still running at the bound
  bool Ended() const { return stuck == 0; }
};

class TaskGroup {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit TaskGroup(asio::any_io_executor ex);
  // Cancels what still runs; does not wait (Close does).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const asio::any_io_executor& Executor() const;

  // Starts task on a strand of its own over the group's executor, with a
  // cancellation slot of the group. A task that ends by throwing
  // operation_aborted ended by cancellation; any other exception is a bug
  // and ends the process through the terminate handler. False (task not
  // started) once the group is closing.
  bool Spawn(asio::awaitable<void> task);

  // Asks every task to stop (terminal cancellation: its current and later
  // waits end with operation_aborted). Tasks spawned later are refused.
  void Cancel();

  // Cancel, then wait up to bound for every task to end. Blocks: never call
  // it from a thread of the group's executor.
  CloseResult Close(Duration bound);
  // The same, awaited from a coroutine.
  asio::awaitable<CloseResult> AsyncClose(Duration bound);

  std::size_t Running() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

namespace detail {
template <typename R>
struct Outcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};
}  // namespace detail

// Runs fn on the blocking pool and resumes the awaiting coroutine on its own
// executor with fn's result (or exception). The blocking work cannot be
// interrupted: cancel it through its own means (a util::Context it was
// given); the await ends when fn returns.
template <typename F>
auto Offload(BlockingPool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  const auto ex = co_await asio::this_coro::executor;
  detail::Outcome<R> out;
  // This frame stays suspended until the job hands the handler back, so
  // the job may use its locals by reference.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        auto run = [&, h = std::make_unique<Handler>(std::move(handler))]() mutable {
          try {
            if constexpr (std::is_void_v<R>)
              fn();
            else
              out.value.emplace(fn());
          } catch (...) {
            out.error = std::current_exception();
          }
          auto target = asio::get_associated_executor(*h, ex);
          asio::post(std::move(target), std::move(*h));
        };
        // A closed pool drops the job with the handler in it, which ends
        // the awaiting coroutine without resuming it.
        pool.Post(std::move(run));
      },
      asio::use_awaitable);
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace dovrelinth::runtime
