#pragma once
// The state of one peer: its handshake, its three keypairs (previous,
// current, next), its endpoint, its timers and the packets waiting for a
// session. Peer is a plain record guarded by its own lock; the protocol
// logic that moves it lives in Core.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wireguard/conn.h"
#include "wireguard/cookie.h"
#include "wireguard/keypair.h"
#include "wireguard/netip.h"
#include "wireguard/noise.h"
#include "wireguard/timers.h"

namespace dovrelinth::wireguard {

// Packets that wait for a session, oldest first. The buffers are allocated
// once and then swapped with the caller's buffer, never copied or freed, so
// staging allocates nothing in the steady state.
class StagedQueue {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Copies packet (possibly empty: a keepalive) into a slot at offset
  // kTransportHeaderSize; when full, the oldest packet is dropped (false).
  bool Push(Bytes packet, std::size_t buffer_size);
  // Swaps the oldest slot's buffer with buf and gives its packet length.
  bool Pop(std::vector<std::uint8_t>& buf, std::size_t& len);
  void Clear() { count_ = 0; }
  bool Empty() const { return count_ == 0; }
  std::size_t Size() const { return count_; }

 private:
  std::array<std::vector<std::uint8_t>, kCapacity> slots_;
  std::array<std::size_t, kCapacity> lens_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

class Peer {
 public:
  explicit Peer(const PublicKey& key) : public_key(key) { cookie.Init(key); }

  const PublicKey public_key;

  mutable std::mutex mu;  // guards every field below except the atomics
  HandshakeState handshake;
  SymmetricKey preshared_key;
  SymmetricKey precomputed_static_static;  // DH(our static, their static)
  Tai64n last_timestamp{};
  std::optional<Time> last_initiation_consumed;
  std::optional<Time> last_sent_handshake;
  CookieGenerator cookie;
  std::shared_ptr<Keypair> previous, current, next;
  EndpointPtr endpoint;
  Timers timers;
  StagedQueue staged;
  HandshakeCause handshake_cause = HandshakeCause::kNoSession;  // of the one in flight
  bool sent_lastminute_handshake = false;
  std::chrono::system_clock::time_point last_handshake{};
  bool removed = false;

  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> rx_bytes{0};

  // Guarded by the core's configuration lock.
  std::vector<IpPrefix> allowed_ips;
};

using PeerPtr = std::shared_ptr<Peer>;

}  // namespace dovrelinth::wireguard
