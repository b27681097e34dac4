/*
 * Implements the machine clocks with one private Clock type over the steady clock: monotonic time
 * counts from the instance's creation, scaled by factor, plus one hour, while wall time stays
 * real. SystemClock hands out one shared factor-1 instance, and ScaledClock makes a new one on
 * each call.
 */
#include "wireguard/clock.h"

namespace dovrelinth::wireguard {

namespace {

class RealClock final : public Clock {
 public:
  explicit RealClock(double factor) : factor_(factor), origin_(std::chrono::steady_clock::now()) {}
  Time Now() const override {
    auto real = std::chrono::steady_clock::now() - origin_;
    auto scaled = std::chrono::duration_cast<Time>(real) * factor_;
    // With factor 60, two real seconds after creation this gives 1h + 120s.
    return std::chrono::hours(1) + std::chrono::duration_cast<Time>(scaled);
  }
  std::chrono::system_clock::time_point Wall() const override {
    return std::chrono::system_clock::now();
  }
  double Rate() const override { return factor_; }

 private:
  double factor_;
  std::chrono::steady_clock::time_point origin_;
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static auto c = std::make_shared<RealClock>(1.0);
  return c;
}

std::shared_ptr<Clock> ScaledClock(double factor) { return std::make_shared<RealClock>(factor); }

}  // namespace dovrelinth::wireguard
