#pragma once
// A move-only, type-erased completion handler that hands its result back to
// the executor of the coroutine that awaits it. The network thread finishes
// operations; the awaiting coroutine resumes on its own executor, on the
// same thread once the network thread's work is done (a continuation, not a
// hand-off to another thread that would have to be woken first).
#include "util/asio.h"

#include <memory>
#include <utility>

namespace dovrelinth::netstack::detail {

template <typename T>
class Completion {
 public:
  Completion() = default;
  template <typename Handler>
  explicit Completion(Handler&& h)
      : p_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  explicit operator bool() const { return p_ != nullptr; }

  // Queues the result for the handler's executor, never running it inline.
  // Calling an empty completion does nothing.
  void operator()(T value) {
    if (auto p = std::move(p_)) p->Complete(std::move(value));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Complete(T value) = 0;
  };
  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : work(asio::make_work_guard(asio::get_associated_executor(h))), handler(std::move(h)) {}
    void Complete(T value) override {
      auto ex = work.get_executor();
      asio::defer(ex, [h = std::move(handler), v = std::move(value)]() mutable {
        std::move(h)(std::move(v));
      });
      work.reset();
    }
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    Handler handler;
  };
  std::unique_ptr<Base> p_;
};

// Starts an operation from a coroutine: init(Completion<T>) runs at once on
// the calling thread; the coroutine resumes with the value it is given.
// GCC 12 destroys some temporaries of a co_await expression twice, so
// coroutines here await only calls whose arguments are named objects.
// Pass init as a named local (an lvalue), never as a temporary.
template <typename T, typename Init>
asio::awaitable<T> Await(Init& init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, Init init) { init(Completion<T>(std::move(handler))); }, asio::use_awaitable,
      std::move(init));
}

// Await for an operation that a cancellation of the awaiting coroutine can
// cut short: cancel() runs (on the thread that emits the cancellation)
// while the operation is pending, and must make it complete soon, as
// aborted. It may run after the operation has completed too, and must then
// do nothing. The caller checks the cancellation state before awaiting: an
// earlier cancellation does not reach the slot.
template <typename T, typename Init, typename Cancel>
asio::awaitable<T> AwaitCancellable(Init& init, Cancel& cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, Init init, Cancel cancel) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.assign([cancel = std::move(cancel)](asio::cancellation_type) mutable { cancel(); });
        init(Completion<T>(std::move(handler)));
      },
      asio::use_awaitable, std::move(init), std::move(cancel));
}

}  // namespace dovrelinth::netstack::detail
