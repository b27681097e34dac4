#pragma once
// The protocol engine of the device without sockets or threads: it takes
// datagrams and IP packets as bytes, reads time from an injected clock, and
// hands what must go out to a Sink (to the network, to the tunnel, and the
// peer events worth telling). What it drops it names: the data-path calls
// return the reason. The device wires it to the transport, the packet
// device and its logger; tests and the fuzz target drive it directly.
//
// Every method may be called from several threads at once. No lock is held
// while the Sink is called or while anything is encrypted or decrypted.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "wireguard/clock.h"
#include "wireguard/conn.h"
#include "wireguard/events.h"
#include "wireguard/peer.h"

namespace dovrelinth::wireguard {

class Sink {
 public:
  virtual ~Sink() = default;
  // Sends one WireGuard message to the given endpoint.
  virtual void SendToNetwork(std::span<const std::uint8_t> datagram, const Endpoint& to) = 0;
  // Delivers one decrypted IP packet.
  virtual void WriteToTunnel(std::span<const std::uint8_t> packet) = 0;
  // A handshake or session event of a peer; endpoint is the peer's, if any.
  virtual void OnPeerEvent(const PeerEvent& event, const Endpoint* endpoint) {
    (void)event;
    (void)endpoint;
  }
  // A timer was armed earlier than the tick planned with ScheduleTick: Tick
  // is due sooner than its caller thinks.
  virtual void OnEarlierDeadline() {}
};

// What a data-path call did with its input: nothing to report, or the
// reason it was dropped.
using DropResult = std::optional<DropReason>;

// Buffers handed to Core are std::vectors of BufferSize() bytes: the
// packet sits at offset kTransportHeaderSize and is encrypted in place.
class Core {
 public:
  Core(std::shared_ptr<Clock> clock, Sink& sink, int mtu);
  ~Core();

  std::size_t BufferSize() const { return buffer_size_; }
  int MTU() const { return mtu_; }
  Clock& clock() const { return *clock_; }

  // --- configuration ---
  // Sets (or, with nullptr, removes) our static private key. Sessions with
  // every peer are dropped; a peer whose key is our own is removed.
  void SetPrivateKey(const PrivateKey* key);
  std::optional<PublicKey> PublicKeyOf() const;
  PeerPtr FindPeer(const PublicKey& key) const;
  // Returns the peer with this key, created when missing.
  PeerPtr AddPeer(const PublicKey& key);
  void RemovePeer(const PublicKey& key);
  void RemoveAllPeers();
  std::vector<PeerPtr> Peers() const;
  void SetPresharedKey(Peer& peer, const SymmetricKey& psk);
  // Moves the peer to another endpoint. When the address really changes on
  // a peer that has (or is building) a session, the session is retired for
  // sending and a new handshake starts at once, so that traffic recovers
  // without waiting for the dead-peer timers.
  void SetEndpoint(const PeerPtr& peer, EndpointPtr ep, std::vector<std::uint8_t>& scratch);
  // Sets the persistent keepalive; a new non-zero interval sends one at once.
  void SetPersistentKeepalive(const PeerPtr& peer, Duration interval,
                              std::vector<std::uint8_t>& scratch);
  void ClearAllowedIps(Peer& peer);
  void AddAllowedIp(const PeerPtr& peer, const IpPrefix& prefix);
  std::vector<IpPrefix> AllowedIpsOf(const Peer& peer) const;
  // The peer whose allowed IPs hold ip (longest prefix wins).
  PeerPtr LookupAllowedIp(const IpAddr& ip) const;

