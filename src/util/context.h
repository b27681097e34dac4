#pragma once
// A cancellation scope in the manner of Go's context: cancelled explicitly,
// by its parent, or when its deadline passes. Blocking code polls Done() or
// waits on it; asynchronous code registers a callback with OnDone().
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "util/error.h"

namespace dovrelinth::util {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Error kinds reported by Err().
  static constexpr const char* kCanceled = util::kCanceled;
  static constexpr const char* kDeadlineExceeded = util::kDeadlineExceeded;

  // A scope that is never cancelled.
  static Context Background();
  // A child that ends with its parent or when Cancel() is called.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline (or the parent's, if earlier).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  Context() : Context(Background()) {}

  // Ends this scope and every scope derived from it. Idempotent.
  void Cancel() const;
  bool Done() const;
  // Empty while the scope runs; "context canceled" or
  // "context deadline exceeded" (kinds kCanceled / kDeadlineExceeded) after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without one; zero when passed).
  std::optional<Clock::duration> Remaining() const;

  // Waits until the scope ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Runs fn once when the scope ends (at once, on the calling thread, when it
  // already has). Destroying the returned handle unregisters fn; after the
  // handle is gone fn is guaranteed not to start.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> st_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // While code moves from this class to std::stop_token (blocking code) and
  // Asio's cancellation (asynchronous code), these connect the two worlds.
  // Token() stops when this scope ends (a deadline included); FromToken()
  // is a scope that ends when the token stops.
  std::stop_token Token() const;
  static Context FromToken(std::stop_token token);

  struct Impl;

 private:
  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace dovrelinth::util
