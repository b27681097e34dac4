#pragma once
// A user-space WireGuard device: it encrypts the IP packets its packet
// device hands it and sends them through its UDP transport to the peer whose
// allowed IPs contain the destination, and it decrypts what arrives from the
// transport and writes it back to the packet device.
//
// Threads. The device runs on the executor it is given (see DeviceOptions):
// its transport reads asynchronously there, the datagrams are decrypted and
// written to the packet device there, and one timer at the earliest
// deadline (rekeying, retransmission, keepalives) runs there on a strand.
// Without one it can be configured but does not come up. Outgoing
// packets are encrypted and sent on the packet device's thread as it hands
// them over (PacketDevice::SetPacketSink). The device has no thread of its
// own.
// No lock of the device is held while it calls the transport or the packet
// device, so either may block briefly or call back into IpcGet safely.
//
// Configuration is the WireGuard cross-platform configuration protocol text
// ("set" lines key=value, see IpcSet); it may be applied before or after Up
// and again at any time (for example to move a peer to another endpoint).
// Close stops the device and closes the transport and the packet device;
// it is idempotent and is also run by the destructor.
//
// Logging. Every dropped datagram or packet is reported to the logger with
// its reason, and the handshake and session events of each peer likewise,
// both rate-limited per kind (see EventLog).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "wireguard/clock.h"
#include "wireguard/conn.h"
#include "wireguard/logger.h"
#include "wireguard/tun.h"

namespace dovrelinth::wireguard {

class Core;

// The kind of configuration-protocol errors (bad key, bad value, unknown key).
inline constexpr const char* kIpcError = "wireguard.ipc";

struct DeviceOptions {
  Logger logger;                 // silent by default
  std::shared_ptr<Clock> clock;  // SystemClock() when empty
  // Every handshake and session event of a peer as it happens, not
  // rate-limited like the logger's reports: for a host that acts on them
  // (for example moving the peer when its path goes dead). Called on the
  // device's threads with no lock held; it must not call back into the
  // device.
  std::function<void(const PeerReport&)> on_peer_event;
  // Where the sockets are read and the timer runs; required for Up. Handing
  // in the network stack's strand lets each decrypted packet go into the
  // stack on the same thread.
  boost::asio::any_io_executor executor;
};

class Device {
 public:
  Device(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> bind, DeviceOptions opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies "set" configuration text: lines "key=value" ending in '\n'.
  // Device keys: private_key (64 hex digits; all zeros removes it),
  // listen_port, fwmark (accepted, ignored), replace_peers=true. Then, per
  // peer after its public_key line: remove=true, update_only=true,
  // preshared_key, endpoint ("ip:port"), persistent_keepalive_interval
  // (seconds, 0 = off), replace_allowed_ips=true, allowed_ip ("ip/bits"),
  // protocol_version=1. The whole text is checked before anything changes:
  // on an error (kind kIpcError) the device is left as it was.
  util::Error IpcSet(std::string_view config);

  // The "get" view for diagnostics: listen_port, then per peer public_key,
  // endpoint, last_handshake_time_sec/_nsec, tx_bytes, rx_bytes,
  // persistent_keepalive_interval, allowed_ip lines and protocol_version.
  // Secret keys are not included.
  std::string IpcGet() const;

  // Opens the transport and starts reading it and the timer on the
  // executor, and takes the packet device's packets. Fails when there is no
  // executor, the transport cannot be opened, the packet device cannot hand
  // its packets over or the device is closed; it is then still down. Up
  // twice is harmless.
  util::Error Up();

  // Opens the transport afresh (on the same port when it is still free),
  // for when the path through the old socket went away: the machine's
  // address changed, or a middlebox forgot the old mapping. Sessions are
  // kept. Harmless while down or closed.
  util::Error Rebind();

  // Stops the timer and the reading, closes the transport and the packet
  // device. Idempotent; safe from any thread other than the device's own
  // and its executor's.
  void Close();

  bool IsClosed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrelinth::wireguard
