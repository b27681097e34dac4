#include "runtime/deadline.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "util/asio.h"

namespace dovrelinth::runtime {

namespace {
enum Reason : int { kRunning = 0, kCanceled = 1, kTimedOut = 2 };
}

struct Deadline::State {
  explicit State(asio::io_context& io) : timer(asio::make_strand(io)) {}

  // The first stopper records why before anyone can see the stop, so that
  // a waiter woken by it always reads the right reason.
  void StopFor(Reason why) {
    int expected = kRunning;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }

  std::stop_source source;
  std::atomic<int> reason{kRunning};
  // Touched only on its strand.
  asio::steady_timer timer;
};

Deadline::Deadline(asio::io_context& io, std::stop_token parent, Clock::time_point at)
    : st_(std::make_shared<State>(io)), at_(at) {
  st_->timer.expires_at(at);
  // The handler keeps the state (and so the timer) alive until it has run.
  st_->timer.async_wait([st = st_](const boost::system::error_code& ec) {
    if (!ec) st->StopFor(kTimedOut);
  });
  if (parent.stop_possible()) {
    // A parent that has stopped already stops this at once, here.
    parentLink_ = std::make_unique<ParentLink>(std::move(parent),
                                               [st = st_.get()] { st->StopFor(kCanceled); });
  }
}

Deadline::~Deadline() {
  // Leave the parent first: its callback must not run on a state that is
  // being taken apart (the destructor waits for a call in flight).
  parentLink_.reset();
  asio::post(st_->timer.get_executor(), [st = st_] { st->timer.cancel(); });
}

std::stop_token Deadline::Token() const { return st_->source.get_token(); }

void Deadline::Stop() { st_->StopFor(kCanceled); }

bool Deadline::Stopped() const { return st_->reason.load() != kRunning; }

bool Deadline::TimedOut() const { return st_->reason.load() == kTimedOut; }

util::Error Deadline::Err() const {
  switch (st_->reason.load()) {
    case kRunning:
      return {};
    case kTimedOut:
      return util::DeadlineExceededError();
    default:
      return util::CanceledError();
  }
}

bool SleepFor(const std::stop_token& token, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return cv.wait_for(lk, token, d, [] { return false; }) || token.stop_requested();
}

}  // namespace dovrelinth::runtime
