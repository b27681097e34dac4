#include "netstack/rcv_window.h"

#include <algorithm>

namespace dovrelinth::netstack::detail {

ReceiveWindow::ReceiveWindow(const Limits& limits)
    : size_(std::min(limits.initial, limits.max)),
      max_(limits.max),
      mss_(limits.mss),
      // The initial window is already twice this much per round trip.
      space_(std::max<std::uint64_t>(size_ / 2, 1)) {}

void ReceiveWindow::Sample(Clock::duration rtt) {
  if (rtt <= Clock::duration::zero()) rtt = std::chrono::microseconds(1);
  if (rtt_ == Clock::duration::zero() || rtt < rtt_) rtt_ = rtt;
}

void ReceiveWindow::OnHandshake(Clock::duration rtt) { Sample(rtt); }

void ReceiveWindow::OnArrived(Clock::time_point now, std::uint32_t rcv_nxt) {
  if (measuring_) {
    // Sequence numbers wrap: compare by difference.
    if (static_cast<std::int32_t>(rcv_nxt - measure_end_) < 0) return;
    Sample(now - measure_start_);
  }
  measuring_ = true;
  measure_start_ = now;
  measure_end_ = rcv_nxt + size_;
}

std::uint32_t ReceiveWindow::OnRead(Clock::time_point now, std::size_t n) {
  if (size_ >= max_) return 0;
  if (!counting_) {
    counting_ = true;
    space_start_ = now;
    return 0;
  }
  taken_ += n;
  const auto elapsed = now - space_start_;
  if (rtt_ == Clock::duration::zero() || elapsed < rtt_) return 0;
  // Bytes per round trip, so that a burst after a long pause counts little.
  const auto perRtt = static_cast<std::uint64_t>(
      static_cast<double>(taken_) *
      (static_cast<double>(rtt_.count()) / static_cast<double>(elapsed.count())));
  taken_ = 0;
  space_start_ = now;
  if (perRtt <= space_) return 0;
  // Twice the rate, so that the sender is never held back by the window;
  // twice again while the rate is still doubling (a sender in slow start),
  // as the reader's rate shows a round trip late.
  const double rising = std::min(2.0, static_cast<double>(perRtt) / static_cast<double>(space_));
  space_ = perRtt;
  const std::uint64_t want = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(2.0 * static_cast<double>(perRtt) * rising) + 16ull * mss_, max_);
  if (want <= size_) return 0;
  const auto grow = static_cast<std::uint32_t>(want - size_);
  size_ += grow;
  return grow;
}

}  // namespace dovrelinth::netstack::detail
