#pragma once
// The packet device: where the WireGuard device gets the IP packets it must
// encrypt from and writes the IP packets it has decrypted. A TCP/IP stack in user
// space (or a real tunnel adapter) implements it.
//
// Threading contract (the implementer relies on it):
//  - Outgoing packets are handed over, not read: the packet device calls the
//    sink set with SetPacketSink with each packet as it is made, on its own
//    thread (a network stack's), one packet at a time. No queue, no copy,
//    and no thread of the WireGuard device waits on it.
//  - Write is called on the device's executor, possibly while the sink runs.
//    It must not block for long: when the consumer is full it should drop
//    the packet (IP is lossy) rather than wait.
//  - Close may be called from any thread, at any time, more than once.
//    Later Writes fail with the closed error (ErrPacketDeviceClosed).
//  - MTU is the largest IP packet the device hands to the sink or accepts
//    in Write; it never changes after construction.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "util/error.h"

namespace dovrelinth::wireguard {

// The kind of the error returned by a closed packet device.
inline constexpr const char* kPacketDeviceClosed = "wireguard.tun_closed";
inline util::Error ErrPacketDeviceClosed() {
  return util::Error::Kind(kPacketDeviceClosed, "packet device closed");
}

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Delivers one decrypted IP packet (IPv4 or IPv6, header included). The
  // bytes are only valid during the call.
  virtual util::Error Write(std::span<const std::uint8_t> packet) = 0;

  virtual int MTU() const = 0;

  // Called with each outgoing IP packet (valid during the call only).
  using PacketSink = std::function<void(std::span<const std::uint8_t> packet)>;
  // Hands outgoing packets to sink from now on; an empty sink stops that,
  // and returns only once a call in progress has ended. False when the
  // device cannot deliver (it then never calls the sink).
  virtual bool SetPacketSink(PacketSink sink) = 0;

  // Idempotent.
  virtual util::Error Close() = 0;
};

}  // namespace dovrelinth::wireguard
