#pragma once
// The size of one connection's receive window, grown with need as the
// kernel's receive-buffer autotuning ("dynamic right-sizing") does.
//
// A window costs memory only while its reader does not read: a client that
// stops in the middle of a download leaves the whole window filled in the
// stack. So every connection starts with a small window and it grows only
// while the reader keeps up and the round trip asks for more: once per
// round trip, when the reader took more in that round trip than ever before,
// the window becomes twice what it took (four times while that rate is still
// doubling, as in a sender's slow start), up to the maximum. A reader that takes its bytes in rare
// bursts is measured by its rate, so it does not make the window grow either. The window never
// shrinks.
//
// The round trip is the smallest of the handshake's and of the times it took
// to receive one whole window. No I/O: the caller passes the clock and the
// sequence numbers. Network thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dovrelinth::netstack::detail {

class ReceiveWindow {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::uint32_t initial = 0;
    std::uint32_t max = 0;
    std::uint32_t mss = 0;
  };

  ReceiveWindow() = default;
  explicit ReceiveWindow(const Limits& limits);

  std::uint32_t Size() const { return size_; }
  std::uint32_t Max() const { return max_; }
  // Zero until known.
  Clock::duration RoundTrip() const { return rtt_; }

  // The handshake took rtt.
  void OnHandshake(Clock::duration rtt);
  // In-order data up to (not including) sequence number rcv_nxt has arrived.
  void OnArrived(Clock::time_point now, std::uint32_t rcv_nxt);
  // The reader took n bytes; returns by how much the window grew.
  std::uint32_t OnRead(Clock::time_point now, std::size_t n);

 private:
  void Sample(Clock::duration rtt);

  std::uint32_t size_ = 0;
  std::uint32_t max_ = 0;
  std::uint32_t mss_ = 0;
  Clock::duration rtt_{};
  // The window measurement in progress: when it began, and the sequence
  // number that ends it.
  bool measuring_ = false;
  Clock::time_point measure_start_{};
  std::uint32_t measure_end_ = 0;
  // What the reader took since space_start_, and the most it took in one
  // round trip so far.
  std::uint64_t taken_ = 0;
  bool counting_ = false;
  Clock::time_point space_start_{};
  std::uint64_t space_ = 0;
};

}  // namespace dovrelinth::netstack::detail
