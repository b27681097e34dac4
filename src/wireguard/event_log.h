#pragma once
// Passes the core's drop reasons and peer events on to a Logger without
// letting a flood through. Per kind (each drop reason, each peer event):
// the first occurrence goes out at once; later ones within the kind's window
// are only counted, and the latest of them goes out when the window ends,
// carrying the count. A kind that keeps occurring gets a doubling window (up
// to kMaxWindow), so a lasting flood costs a handful of lines an hour; one
// quiet for kMaxWindow starts again at kWindow.
//
// Counting formats and allocates nothing; only a line that goes out does.
// Any thread may call in; the Logger is called outside the lock.
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "wireguard/clock.h"
#include "wireguard/conn.h"
#include "wireguard/logger.h"
#include "wireguard/messages.h"

namespace dovrelinth::wireguard {

// What became of one report.
enum class Admission {
  kOut,        // goes out now
  kHeld,       // held back behind others of its kind
  kFirstHeld,  // held back, the first of its window: a new flush deadline
};

// One slot per kind: counts and holds back reports of that kind.
template <typename Report, std::size_t N>
class ReportLimiter {
 public:
  // Counts one occurrence of kind `key`; when r is to go out now, its
  // `suppressed` is set.
  Admission Admit(std::size_t key, Report& r, Time now, Duration base, Duration max);
  // Moves the held-back reports whose window has ended (all of them when
  // `all`) into out; returns how many.
  std::size_t TakeDue(Time now, bool all, Duration max, std::array<Report, N>& out);
  std::optional<Time> NextDue() const;

 private:
  struct Slot {
    Report latest{};
    std::uint64_t held = 0;
    Time last_emit{};
    Time last_seen{};
    Duration window{};
    bool seen = false;
  };
  std::array<Slot, N> slots_{};
};

class EventLog {
 public:
  static constexpr Duration kWindow = std::chrono::seconds(30);
  static constexpr Duration kMaxWindow = std::chrono::minutes(30);

  EventLog(Logger logger, std::shared_ptr<Clock> clock);

  // Both return true when they gave Flush a new deadline (NextFlush), which
  // may be earlier than the one its caller planned for.
  bool Dropped(DropReason reason, const Endpoint* from);
  bool Peer(const PeerEvent& event, const Endpoint* endpoint);
  // Sends the held-back reports whose window has ended; with `all`, every
  // held-back report (when the device closes).
  void Flush(bool all = false);
  // When Flush next has something to send.
  std::optional<Time> NextFlush() const;

 private:
  static constexpr std::size_t kDropKinds = std::size_t(DropReason::kCount);
  // Peer events count per kind and cause of the handshake.
  static constexpr std::size_t kPeerKinds =
      std::size_t(PeerEventKind::kCount) * (std::size_t(HandshakeCause::kEndpointChanged) + 1);

  const Logger logger_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  ReportLimiter<DropReport, kDropKinds> drops_;
  ReportLimiter<PeerReport, kPeerKinds> peers_;
};

}  // namespace dovrelinth::wireguard
