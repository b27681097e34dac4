#include "wireguard/event_log.h"

#include <algorithm>

namespace dovrelinth::wireguard {

namespace {

constexpr std::size_t kCauses = std::size_t(HandshakeCause::kEndpointChanged) + 1;

// The sender or the peer's endpoint as a value: copying an address with no
// zone allocates nothing, and holding it keeps no endpoint object alive
// (the transport reuses those that nobody else holds).
AddrPort addrOf(const Endpoint* ep) {
  if (!ep) return {};
  return AddrPort{ep->DstIP(), ep->DstPort()};
}

}  // namespace

template <typename Report, std::size_t N>
Admission ReportLimiter<Report, N>::Admit(std::size_t key, Report& r, Time now, Duration base,
                                          Duration max) {
  Slot& s = slots_[key];
  const bool quiet = !s.seen || now - s.last_seen >= max;
  s.seen = true;
  s.last_seen = now;
  if (quiet) {
    r.suppressed = s.held;
    s.held = 0;
    s.window = base;
    s.last_emit = now;
    return Admission::kOut;
  }
  if (now - s.last_emit >= s.window) {
    r.suppressed = s.held;
    s.held = 0;
    s.window = std::min(s.window * 2, max);
    s.last_emit = now;
    return Admission::kOut;
  }
  s.latest = r;
  return ++s.held == 1 ? Admission::kFirstHeld : Admission::kHeld;
}

template <typename Report, std::size_t N>
std::size_t ReportLimiter<Report, N>::TakeDue(Time now, bool all, Duration max,
                                              std::array<Report, N>& out) {
  std::size_t n = 0;
  for (Slot& s : slots_) {
    if (s.held == 0 || (!all && now - s.last_emit < s.window)) continue;
    out[n] = s.latest;
    out[n].suppressed = s.held - 1;
    ++n;
    s.held = 0;
    s.window = std::min(s.window * 2, max);
    s.last_emit = now;
  }
  return n;
}

template <typename Report, std::size_t N>
std::optional<Time> ReportLimiter<Report, N>::NextDue() const {
  std::optional<Time> best;
  for (const Slot& s : slots_) {
    if (s.held == 0) continue;
    const Time t = s.last_emit + s.window;
    if (!best || t < *best) best = t;
  }
  return best;
}

EventLog::EventLog(Logger logger, std::shared_ptr<Clock> clock)
    : logger_(std::move(logger)), clock_(std::move(clock)) {}

bool EventLog::Dropped(DropReason reason, const Endpoint* from) {
  if (!logger_.dropped) return false;
  DropReport r{reason, addrOf(from), 0};
  Admission a;
  {
    std::lock_guard lk(mu_);
    a = drops_.Admit(std::size_t(reason), r, clock_->Now(), kWindow, kMaxWindow);
  }
  if (a == Admission::kOut) logger_.dropped(r);
  return a == Admission::kFirstHeld;
}

bool EventLog::Peer(const PeerEvent& event, const Endpoint* endpoint) {
  if (!logger_.peer) return false;
  PeerReport r{event, addrOf(endpoint), 0};
  // Retries and renewals are kinds of their own per cause: a routine rekey
  // must not hold back the report of a handshake for a session that is gone.
  const std::size_t key = std::size_t(event.kind) * kCauses + std::size_t(event.cause);
  Admission a;
  {
    std::lock_guard lk(mu_);
    a = peers_.Admit(key, r, clock_->Now(), kWindow, kMaxWindow);
  }
  if (a == Admission::kOut) logger_.peer(r);
  return a == Admission::kFirstHeld;
}

void EventLog::Flush(bool all) {
  if (!logger_.dropped && !logger_.peer) return;
  // Reports of a flush are few; they are sent outside the lock.
  std::array<DropReport, kDropKinds> drops;
  std::array<PeerReport, kPeerKinds> peers;
  std::size_t nd = 0, np = 0;
  {
    std::lock_guard lk(mu_);
    const Time now = clock_->Now();
    nd = drops_.TakeDue(now, all, kMaxWindow, drops);
    np = peers_.TakeDue(now, all, kMaxWindow, peers);
  }
  for (std::size_t i = 0; i < nd; ++i) logger_.dropped(drops[i]);
  for (std::size_t i = 0; i < np; ++i) logger_.peer(peers[i]);
}

std::optional<Time> EventLog::NextFlush() const {
  std::lock_guard lk(mu_);
  auto a = drops_.NextDue();
  auto b = peers_.NextDue();
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace dovrelinth::wireguard
