#pragma once
// Time as the protocol core sees it: a monotonic clock for timers and key
// ages, and the wall clock for handshake timestamps (TAI64N). Injectable so
// that tests can drive the timers, and scalable so that an end-to-end test
// can watch key rotation without waiting minutes.
#include <atomic>
#include <chrono>
#include <memory>

namespace dovrelinth::wireguard {

// Nanoseconds since an arbitrary origin, never before 1 hour (so that 0 can
// mean "never" without special cases near the origin).
using Time = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual std::chrono::system_clock::time_point Wall() const = 0;
  // How many clock seconds pass per real second (for sleeping until a deadline).
  virtual double Rate() const { return 1.0; }
};

// The machine's clocks.
std::shared_ptr<Clock> SystemClock();
// Monotonic time running `factor` times faster than real time (factor 60:
// the two-minute rekey happens every two seconds). Wall time stays real, as
// the peer checks handshake timestamps against its own history.
std::shared_ptr<Clock> ScaledClock(double factor);

// A clock that moves only when told to (tests).
class ManualClock final : public Clock {
 public:
  ManualClock() : now_(std::chrono::hours(1).count()), wall_(1'700'000'000'000'000'000) {}
  Time Now() const override { return Time(now_.load()); }
  std::chrono::system_clock::time_point Wall() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(wall_.load())));
  }
  void Advance(std::chrono::nanoseconds d) {
    now_ += d.count();
    wall_ += d.count();
  }

 private:
  std::atomic<long long> now_;
  std::atomic<long long> wall_;
};

}  // namespace dovrelinth::wireguard
