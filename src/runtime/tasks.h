#pragma once
// Running and closing a module's asynchronous work on the runtime. A module
// spawns its coroutines into a TaskGroup; each gets a cancellation slot of
// the group, so that closing the module is always the same two steps:
// cancel every task, then await their end, bounded.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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

template <typename F>
inline constexpr bool kTakesStopToken = std::is_invocable_v<F&, std::stop_token>;

template <typename F>
using OffloadResult =
    typename std::conditional_t<kTakesStopToken<F>, std::invoke_result<F&, std::stop_token>,
                                std::invoke_result<F&>>::type;

// Whether an execution context still exists, for blocking work that hands
// its result back to it: a runtime may be destroyed while a job it gave up
// on still runs. The context's shutdown marks it gone (under the lock, so
// that no hand-back is half-way through then).
class ContextLife {
 public:
  // Runs post() under the lock and returns true while the context exists.
  template <typename PostFn>
  bool PostIfAlive(PostFn&& post) {
    std::lock_guard lk(mu_);
    if (!alive_) return false;
    std::forward<PostFn>(post)();
    return true;
  }
  void MarkGone();

 private:
  std::mutex mu_;
  bool alive_ = true;
};

// A handler whose context is gone can be neither run nor destroyed (a
// coroutine's handler posts its own unwinding to its executor): it is
// parked where it stays reachable until the process ends.
void KeepForever(std::shared_ptr<void> orphan);

// The life record of ctx, made on first use.
std::shared_ptr<ContextLife> LifeOf(asio::execution_context& ctx);
}  // namespace detail

// Runs fn on the blocking pool and resumes the awaiting coroutine on its own
// executor with fn's result (or exception).
//
// When fn takes a std::stop_token, a cancellation of the awaiting coroutine
// (its task group's Cancel, a losing branch of `||`, a bound cancellation
// slot) requests a stop on that token; fn is expected to return soon after,
// and the await ends when it does, with fn's result. Without a token the
// work cannot be interrupted and the await ends when fn returns.
//
// A job that outlives its runtime (Runtime::Stop gave up on it) ends
// without resuming its coroutine.
template <typename F>
auto Offload(BlockingPool& pool, F fn) -> asio::awaitable<detail::OffloadResult<F>> {
  using R = detail::OffloadResult<F>;
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<detail::ContextLife> life =
      detail::LifeOf(asio::query(ex, asio::execution::context));
  std::stop_source stop;
  detail::Outcome<R> out;
  // This frame stays suspended until the job hands the handler back, so
  // the job may use its locals by reference.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        if constexpr (detail::kTakesStopToken<F>) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          // The slot is the coroutine's: its handler runs on the coroutine's
          // executor, and the resumption clears it.
          if (slot.is_connected()) {
            slot.assign([stop](asio::cancellation_type type) mutable {
              if (type != asio::cancellation_type::none) stop.request_stop();
            });
          }
        }
        auto run = [&, h = std::make_unique<Handler>(std::move(handler))]() mutable {
          try {
            if constexpr (detail::kTakesStopToken<F>) {
              if constexpr (std::is_void_v<R>)
                fn(stop.get_token());
              else
                out.value.emplace(fn(stop.get_token()));
            } else {
              if constexpr (std::is_void_v<R>)
                fn();
              else
                out.value.emplace(fn());
            }
          } catch (...) {
            out.error = std::current_exception();
          }
          // Executors of a gone context are not even copied.
          if (!life->PostIfAlive(
                  [&] { asio::post(asio::get_associated_executor(*h, ex), std::move(*h)); }))
            detail::KeepForever(std::shared_ptr<void>(std::move(h)));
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
