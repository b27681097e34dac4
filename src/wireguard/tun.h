#pragma once
// The packet device: where the WireGuard device reads the IP packets it must
// encrypt and writes the IP packets it has decrypted. A TCP/IP stack in user
// space (or a real tunnel adapter) implements it.
//
// Threading contract (the implementer relies on it):
//  - Read is called from exactly one thread of the device (its "tun reader")
//    and blocks until a packet is available or the packet device is closed.
//    A packet device fed by another thread (such as a network-stack thread)
//    typically queues outgoing packets and lets Read wait on that queue.
//  - Write is called from the device's receive thread(s), possibly at the
//    same time as Read. It must not block for long: when the consumer is
//    full it should drop the packet (IP is lossy) rather than wait.
//  - Close may be called from any thread, at any time, more than once. It
//    must wake a blocked Read, which then returns the closed error
//    (ErrPacketDeviceClosed); later Writes fail with the same error.
//  - MTU is the largest IP packet the device hands to Read or accepts in
//    Write; it never changes after construction.
//  - A packet device that makes its packets on a thread of its own (a
//    network stack) may instead hand each one to a sink set with
//    SetPacketSink, on that thread, as it is made: no queue, no copy into
//    Read's buffer and no reader thread. The sink is then called for one
//    packet at a time and Read is not used.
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

  // Copies the next outgoing IP packet into buf and returns its length.
  // buf holds at least MTU() bytes. Blocks; see the contract above.
  virtual util::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;

  // Delivers one decrypted IP packet (IPv4 or IPv6, header included). The
  // bytes are only valid during the call.
  virtual util::Error Write(std::span<const std::uint8_t> packet) = 0;

  virtual int MTU() const = 0;

  // Called with each outgoing IP packet (valid during the call only).
  using PacketSink = std::function<void(std::span<const std::uint8_t> packet)>;
  // Hands outgoing packets to sink from now on instead of queuing them for
  // Read; an empty sink stops that, and returns only once a call in progress
  // has ended. False when the device only offers Read.
  virtual bool SetPacketSink(PacketSink sink) {
    (void)sink;
    return false;
  }

  // Idempotent; wakes a blocked Read.
  virtual util::Error Close() = 0;
};

}  // namespace dovrelinth::wireguard