  // --- data path ---
  // One datagram from the transport (decrypted in place).
  DropResult HandleDatagram(std::span<std::uint8_t> datagram, const EndpointPtr& from,
                            std::vector<std::uint8_t>& scratch);
  // One IP packet from the packet device at buf[kTransportHeaderSize..].
  // A packet that waits for a session is not dropped (unless it pushes the
  // oldest waiting one out: kQueueFull).
  DropResult HandlePacket(std::vector<std::uint8_t>& buf, std::size_t packet_len);
  // Runs the timers that have expired.
  void Tick(std::vector<std::uint8_t>& scratch);
  std::optional<Time> NextDeadline() const;
  // When the caller means to run Tick next (nullopt: not until told). From
  // then on, every timer armed before that time is reported to the Sink
  // (OnEarlierDeadline), so that the caller may sleep until its planned
  // tick instead of polling. A timer armed while NextDeadline was looking
  // may go unreported: look again after planning.
  void ScheduleTick(std::optional<Time> at) { tick_at_ = at ? at->count() : kNoTick; }
  // Starts a handshake with the peer now (rate-limited unless forced).
  void InitiateHandshake(const PeerPtr& peer, bool force,
                         HandshakeCause cause = HandshakeCause::kNoSession);
  void SendKeepalive(const PeerPtr& peer, std::vector<std::uint8_t>& scratch);

  // Until set, nothing is sent: configuration made before the device is up
  // must not burn the handshake rate limit on a closed transport.
  void SetRunning(bool on) { running_ = on; }

  // Treats every handshake as arriving under load (tests).
  void ForceUnderLoad(bool on) { force_under_load_ = on; }

 private:
  struct Drops;  // indices to free after a peer's lock is released

  std::uint32_t newIndex(const PeerPtr& peer);
  void freeIndex(std::uint32_t index);
  void freeIndices(const Drops& d);
  PeerPtr lookupIndex(std::uint32_t index) const;
  std::shared_ptr<const StaticIdentity> identity() const;
  bool underLoad(Time now);
  Duration jitter() const;

  DropResult handleInitiation(std::span<std::uint8_t> msg, const EndpointPtr& from);
  DropResult handleResponse(std::span<std::uint8_t> msg, const EndpointPtr& from,
                            std::vector<std::uint8_t>& scratch);
  DropResult handleCookieReply(std::span<std::uint8_t> msg);
  DropResult handleTransport(std::span<std::uint8_t> msg, const EndpointPtr& from,
                             std::vector<std::uint8_t>& scratch);
  DropResult checkMacsOrSendCookie(std::span<std::uint8_t> msg, const EndpointPtr& from,
                                   std::uint32_t sender_index);
  // A new handshake for cause, or (without one) the retransmission of the
  // one in flight.
  void initiate(const PeerPtr& peer, bool force, std::optional<HandshakeCause> cause);
  void report(const PeerEvent& e, const EndpointPtr& ep) { sink_.OnPeerEvent(e, ep.get()); }
  // After a peer's timers changed (its lock released), with the earliest of
  // them as it was under the lock.
  void armed(std::optional<Time> next) {
    if (next && next->count() < tick_at_.load()) sink_.OnEarlierDeadline();
  }

  void sendStaged(const PeerPtr& peer, std::vector<std::uint8_t>& buf);
  std::size_t encrypt(Keypair& kp, std::uint64_t counter, std::vector<std::uint8_t>& buf,
                      std::size_t len) const;
  void afterSent(Peer& peer, std::size_t bytes, bool keepalive);
  static void updateEndpoint(Peer& peer, const EndpointPtr& from);
  void clearSessions(Peer& peer, Drops& drops);

  std::shared_ptr<Clock> clock_;
  Sink& sink_;
  const int mtu_;
  const std::size_t buffer_size_;

  mutable std::shared_mutex cfg_mu_;  // identity_, peers_, allowed_
  std::shared_ptr<const StaticIdentity> identity_;
  std::unordered_map<std::string, PeerPtr> peers_;     // by raw public key bytes
  std::vector<std::pair<IpPrefix, PeerPtr>> allowed_;  // longest prefix first

  mutable std::shared_mutex index_mu_;
  std::unordered_map<std::uint32_t, PeerPtr> index_;

  std::mutex checker_mu_;
  CookieChecker checker_;

  std::mutex load_mu_;
  Time load_window_start_{};
  int load_count_ = 0;
  Time under_load_until_{};
  bool force_under_load_ = false;
  std::atomic<bool> running_{false};

  static constexpr std::int64_t kNoTick = INT64_MAX;
  std::atomic<std::int64_t> tick_at_{kNoTick};  // ScheduleTick's time

  std::mutex tick_mu_;
  std::vector<PeerPtr> tick_peers_;  // Tick's list, kept between calls
};

}  // namespace dovrelinth::wireguard
