#pragma once
// A time limit for blocking work: a stop that comes with the caller's own
// (a parent token) or when a time passes, whichever is first. The time is
// kept by a timer on the runtime's I/O pool, so that no thread sleeps for
// it; afterwards the deadline tells which of the two stopped it.
//
// The I/O pool must outlive the Deadline.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "util/error.h"

namespace boost::asio {
class io_context;
}

namespace dovrelinth::runtime {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(boost::asio::io_context& io, std::stop_token parent, Clock::time_point at);
  Deadline(boost::asio::io_context& io, std::stop_token parent, Clock::duration timeout)
      : Deadline(io, std::move(parent), Clock::now() + timeout) {}
  // Disarms the timer and leaves the parent. Tokens handed out stay valid
  // (and keep whatever state they reached).
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Stops with the parent, at the time, or at Stop().
  std::stop_token Token() const;
  // Stops now, as a cancellation. Idempotent.
  void Stop();
  bool Stopped() const;
  // True when the time passed before any other stop came.
  bool TimedOut() const;
  // Empty while running; DeadlineExceededError() when the time stopped it,
  // CanceledError() when anything else did.
  util::Error Err() const;
  Clock::time_point At() const { return at_; }

 private:
  struct State;
  using ParentLink = std::stop_callback<std::function<void()>>;
  std::shared_ptr<State> st_;
  Clock::time_point at_;
  std::unique_ptr<ParentLink> parentLink_;
};

// Waits until token stops or d passes; true when it stopped. For blocking
// code that pauses between attempts.
bool SleepFor(const std::stop_token& token, std::chrono::steady_clock::duration d);

}  // namespace dovrelinth::runtime
