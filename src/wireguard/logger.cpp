/*
 * Formats drop and peer reports into single English lines and builds a Logger that writes to
 * standard error. DescribeDrop and DescribePeer both end with the held-back count from more(), and
 * StderrLogger wires them into the report callbacks.
 */
#include "wireguard/logger.h"

#include <chrono>
#include <cstdio>

#include "wireguard/messages.h"

namespace dovrelinth::wireguard {

namespace {

// Truncates toward zero, so the 5s rekey timeout prints as 5.
long long seconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string more(std::uint64_t suppressed) {
  // No suffix for a report with nothing held back; suppressed 3 gives " (3 more since the last
  // report)".
  if (suppressed == 0) return {};
  return fmt::format(" ({} more since the last report)", suppressed);
}

}  // namespace

std::string DescribeDrop(const DropReport& r) {
  // An invalid address, as for packets from the packet device, leaves out the " from" part
  // entirely.
  const std::string from = r.from.addr.IsValid() ? " from " + r.from.ToString() : "";
  return fmt::format("dropped packet{}: {}{}", from, DropReasonText(r.reason), more(r.suppressed));
}

std::string DescribePeer(const PeerReport& r) {
  const std::string peer =
      fmt::format("peer({})", r.endpoint.addr.IsValid() ? r.endpoint.ToString() : "");
  const PeerEvent& e = r.event;
  std::string what;
  switch (e.kind) {
    case PeerEventKind::kHandshakeSent:
      what = fmt::format("sending handshake initiation ({})", HandshakeCauseText(e.cause));
      break;
    case PeerEventKind::kHandshakeRetry:
      what = fmt::format("handshake did not complete after {} seconds, retrying (try {})",
                         seconds(kRekeyTimeout), e.attempts);
      break;
    case PeerEventKind::kHandshakeGaveUp:
      // attempts counts retries only, so the first try adds one: 17 retries print as 18 attempts.
      what = fmt::format(
          "handshake did not complete after {} attempts, giving up ({} waiting packets dropped)",
          e.attempts + 1, e.dropped);
      break;
    case PeerEventKind::kHandshakeComplete:
      what = "received handshake response, session established";
      break;
    case PeerEventKind::kHandshakeAnswered:
      what = "received handshake initiation, sending response";
      break;
    case PeerEventKind::kKeysZeroed:
      // Three times REJECT_AFTER_TIME: 3 x 180s prints as 540 seconds.
      what = fmt::format("removing all keys, no new session in {} seconds",
                         seconds(3 * kRejectAfterTime));
      break;
    case PeerEventKind::kCookieReceived:
      what = "received cookie reply, peer under load";
      break;
    case PeerEventKind::kCount:
      what = "unknown event";
      break;
  }
  return fmt::format("{} {}{}", peer, what, more(r.suppressed));
}

// error is always set. verbose, dropped and peer stay empty unless verbose is true, and Verbosef
// skips an empty callback. Each lambda copies prefix, and %.*s prints the string_view by its
// length because it has no terminating null.
Logger StderrLogger(std::string prefix, bool verbose) {
  Logger l;
  l.error = [prefix](std::string_view m) {
    std::fprintf(stderr, "%s: ERROR: %.*s\n", prefix.c_str(), int(m.size()), m.data());
  };
  if (verbose) {
    l.verbose = [prefix](std::string_view m) {
      std::fprintf(stderr, "%s: %.*s\n", prefix.c_str(), int(m.size()), m.data());
    };
    l.dropped = [prefix](const DropReport& r) {
      std::fprintf(stderr, "%s: %s\n", prefix.c_str(), DescribeDrop(r).c_str());
    };
    l.peer = [prefix](const PeerReport& r) {
      std::fprintf(stderr, "%s: %s\n", prefix.c_str(), DescribePeer(r).c_str());
    };
  }
  return l;
}

}  // namespace dovrelinth::wireguard
