#pragma once
// Recovery from several losses in one window (NewReno's partial
// acknowledgements, RFC 6582), on top of lwIP's fast retransmit.
//
// lwIP resends the first lost segment after three duplicate ACKs, but it
// leaves fast recovery at the first ACK of new data. When a burst lost
// several segments (a full queue on the path drops a run of them), that ACK
// only reaches the next hole, and lwIP then waits for a retransmission
// timeout (hundreds of milliseconds, then slow start from one segment) to
// resend it. Uploads stalled that way about three times a second. Here,
// every ACK below the highest sequence number sent when recovery began
// resends the next hole at once, until that point is acknowledged.
//
// No I/O: the caller passes lwIP's state. Network thread only.
#include <cstdint>

namespace dovrelinth::netstack::detail {

class PartialAckRecovery {
 public:
  // Before lwIP takes in a segment: whether it is in fast retransmit, or
  // resending after a timeout (which resends everything anyway), and the
  // next sequence number it would send.
  void BeforeInput(bool fast_retransmit, bool timed_out, std::uint32_t snd_nxt) {
    if (timed_out) {
      active_ = false;
    } else if (fast_retransmit && !active_) {
      active_ = true;
      recover_ = snd_nxt;
    }
  }

  // After an ACK of new data: everything up to lastack is acknowledged and
  // unacked_left tells whether sent data is still unacknowledged. True when
  // the first unacknowledged segment must be resent now (the caller keeps
  // lwIP in fast recovery, so that the window is not halved again).
  bool OnAcked(std::uint32_t lastack, bool unacked_left, bool timed_out) {
    if (!active_) return false;
    if (timed_out || !unacked_left || static_cast<std::int32_t>(lastack - recover_) >= 0) {
      active_ = false;
      return false;
    }
    return true;
  }

  bool Active() const { return active_; }

 private:
  bool active_ = false;
  std::uint32_t recover_ = 0;
};

}  // namespace dovrelinth::netstack::detail
