#pragma once
// Blocking code awaiting a coroutine of the runtime: the counterpart of
// Offload. The blocking caller's std::stop_token reaches the coroutine as
// Asio's terminal cancellation, so a stop ends its current wait (with
// operation_aborted) wherever it is.
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "runtime/tasks.h"
#include "util/asio.h"

namespace dovrelinth::runtime {

namespace detail {

template <typename T>
struct BlockOnState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the context went away first
  std::exception_ptr error;
  std::optional<T> value;
  // Used only on the coroutine's strand.
  asio::cancellation_signal signal;
  std::optional<asio::strand<asio::any_io_executor>> strand;

  void Finish(std::exception_ptr e, bool contextGone = false) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      abandoned = contextGone;
      if (e) error = std::move(e);
    }
    cv.notify_all();
  }
};
template <>
struct BlockOnState<void> : BlockOnState<bool> {};

// Ends the wait when the coroutine's completion handler is destroyed without
// having run: its execution context went away before the coroutine ended.
template <typename T>
struct BlockOnGuard {
  std::shared_ptr<BlockOnState<T>> st;
  explicit BlockOnGuard(std::shared_ptr<BlockOnState<T>> s) : st(std::move(s)) {}
  BlockOnGuard(BlockOnGuard&& o) noexcept : st(std::move(o.st)) {}
  BlockOnGuard(const BlockOnGuard&) = delete;
  ~BlockOnGuard() {
    if (st)
      st->Finish(
          std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
          true);
  }
};

template <typename T>
asio::awaitable<void> StoreResult(std::shared_ptr<BlockOnState<T>> st, asio::awaitable<T> aw) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
  } else {
    T v = co_await std::move(aw);
    std::lock_guard lk(st->mu);
    st->value.emplace(std::move(v));
  }
}

}  // namespace detail

// Runs aw on a strand of ex and blocks the calling thread until it ends;
// returns its value or rethrows its exception. A stop requested on `stop`
// emits terminal cancellation into the coroutine (on its strand), so that
// an await it is in ends with operation_aborted, which comes back here as
// the coroutine lets it out. When ex's context is destroyed before the
// coroutine ends, this throws operation_aborted too.
//
// Only for threads outside ex's I/O pool (the blocking pool, the entry's
// own thread): on one of the pool's threads it could wait for itself.
template <typename T>
T BlockOn(const asio::any_io_executor& ex, std::stop_token stop, asio::awaitable<T> aw) {
  auto st = std::make_shared<detail::BlockOnState<T>>();
  st->strand.emplace(asio::make_strand(ex));
  std::shared_ptr<detail::ContextLife> life =
      detail::LifeOf(asio::query(ex, asio::execution::context));
  asio::co_spawn(*st->strand, detail::StoreResult<T>(st, std::move(aw)),
                 asio::bind_cancellation_slot(st->signal.slot(), [g = detail::BlockOnGuard<T>(st)](
                                                                     std::exception_ptr e) mutable {
                   auto s = std::move(g.st);
                   s->Finish(std::move(e));
                 }));
  {
    // A stop may come from any thread; the signal is only touched on the
    // strand, and never after the coroutine ended.
    std::stop_callback onStop(stop, [st, life] {
      life->PostIfAlive([&] {
        asio::post(*st->strand, [st] {
          {
            std::lock_guard lk(st->mu);
            if (st->done) return;
          }
          st->signal.emit(asio::cancellation_type::terminal);
        });
      });
    });
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->done; });
  }
  // What still refers to a gone context (the strand, the signal's handler)
  // must not be destroyed.
  if (st->abandoned) detail::KeepForever(st);
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<T>) return std::move(*st->value);
}

}  // namespace dovrelinth::runtime
