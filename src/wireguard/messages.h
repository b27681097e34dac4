#pragma once
// The four WireGuard messages: their types, exact sizes and field offsets,
// and the protocol constants named as in the WireGuard paper.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wireguard/crypto.h"
#include "wireguard/events.h"

namespace dovrelinth::wireguard {

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr std::uint8_t kMessageInitiation = 1;
inline constexpr std::uint8_t kMessageResponse = 2;
inline constexpr std::uint8_t kMessageCookieReply = 3;
inline constexpr std::uint8_t kMessageTransport = 4;

// Handshake initiation: type(1) reserved(3) sender(4) ephemeral(32)
// static(32+16) timestamp(12+16) mac1(16) mac2(16).
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kInitSenderOff = 4;
inline constexpr std::size_t kInitEphemeralOff = 8;
inline constexpr std::size_t kInitStaticOff = 40;
inline constexpr std::size_t kInitTimestampOff = 88;
inline constexpr std::size_t kInitMac1Off = 116;
inline constexpr std::size_t kInitMac2Off = 132;

// Handshake response: type(1) reserved(3) sender(4) receiver(4)
// ephemeral(32) empty(0+16) mac1(16) mac2(16).
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kRespSenderOff = 4;
inline constexpr std::size_t kRespReceiverOff = 8;
inline constexpr std::size_t kRespEphemeralOff = 12;
inline constexpr std::size_t kRespEmptyOff = 44;
inline constexpr std::size_t kRespMac1Off = 60;
inline constexpr std::size_t kRespMac2Off = 76;

// Cookie reply: type(1) reserved(3) receiver(4) nonce(24) cookie(16+16).
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kCookieReceiverOff = 4;
inline constexpr std::size_t kCookieNonceOff = 8;
inline constexpr std::size_t kCookieCookieOff = 32;

// Transport data: type(1) reserved(3) receiver(4) counter(8) packet(n+16).
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportReceiverOff = 4;
inline constexpr std::size_t kTransportCounterOff = 8;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kAeadTagSize;
inline constexpr std::size_t kPaddingMultiple = 16;

// The largest datagram we ever build or accept.
inline constexpr std::size_t kMaxSegmentSize = 65535;
inline constexpr std::size_t kMaxPacketSize = kMaxSegmentSize - kTransportMinSize;

// Timers and limits of the paper.
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;
inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyAttemptTime = 90s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kRekeyTimeoutJitterMax = 334ms;
inline constexpr Duration kKeepaliveTimeout = 10s;
inline constexpr Duration kCookieRefreshTime = 120s;
inline constexpr int kMaxTimerHandshakes = int(kRekeyAttemptTime / kRekeyTimeout);
// A responder ignores initiations from one peer that come faster than this.
inline constexpr Duration kHandshakeInitiationRate = 20ms;

inline std::uint32_t LoadLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t LoadLE64(const std::uint8_t* p) {
  return std::uint64_t(LoadLE32(p)) | std::uint64_t(LoadLE32(p + 4)) << 32;
}
inline void StoreLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void StoreLE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// The message type of a datagram when its size matches that type exactly
// (transport: at least the minimum) and its reserved bytes are zero;
// otherwise why it is no message of ours.
struct Classified {
  std::uint8_t type = 0;  // 0 when rejected
  DropReason reason = DropReason::kCount;
};
inline Classified ClassifyMessage(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return {0, DropReason::kMessageTooShort};
  bool size_ok = false;
  switch (d[0]) {
    case kMessageInitiation:
      size_ok = d.size() == kInitiationSize;
      break;
    case kMessageResponse:
      size_ok = d.size() == kResponseSize;
      break;
    case kMessageCookieReply:
      size_ok = d.size() == kCookieReplySize;
      break;
    case kMessageTransport:
      size_ok = d.size() >= kTransportMinSize;
      break;
    default:
      return {0, DropReason::kUnknownType};
  }
  if (!size_ok) return {0, DropReason::kInvalidLength};
  if (d[1] != 0 || d[2] != 0 || d[3] != 0) return {0, DropReason::kNonzeroReserved};
  return {d[0]};
}

}  // namespace dovrelinth::wireguard
