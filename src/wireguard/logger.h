#pragma once
// The device's logging seam. Messages never contain key material. A
// default-constructed Logger is silent.
//
// Besides free text the device reports two kinds of values: dropped
// packets with their reason, and handshake and session events of a peer.
// They arrive rate-limited (see EventLog): `suppressed` counts the reports
// of the same kind held back since the previous one of that kind.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "wireguard/events.h"
#include "wireguard/netip.h"

namespace dovrelinth::wireguard {

struct DropReport {
  DropReason reason = DropReason::kCount;
  AddrPort from;  // the sender; invalid for packets from the packet device
  std::uint64_t suppressed = 0;

  bool operator==(const DropReport&) const = default;
};

struct PeerReport {
  PeerEvent event;
  AddrPort endpoint;  // the peer's endpoint; invalid when it has none
  std::uint64_t suppressed = 0;

  bool operator==(const PeerReport&) const = default;
};

struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
  std::function<void(const DropReport&)> dropped;
  std::function<void(const PeerReport&)> peer;

  template <typename... Args>
  void Verbosef(fmt::format_string<Args...> f, Args&&... args) const {
    if (verbose) verbose(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    if (error) error(fmt::format(f, std::forward<Args>(args)...));
  }
};

// One line in English for a report, as a generic host prints it.
std::string DescribeDrop(const DropReport& r);
std::string DescribePeer(const PeerReport& r);

// Drops everything.
inline Logger SilentLogger() { return {}; }
// Writes to standard error with the given prefix; verbose lines (and the
// reports) only when asked.
Logger StderrLogger(std::string prefix, bool verbose);

}  // namespace dovrelinth::wireguard
