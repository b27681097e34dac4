/*
 * Implements the protocol core: identity, peers and allowed-IP prefixes; an index table mapping
 * handshake and keypair indices to peers; a send path that encrypts tunnel packets or stages them
 * until a session exists; a receive path for the four message kinds; and the timer tick.
 * Configuration sits under cfg_mu_, each peer under its own mutex and indices under index_mu_.
 * Most operations copy what they need under the peer's lock, do the cryptography unlocked, then
 * lock again and recheck removed or the handshake stage before committing. Released indices are
 * gathered in Drops and freed after the peer lock is dropped, and datagrams go to the sink outside
 * all locks.
 */
#include "wireguard/core.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace dovrelinth::wireguard {

namespace {

// Handshake messages per second above which a responder asks for cookies.
constexpr int kUnderLoadHandshakesPerSecond = 64;
// How long the under-load state lasts after the count last went over the limit.
constexpr Duration kUnderLoadAfter = std::chrono::seconds(1);

// The raw key bytes are the map key, so lookups compare whole keys.
std::string keyString(const PublicKey& k) { return std::string(k.begin(), k.end()); }

// roundUp(1420, 16) = 1424; roundUp(1424, 16) = 1424; roundUp(0, 16) = 0.
std::size_t roundUp(std::size_t n, std::size_t m) { return (n + m - 1) / m * m; }

// The destination (or source) address of an IP packet, invalid when the
// packet is too short or not IP.
IpAddr packetAddr(std::span<const std::uint8_t> p, bool source) {
  if (p.empty()) return {};
  const int version = p[0] >> 4;
  // IPv4 source is bytes 12-15 and destination 16-19; IPv6 source is 8-23 and destination 24-39. A
  // packet shorter than the fixed header yields an invalid address.
  if (version == 4 && p.size() >= 20)
    return IpAddr::V4(std::span<const std::uint8_t, 4>(&p[source ? 12 : 16], 4));
  if (version == 6 && p.size() >= 40)
    return IpAddr::V6(std::span<const std::uint8_t, 16>(&p[source ? 8 : 24], 16));
  return {};
}

// The length the IP header claims, 0 when it does not fit in n bytes.
std::size_t ipLength(std::span<const std::uint8_t> p) {
  if (p.empty()) return 0;
  const int version = p[0] >> 4;
  std::size_t len = 0;
  if (version == 4 && p.size() >= 20) {
    // The IPv4 total length includes the header, so a value under the 20-byte minimum cannot be
    // right.
    len = std::size_t(p[2]) << 8 | p[3];
    if (len < 20) return 0;
  } else if (version == 6 && p.size() >= 40) {
    // The IPv6 payload length excludes the 40-byte fixed header, so it is added: payload 1240
    // gives 1280.
    len = 40 + (std::size_t(p[4]) << 8 | p[5]);
  } else {
    return 0;
  }
  // A claimed length beyond the bytes present rejects the packet; a shorter one lets the caller
  // cut off the padding.
  return len <= p.size() ? len : 0;
}

// Only destination port and address are compared; source addresses play no part.
bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
  return a.DstPort() == b.DstPort() && a.DstIP() == b.DstIP();
}

}  // namespace

// Indices released while a peer's lock was held, freed after it is dropped
// (the index table has its own lock, never taken inside a peer's).
struct Core::Drops {
  // Holds up to six indices; further adds are ignored, and 0 is skipped because newIndex never
  // issues it. clearSessions adds at most four.
  std::array<std::uint32_t, 6> idx{};
  int n = 0;
  void Add(std::uint32_t i) {
    if (i != 0 && n < int(idx.size())) idx[n++] = i;
  }
  void Add(const std::shared_ptr<Keypair>& kp) {
    if (kp) Add(kp->local_index);
  }
};

// --- StagedQueue ---

bool StagedQueue::Push(Bytes packet, std::size_t buffer_size) {
  // The slots form a ring of kCapacity: when full the oldest packet is dropped to make room, and
  // the call returns false while still keeping the new packet.
  const bool full = count_ == kCapacity;
  if (full) {  // drop the oldest
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  const std::size_t slot = (head_ + count_) % kCapacity;
  auto& b = slots_[slot];
  // Slot buffers only grow. The packet is written after kTransportHeaderSize bytes so that encrypt
  // can later work in place behind the header.
  if (b.size() < buffer_size) b.resize(buffer_size);
  std::copy(packet.begin(), packet.end(), b.begin() + kTransportHeaderSize);
  lens_[slot] = packet.size();
  ++count_;
  return !full;
}

bool StagedQueue::Pop(std::vector<std::uint8_t>& buf, std::size_t& len) {
  if (count_ == 0) return false;
  // Swapped, not copied: the caller gets the staged buffer, header room included, and the slot
  // keeps the caller's old buffer for reuse.
  std::swap(buf, slots_[head_]);
  len = lens_[head_];
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return true;
}

// --- Core: set-up and configuration ---

Core::Core(std::shared_ptr<Clock> clock, Sink& sink, int mtu)
    : clock_(std::move(clock)),
      sink_(sink),
      mtu_(std::clamp(mtu, 576, int(kMaxPacketSize))),
      // Header, the packet padded to 16, the tag.
      buffer_size_(kTransportHeaderSize + roundUp(std::size_t(mtu_), kPaddingMultiple) +
                   kAeadTagSize) {
  // mtu_ is clamped to 576..kMaxPacketSize, and buffer_size_ is header, MTU rounded up to 16, and
  // tag: MTU 1420 gives header + 1424 + tag. The identity starts without a key, so no handshake is
  // made until SetPrivateKey gives one.
  CryptoInit();
  identity_ = std::make_shared<StaticIdentity>();
}

Core::~Core() = default;

// SetPrivateKey swaps the pointer rather than changing the object, so a holder keeps a consistent
// key pair after the lock is released.
std::shared_ptr<const StaticIdentity> Core::identity() const {
  std::shared_lock lk(cfg_mu_);
  return identity_;
}

std::optional<PublicKey> Core::PublicKeyOf() const {
  auto id = identity();
  if (!id->has_key) return std::nullopt;
  return id->public_key;
}

// The pending handshake's index is freed only when one exists; the keypairs' indices are gathered,
// then all three slots are reset. Caller holds peer.mu.
void Core::clearSessions(Peer& peer, Drops& drops) {
  if (peer.handshake.stage != HandshakeStage::Zeroed) drops.Add(peer.handshake.local_index);
  peer.handshake.Clear();
  drops.Add(peer.previous);
  drops.Add(peer.current);
  drops.Add(peer.next);
  peer.previous.reset();
  peer.current.reset();
  peer.next.reset();
}

// A null key, or one for which IsZero holds, leaves the identity keyless.
void Core::SetPrivateKey(const PrivateKey* key) {
  auto id = std::make_shared<StaticIdentity>();
  if (key && !key->IsZero()) {
    id->private_key = *key;
    id->public_key = PublicFromPrivate(*key);
    id->has_key = true;
  }
  std::vector<PeerPtr> peers;
  {
    std::unique_lock lk(cfg_mu_);
    // Same key, or keyless again: existing sessions survive untouched.
    if (identity_->has_key == id->has_key &&
        (!id->has_key || Equal(identity_->private_key, id->private_key)))
      return;
    identity_ = id;
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  {
    std::lock_guard lk(checker_mu_);
    // mac1 of incoming handshakes is checked against the new public key from here on.
    checker_.Init(id->public_key);
  }
  for (auto& p : peers) {
    // A peer holding our own public key is removed instead of re-keyed.
    if (id->has_key && p->public_key == id->public_key) {
      RemovePeer(p->public_key);
      continue;
    }
    SymmetricKey ss;
    // A failed DH or a keyless identity leaves the precomputed value zero, which makes initiate
    // give up before building a message.
    if (!id->has_key || !Dh(ss, id->private_key, p->public_key)) ss.Clear();
    Drops drops;
    {
      std::lock_guard lk(p->mu);
      p->precomputed_static_static = ss;
      // Every session and pending handshake came from the old key, so all are dropped.
      clearSessions(*p, drops);
    }
    freeIndices(drops);
  }
}

PeerPtr Core::FindPeer(const PublicKey& key) const {
  std::shared_lock lk(cfg_mu_);
  auto it = peers_.find(keyString(key));
  return it == peers_.end() ? nullptr : it->second;
}

// Returns the known peer when there is one; otherwise the DH is done outside cfg_mu_. If another
// thread inserted the same key meanwhile, emplace keeps that peer and it is the one returned.
PeerPtr Core::AddPeer(const PublicKey& key) {
  if (auto p = FindPeer(key)) return p;
  auto id = identity();
  auto peer = std::make_shared<Peer>(key);
  if (id->has_key && !Dh(peer->precomputed_static_static, id->private_key, key))
    peer->precomputed_static_static.Clear();
  std::unique_lock lk(cfg_mu_);
  auto [it, inserted] = peers_.emplace(keyString(key), peer);
  return it->second;
}

// Unlinked from the map and prefix table first, so new lookups miss it; threads already holding
// the PeerPtr see removed under its lock and commit nothing.
void Core::RemovePeer(const PublicKey& key) {
  PeerPtr peer;
  {
    std::unique_lock lk(cfg_mu_);
    auto it = peers_.find(keyString(key));
    if (it == peers_.end()) return;
    peer = it->second;
    peers_.erase(it);
    std::erase_if(allowed_, [&](const auto& e) { return e.second == peer; });
  }
  Drops drops;
  {
    std::lock_guard lk(peer->mu);
    peer->removed = true;
    clearSessions(*peer, drops);
    peer->timers.Stop();
    peer->staged.Clear();
  }
  freeIndices(drops);
}

void Core::RemoveAllPeers() {
  for (auto& p : Peers()) RemovePeer(p->public_key);
}

// Sorted by public key so callers get a stable order.
std::vector<PeerPtr> Core::Peers() const {
  std::shared_lock lk(cfg_mu_);
  std::vector<PeerPtr> out;
  for (auto& [k, p] : peers_) out.push_back(p);
  std::sort(out.begin(), out.end(),
            [](const PeerPtr& a, const PeerPtr& b) { return a->public_key < b->public_key; });
  return out;
}

void Core::SetPresharedKey(Peer& peer, const SymmetricKey& psk) {
  std::lock_guard lk(peer.mu);
  peer.preshared_key = psk;
}

// The first endpoint, or the same address and port again, is just stored. A different one on a
// peer with a session, pending handshake or staged packets also demotes current to previous and
// forces a new handshake. ep is dereferenced whenever an endpoint is already set.
void Core::SetEndpoint(const PeerPtr& peer, EndpointPtr ep, std::vector<std::uint8_t>& scratch) {
  bool reconnect = false;
  Drops drops;
  {
    std::lock_guard lk(peer->mu);
    const bool moved = !peer->endpoint || !sameEndpoint(*peer->endpoint, *ep);
    const bool active = peer->current || peer->next ||
                        peer->handshake.stage != HandshakeStage::Zeroed || !peer->staged.Empty();
    peer->endpoint = std::move(ep);
    if (moved && active) {
      // The old session belongs to the old endpoint: keep it only for
      // receiving what is still in flight.
      drops.Add(peer->previous);
      drops.Add(peer->next);
      peer->previous = std::move(peer->current);
      peer->current.reset();
      peer->next.reset();
      peer->timers.ResetAttempts();  // a new endpoint gets the full REKEY_ATTEMPT_TIME
      reconnect = true;
    }
  }
  freeIndices(drops);
  if (reconnect) {
    // Forced, so the once-per-REKEY_TIMEOUT limit in initiate cannot hold it back.
    InitiateHandshake(peer, true, HandshakeCause::kEndpointChanged);
    (void)scratch;
  }
}

void Core::SetPersistentKeepalive(const PeerPtr& peer, Duration interval,
                                  std::vector<std::uint8_t>& scratch) {
  bool send_now = false;
  {
    std::lock_guard lk(peer->mu);
    // A keepalive goes out at once only for a nonzero interval that differs from the current one,
    // and only with an endpoint. A zero interval also clears any pending keepalive deadline.
    send_now = interval.count() > 0 && peer->timers.PersistentKeepalive() != interval &&
               peer->endpoint != nullptr;
    peer->timers.SetPersistentKeepalive(interval);
    if (interval.count() == 0) peer->timers.persistent_keepalive.reset();
  }
  if (send_now) SendKeepalive(peer, scratch);
}

void Core::ClearAllowedIps(Peer& peer) {
  std::unique_lock lk(cfg_mu_);
  // Matched by raw pointer, as only a Peer& is at hand.
  std::erase_if(allowed_, [&](const auto& e) { return e.second.get() == &peer; });
  peer.allowed_ips.clear();
}

void Core::AddAllowedIp(const PeerPtr& peer, const IpPrefix& prefix) {
  std::unique_lock lk(cfg_mu_);
  // A prefix belongs to one peer: the last one configured takes it.
  for (auto it = allowed_.begin(); it != allowed_.end(); ++it) {
    if (it->first == prefix) {
      auto& old = it->second->allowed_ips;
      std::erase(old, prefix);
      allowed_.erase(it);
      break;
    }
  }
  peer->allowed_ips.push_back(prefix);
  auto pos = std::find_if(allowed_.begin(), allowed_.end(),
                          [&](const auto& e) { return e.first.bits < prefix.bits; });
  allowed_.insert(pos, {prefix, peer});
}

std::vector<IpPrefix> Core::AllowedIpsOf(const Peer& peer) const {
  std::shared_lock lk(cfg_mu_);
  return peer.allowed_ips;
}

PeerPtr Core::LookupAllowedIp(const IpAddr& ip) const {
  std::shared_lock lk(cfg_mu_);
  for (const auto& [prefix, peer] : allowed_)
    if (prefix.Contains(ip)) return peer;
  return nullptr;
}

// --- indices, load, jitter ---

std::uint32_t Core::newIndex(const PeerPtr& peer) {
  // Draws random values until one is nonzero and unused, holding index_mu_ throughout so two
  // callers cannot claim the same index.
  std::unique_lock lk(index_mu_);
  for (;;) {
    std::uint32_t i = 0;
    RandomBytes(MutBytes(reinterpret_cast<std::uint8_t*>(&i), sizeof i));
    if (i == 0) continue;
    if (index_.emplace(i, peer).second) return i;
  }
}

void Core::freeIndex(std::uint32_t index) {
  if (index == 0) return;
  std::unique_lock lk(index_mu_);
  index_.erase(index);
}

void Core::freeIndices(const Drops& d) {
  if (d.n == 0) return;
  std::unique_lock lk(index_mu_);
  for (int i = 0; i < d.n; ++i) index_.erase(d.idx[i]);
}

PeerPtr Core::lookupIndex(std::uint32_t index) const {
  std::shared_lock lk(index_mu_);
  auto it = index_.find(index);
  return it == index_.end() ? nullptr : it->second;
}

// Windows of one second, restarted by the first call a second or more after the last start. The
// 65th call in a window sets the under-load state until one second later, and each further call
// pushes that on. force_under_load_ answers true without counting.
bool Core::underLoad(Time now) {
  std::lock_guard lk(load_mu_);
  if (force_under_load_) return true;
  if (now - load_window_start_ >= std::chrono::seconds(1)) {
    load_window_start_ = now;
    load_count_ = 0;
  }
  if (++load_count_ > kUnderLoadHandshakesPerSecond) under_load_until_ = now + kUnderLoadAfter;
  return now < under_load_until_;
}

Duration Core::jitter() const {
  // Timer jitter needs no secrecy; a per-thread generator keeps the data
  // path free of a system call per packet.
  thread_local std::minstd_rand gen = [] {
    std::uint32_t seed = 0;
    RandomBytes(MutBytes(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
    // OR-ing in 1 makes the seed nonzero.
    return std::minstd_rand(seed | 1);
  }();
  const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kRekeyTimeoutJitterMax);
  // Whole milliseconds in [0, kRekeyTimeoutJitterMax).
  return std::chrono::milliseconds(gen() % std::uint32_t(max_ms.count()));
}

// --- sending ---

std::size_t Core::encrypt(Keypair& kp, std::uint64_t counter, std::vector<std::uint8_t>& buf,
                          std::size_t len) const {
  // Pad to a multiple of 16, but never beyond the MTU.
  std::size_t padded = len;
  // A packet over the MTU stays unpadded. Otherwise 1000 bytes become 1008, and 1415 with MTU 1420
  // is capped at 1420 rather than 1424.
  if (len <= std::size_t(mtu_))
    padded = std::min(roundUp(len, kPaddingMultiple), std::size_t(mtu_));
  std::uint8_t* p = buf.data();
  // The padding is zeroed in place; buffer_size_ leaves room for header, padded packet and tag for
  // any packet up to the MTU.
  std::memset(p + kTransportHeaderSize + len, 0, padded - len);
  p[0] = kMessageTransport;
  p[1] = p[2] = p[3] = 0;
  StoreLE32(p + kTransportReceiverOff, kp.remote_index);
  StoreLE64(p + kTransportCounterOff, counter);
  // Encrypts in place behind the header with the counter as nonce and empty associated data; the
  // returned size adds the tag.
  AeadSeal(p + kTransportHeaderSize, kp.send, counter, Bytes(p + kTransportHeaderSize, padded),
           Bytes());
  return kTransportHeaderSize + padded + kAeadTagSize;
}

// Keepalives take no jitter and do not count as data for DataSent. The peer's new earliest
// deadline goes to armed after the lock is released.
void Core::afterSent(Peer& peer, std::size_t bytes, bool keepalive) {
  const Time now = clock_->Now();
  peer.tx_bytes += bytes;
  const Duration j = keepalive ? Duration{} : jitter();
  std::optional<Time> next;
  {
    std::lock_guard lk(peer.mu);
    peer.timers.AnyAuthenticatedPacketTraversal(now);
    peer.timers.AnyAuthenticatedPacketSent(now);
    if (!keepalive) peer.timers.DataSent(now, j);
    next = peer.timers.NextDeadline();
  }
  armed(next);
}

// The packet must already sit after kTransportHeaderSize bytes of header room in a buffer of at
// least buffer_size_.
DropResult Core::HandlePacket(std::vector<std::uint8_t>& buf, std::size_t packet_len) {
  if (packet_len == 0 || packet_len > std::size_t(mtu_) || buf.size() < buffer_size_)
    return DropReason::kInvalidPacket;
  auto packet = std::span<const std::uint8_t>(buf.data() + kTransportHeaderSize, packet_len);
  const IpAddr dst = packetAddr(packet, false);
  if (!dst.IsValid()) return DropReason::kInvalidPacket;
  PeerPtr peer = LookupAllowedIp(dst);
  if (!peer) return DropReason::kNoPeerForDestination;

  const Time now = clock_->Now();
  std::shared_ptr<Keypair> kp;
  EndpointPtr ep;
  std::uint64_t counter = 0;
  bool rekey = false;
  bool pushed_out = false;
  {
    std::lock_guard lk(peer->mu);
    if (peer->removed) return DropReason::kNoPeerForDestination;
    // The direct path also needs an empty staging queue, so a new packet never overtakes ones
    // staged earlier.
    if (peer->current && peer->current->UsableForSending(now) && peer->staged.Empty() &&
        peer->endpoint) {
      counter = peer->current->send_counter.fetch_add(1);
      // The counter is claimed even when it is at or past kRejectAfterMessages; such a packet is
      // staged instead, to wait for a new session.
      if (counter < kRejectAfterMessages) {
        kp = peer->current;
        ep = peer->endpoint;
        // Rekey when this side initiated and the session is kRekeyAfterTime old, or after
        // kRekeyAfterMessages messages; the packet still goes out on the current session first.
        rekey = (kp->initiator && now - kp->created >= kRekeyAfterTime) ||
                counter >= kRekeyAfterMessages;
      }
    }
    // Staging copies the packet, which frees buf for sendStaged.
    if (!kp) pushed_out = !peer->staged.Push(packet, buffer_size_);
  }
  if (!kp) {
    sendStaged(peer, buf);
    // The new packet was still queued; kQueueFull reports that the oldest was dropped for it.
    if (pushed_out) return DropReason::kQueueFull;
    return std::nullopt;
  }
  const std::size_t n = encrypt(*kp, counter, buf, packet_len);
  sink_.SendToNetwork(std::span<const std::uint8_t>(buf.data(), n), *ep);
  afterSent(*peer, n, false);
  if (rekey) InitiateHandshake(peer, false, HandshakeCause::kRekey);
  return std::nullopt;
}

// Drains the queue one packet per lock hold, encrypting and sending each outside the lock. When no
// usable session is left it starts a handshake and leaves the rest queued. buf is swapped with a
// slot each round, so the caller's contents are not kept.
void Core::sendStaged(const PeerPtr& peer, std::vector<std::uint8_t>& buf) {
  if (buf.size() < buffer_size_) buf.resize(buffer_size_);
  for (;;) {
    const Time now = clock_->Now();
    std::shared_ptr<Keypair> kp;
    EndpointPtr ep;
    std::uint64_t counter = 0;
    std::size_t len = 0;
    bool rekey = false;
    HandshakeCause cause = HandshakeCause::kNoSession;
    {
      std::lock_guard lk(peer->mu);
      if (peer->staged.Empty() || peer->removed) return;
      // kSessionExpired when a current session exists but cannot send, otherwise kNoSession.
      if (peer->current) cause = HandshakeCause::kSessionExpired;
      if (peer->current && peer->current->UsableForSending(now) && peer->endpoint) {
        counter = peer->current->send_counter.fetch_add(1);
        if (counter < kRejectAfterMessages) {
          kp = peer->current;
          ep = peer->endpoint;
          rekey = (kp->initiator && now - kp->created >= kRekeyAfterTime) ||
                  counter >= kRekeyAfterMessages;
          peer->staged.Pop(buf, len);
        }
      }
    }
    if (!kp) {
      InitiateHandshake(peer, false, cause);
      return;
    }
    const std::size_t n = encrypt(*kp, counter, buf, len);
    sink_.SendToNetwork(std::span<const std::uint8_t>(buf.data(), n), *ep);
    // An empty staged packet is a keepalive.
    afterSent(*peer, n, len == 0);
    if (rekey) InitiateHandshake(peer, false, HandshakeCause::kRekey);
  }
}

void Core::SendKeepalive(const PeerPtr& peer, std::vector<std::uint8_t>& scratch) {
  if (!running_) return;
  {
    std::lock_guard lk(peer->mu);
    if (peer->removed) return;
    // Queued only when nothing waits; otherwise the waiting packet goes out instead.
    if (peer->staged.Empty()) peer->staged.Push(Bytes(), buffer_size_);
  }
  sendStaged(peer, scratch);
}

void Core::InitiateHandshake(const PeerPtr& peer, bool force, HandshakeCause cause) {
  initiate(peer, force, cause);
}

// Builds and sends an initiation. force, for retransmissions, skips the rate limit and keeps the
// attempt count. A missing cause keeps the stored handshake_cause, so the event reports what
// started the handshake.
void Core::initiate(const PeerPtr& peer, bool force, std::optional<HandshakeCause> cause) {
  if (!running_) return;
  const Time now = clock_->Now();
  auto id = identity();
  if (!id->has_key) return;
  SymmetricKey ss;
  EndpointPtr ep;
  CookieGenerator gen;
  {
    std::lock_guard lk(peer->mu);
    if (peer->removed || !peer->endpoint) return;
    if (!force) {
      // A fresh handshake, not a retransmission: it gets its own attempts,
      // and at most one goes out per REKEY_TIMEOUT.
      if (peer->last_sent_handshake && now - *peer->last_sent_handshake < kRekeyTimeout) return;
      peer->timers.ResetAttempts();
    }
    // Recorded before the message exists, so a concurrent call within kRekeyTimeout backs off even
    // if this one later fails.
    peer->last_sent_handshake = now;
    if (cause) peer->handshake_cause = *cause;
    ss = peer->precomputed_static_static;
    ep = peer->endpoint;
    // A copy, so the MACs are made without the peer lock; only its last mac1 is brought back.
    gen = peer->cookie;
  }
  // A zero precomputed DH result means no initiation can be built.
  if (ss.IsZero()) return;

  // Registered before the message is built so a response to it can be found; the build failure and
  // the removed-peer path both free it.
  const std::uint32_t index = newIndex(peer);
  HandshakeState hs;
  std::array<std::uint8_t, kInitiationSize> msg{};
  if (!CreateInitiation(hs, *id, peer->public_key, ss, index, MakeTai64n(clock_->Wall()), msg)) {
    freeIndex(index);
    return;
  }
  gen.AddMacs(msg, now);

  Drops drops;
  const Duration j = jitter();
  PeerEvent event{cause ? PeerEventKind::kHandshakeSent : PeerEventKind::kHandshakeRetry};
  std::optional<Time> next;
  {
    std::lock_guard lk(peer->mu);
    if (peer->removed) {
      drops.Add(index);
    } else {
      event.cause = peer->handshake_cause;
      event.attempts = peer->timers.HandshakeAttempts();
      // The index of a handshake still pending is freed, so a late response to it is dropped as an
      // unknown receiver.
      if (peer->handshake.stage != HandshakeStage::Zeroed) drops.Add(peer->handshake.local_index);
      peer->handshake = hs;
      // Keeps the mac1 just sent, so a cookie reply to this initiation can be opened.
      peer->cookie.AdoptLastMac1(gen);
      peer->timers.HandshakeInitiated(now, j);
      peer->timers.AnyAuthenticatedPacketTraversal(now);
      peer->timers.AnyAuthenticatedPacketSent(now);
      next = peer->timers.NextDeadline();
    }
  }
  // peer->handshake holds the committed copy; the local one is wiped.
  hs.Clear();
  freeIndices(drops);
  armed(next);
  // The new index can only be first in drops when the peer was removed; then nothing is reported
  // or sent.
  if (drops.n > 0 && drops.idx[0] == index) return;
  report(event, ep);
  peer->tx_bytes += msg.size();
  sink_.SendToNetwork(msg, *ep);
}

// --- receiving ---

DropResult Core::HandleDatagram(std::span<std::uint8_t> d, const EndpointPtr& from,
                                std::vector<std::uint8_t>& scratch) {
  // Every handler except the cookie reply replies to or records from, so a null endpoint is
  // dropped up front.
  if (!from) return DropReason::kUnknownReceiver;
  // The handlers take fixed-size views and read header fields without checking lengths, so they
  // depend on ClassifyMessage having accepted the datagram's size for its type.
  const Classified c = ClassifyMessage(d);
  switch (c.type) {
    case kMessageInitiation:
      return handleInitiation(d, from);
    case kMessageResponse:
      return handleResponse(d, from, scratch);
    case kMessageCookieReply:
      return handleCookieReply(d);
    case kMessageTransport:
      return handleTransport(d, from, scratch);
    default:
      return c.reason;
  }
}

// Returns no value when the message may go on. mac1 must match; only under load must mac2 match a
// cookie for the sender's address, else a cookie reply goes back and the message is dropped.
DropResult Core::checkMacsOrSendCookie(std::span<std::uint8_t> msg, const EndpointPtr& from,
                                       std::uint32_t sender_index) {
  const Time now = clock_->Now();
  CookieChecker checker;  // a copy: no lock is held across the MACs
  {
    std::lock_guard lk(checker_mu_);
    checker = checker_;
  }
  if (!checker.CheckMac1(msg)) return DropReason::kInvalidMac1;
  // Only messages with a valid mac1 count toward the load rate.
  if (!underLoad(now)) return std::nullopt;
  const auto src = from->DstToBytes();
  SymmetricKey secret;
  {
    std::lock_guard lk(checker_mu_);
    // Taken from checker_ itself, not the copy, because renewing the secret changes its state.
    secret = checker_.CurrentSecret(now);
  }
  if (checker.CheckMac2(msg, src, secret)) return std::nullopt;
  std::array<std::uint8_t, kCookieReplySize> reply{};
  checker.CreateReply(reply, msg, sender_index, src, secret);
  sink_.SendToNetwork(reply, *from);
  return DropReason::kCookieRequired;
}

// Decrypts the static key to find the peer, then the timestamp, which must be newer than the last
// accepted and come at least kHandshakeInitiationRate after it. Response and keypair are built
// unlocked; the commit rechecks the timestamp under the lock, so of two racing initiations only
// the newer lands.
DropResult Core::handleInitiation(std::span<std::uint8_t> msg, const EndpointPtr& from) {
  auto m = std::span<const std::uint8_t, kInitiationSize>(msg.data(), kInitiationSize);
  if (auto r = checkMacsOrSendCookie(msg, from, LoadLE32(&msg[kInitSenderOff]))) return r;
  const Time now = clock_->Now();
  auto id = identity();
  HandshakeState hs;
  if (!ConsumeInitiationStatic(hs, *id, m)) return DropReason::kInvalidInitiation;
  PeerPtr peer = FindPeer(hs.remote_static);
  if (!peer) return DropReason::kUnknownPeer;

  SymmetricKey ss, psk;
  Tai64n last_ts;
  std::optional<Time> last_consumed;
  {
    std::lock_guard lk(peer->mu);
    ss = peer->precomputed_static_static;
    psk = peer->preshared_key;
    last_ts = peer->last_timestamp;
    last_consumed = peer->last_initiation_consumed;
  }
  auto ts = ConsumeInitiationTimestamp(hs, ss, m);
  if (!ts) return DropReason::kInvalidInitiation;
  if (!Tai64nAfter(*ts, last_ts)) return DropReason::kReplayedInitiation;
  if (last_consumed && now - *last_consumed < kHandshakeInitiationRate)
    return DropReason::kInitiationTooSoon;

  const std::uint32_t index = newIndex(peer);
  std::array<std::uint8_t, kResponseSize> resp{};
  const std::uint32_t remote_index = hs.remote_index;
  if (!CreateResponse(hs, psk, index, resp)) {
    freeIndex(index);
    return DropReason::kInvalidInitiation;
  }
  auto kp = std::make_shared<Keypair>();
  DeriveTransportKeys(hs, false, kp->send, kp->receive);
  kp->local_index = index;
  kp->remote_index = remote_index;
  kp->initiator = false;
  kp->created = now;

  CookieGenerator gen;
  {
    std::lock_guard lk(peer->mu);
    gen = peer->cookie;
  }
  gen.AddMacs(resp, now);

  Drops drops;
  bool accepted = false;
  std::optional<Time> next;
  {
    std::lock_guard lk(peer->mu);
    // The second timestamp check catches an initiation committed after the copy above was taken.
    if (!peer->removed && Tai64nAfter(*ts, peer->last_timestamp)) {
      accepted = true;
      peer->last_timestamp = *ts;
      peer->last_initiation_consumed = now;
      // A handshake of our own still in flight loses to this one.
      if (peer->handshake.stage != HandshakeStage::Zeroed) drops.Add(peer->handshake.local_index);
      peer->handshake.Clear();
      // The responder keeps the new session as "next" until the initiator
      // proves it has it by sending data with it.
      drops.Add(peer->next);
      drops.Add(peer->previous);
      peer->next = kp;
      peer->previous.reset();
      // The peer's endpoint follows the sender of each authenticated message.
      updateEndpoint(*peer, from);
      peer->cookie.AdoptLastMac1(gen);
      peer->timers.AnyAuthenticatedPacketReceived(now);
      peer->timers.AnyAuthenticatedPacketTraversal(now);
      peer->timers.SessionDerived(now);
      peer->timers.AnyAuthenticatedPacketSent(now);
      next = peer->timers.NextDeadline();
    }
  }
  if (!accepted) drops.Add(index);
  freeIndices(drops);
  armed(next);
  if (!accepted) return DropReason::kReplayedInitiation;  // a newer one won meanwhile
  report(PeerEvent{PeerEventKind::kHandshakeAnswered}, from);
  peer->rx_bytes += msg.size();
  peer->tx_bytes += resp.size();
  sink_.SendToNetwork(resp, *from);
  return std::nullopt;
}

// The receiver index must name the pending handshake; it is copied out, finished unlocked, and
// committed only if it is still the same one. The new keypair becomes current at once.
DropResult Core::handleResponse(std::span<std::uint8_t> msg, const EndpointPtr& from,
                                std::vector<std::uint8_t>& scratch) {
  auto m = std::span<const std::uint8_t, kResponseSize>(msg.data(), kResponseSize);
  if (auto r = checkMacsOrSendCookie(msg, from, LoadLE32(&msg[kRespSenderOff]))) return r;
  const std::uint32_t receiver = LoadLE32(&msg[kRespReceiverOff]);
  PeerPtr peer = lookupIndex(receiver);
  if (!peer) return DropReason::kUnknownReceiver;
  const Time now = clock_->Now();

  HandshakeState hs;
  SymmetricKey psk;
  {
    std::lock_guard lk(peer->mu);
    // An index whose handshake was replaced, or that already belongs to a keypair, gets no second
    // response.
    if (peer->handshake.stage != HandshakeStage::InitiationCreated ||
        peer->handshake.local_index != receiver)
      return DropReason::kUnexpectedResponse;
    hs = peer->handshake;
    psk = peer->preshared_key;
  }
  auto id = identity();
  if (!ConsumeResponse(hs, *id, psk, m)) return DropReason::kInvalidResponse;
  auto kp = std::make_shared<Keypair>();
  kp->local_index = receiver;
  kp->remote_index = hs.remote_index;
  kp->initiator = true;
  kp->created = now;
  DeriveTransportKeys(hs, true, kp->send, kp->receive);

  Drops drops;
  PeerEvent event{PeerEventKind::kHandshakeComplete};
  std::optional<Time> next;
  {
    std::lock_guard lk(peer->mu);
    if (peer->removed || peer->handshake.stage != HandshakeStage::InitiationCreated ||
        peer->handshake.local_index != receiver)
      return DropReason::kUnexpectedResponse;  // replaced meanwhile; its index is the newer one's
    peer->handshake.Clear();                   // the index now belongs to the keypair
    event.cause = peer->handshake_cause;
    event.attempts = peer->timers.HandshakeAttempts();
    // A next left from answering the peer becomes previous and the old current is dropped;
    // otherwise current becomes previous.
    if (peer->next) {
      drops.Add(peer->previous);
      drops.Add(peer->current);
      peer->previous = std::move(peer->next);
    } else {
      drops.Add(peer->previous);
      peer->previous = std::move(peer->current);
    }
    peer->next.reset();
    peer->current = kp;
    peer->sent_lastminute_handshake = false;
    peer->last_handshake = clock_->Wall();
    updateEndpoint(*peer, from);
    peer->timers.HandshakeComplete(now);
    peer->timers.SessionDerived(now);
    peer->timers.AnyAuthenticatedPacketReceived(now);
    peer->timers.AnyAuthenticatedPacketTraversal(now);
    // Confirm the session to the responder at once, with data if some waits.
    if (peer->staged.Empty()) peer->staged.Push(Bytes(), buffer_size_);
    next = peer->timers.NextDeadline();
  }
  freeIndices(drops);
  armed(next);
  peer->rx_bytes += msg.size();
  report(event, from);
  sendStaged(peer, scratch);
  return std::nullopt;
}

// Opened on a copy of the generator outside the lock; adopting the cookie back also forgets the
// last mac1, so the same reply cannot be consumed twice.
DropResult Core::handleCookieReply(std::span<std::uint8_t> msg) {
  auto m = std::span<const std::uint8_t, kCookieReplySize>(msg.data(), kCookieReplySize);
  PeerPtr peer = lookupIndex(LoadLE32(&msg[kCookieReceiverOff]));
  if (!peer) return DropReason::kUnknownReceiver;
  CookieGenerator gen;
  {
    std::lock_guard lk(peer->mu);
    gen = peer->cookie;
  }
  if (!gen.ConsumeReply(m, clock_->Now())) return DropReason::kInvalidCookieReply;
  EndpointPtr ep;
  {
    std::lock_guard lk(peer->mu);
    peer->cookie.AdoptCookie(gen);
    ep = peer->endpoint;
  }
  report(PeerEvent{PeerEventKind::kCookieReceived}, ep);
  return std::nullopt;
}

// The existing object is kept when address and port match. from must be non-null; caller holds
// peer.mu.
void Core::updateEndpoint(Peer& peer, const EndpointPtr& from) {
  if (!peer.endpoint || !sameEndpoint(*peer.endpoint, *from)) peer.endpoint = from;
}

// The receiver index picks whichever of the peer's three keypairs owns it. The replay check runs
// only after AeadOpen succeeds, so only authenticated counters reach it. A message on next
// promotes that session to current.
DropResult Core::handleTransport(std::span<std::uint8_t> msg, const EndpointPtr& from,
                                 std::vector<std::uint8_t>& scratch) {
  const std::uint32_t receiver = LoadLE32(&msg[kTransportReceiverOff]);
  const std::uint64_t counter = LoadLE64(&msg[kTransportCounterOff]);
  PeerPtr peer = lookupIndex(receiver);
  if (!peer) return DropReason::kUnknownReceiver;
  const Time now = clock_->Now();

  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lk(peer->mu);
    for (auto* k : {&peer->current, &peer->previous, &peer->next})
      if (*k && (*k)->local_index == receiver) kp = *k;
  }
  if (!kp) return DropReason::kNoSession;
  if (kp->Expired(now)) return DropReason::kSessionExpired;
  if (counter >= kRejectAfterMessages) return DropReason::kInvalidCounter;

  // Header and tag excluded; zero is a keepalive.
  const std::size_t plain_len = msg.size() - kTransportMinSize;
  std::uint8_t* body = msg.data() + kTransportHeaderSize;
  // On success body holds the padded plaintext in place.
  if (!AeadOpen(body, kp->receive, counter, Bytes(body, plain_len + kAeadTagSize), Bytes()))
    return DropReason::kDecryptionFailed;
  if (!kp->CheckReplay(counter)) return DropReason::kReplayedCounter;

  bool rotated = false;
  bool rekey = false;
  Drops drops;
  std::optional<Time> next;
  {
    std::lock_guard lk(peer->mu);
    if (peer->removed) return DropReason::kNoSession;
    if (kp == peer->next) {
      // The initiator used the session we answered with: it is now ours to
      // send with too.
      drops.Add(peer->previous);
      peer->previous = std::move(peer->current);
      peer->current = std::move(peer->next);
      peer->next.reset();
      peer->last_handshake = clock_->Wall();
      peer->timers.HandshakeComplete(now);
      rotated = true;
    }
    updateEndpoint(*peer, from);
    peer->timers.AnyAuthenticatedPacketReceived(now);
    peer->timers.AnyAuthenticatedPacketTraversal(now);
    if (plain_len > 0) peer->timers.DataReceived(now);
    // An initiator whose session nears REJECT_AFTER_TIME renews it once,
    // even if it has nothing to send.
    if (peer->current && peer->current->initiator && !peer->sent_lastminute_handshake &&
        now - peer->current->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      peer->sent_lastminute_handshake = true;
      rekey = true;
    }
    next = peer->timers.NextDeadline();
  }
  freeIndices(drops);
  armed(next);
  peer->rx_bytes += msg.size();
  // A freshly promoted session can send what waited in the queue.
  if (rotated) sendStaged(peer, scratch);
  if (rekey) InitiateHandshake(peer, false, HandshakeCause::kRekey);
  if (plain_len == 0) return std::nullopt;  // keepalive

  auto plain = std::span<const std::uint8_t>(body, plain_len);
  // ipLength cuts the padding off and rejects inner packets that claim more bytes than arrived.
  const std::size_t len = ipLength(plain);
  if (len == 0) return DropReason::kInvalidPacket;
  plain = plain.first(len);
  // Cryptokey routing: the peer may only send from its allowed IPs.
  if (LookupAllowedIp(packetAddr(plain, true)) != peer) return DropReason::kDisallowedSource;
  sink_.WriteToTunnel(plain);
  return std::nullopt;
}

// --- timers ---

void Core::Tick(std::vector<std::uint8_t>& scratch) {
  // Runs expired timers for each peer; peers with nothing due are skipped. State changes happen
  // under the peer's lock, and handshakes, keepalives and events after it is released. Giving up
  // drops the staged packets and counts them in the event; zeroing reports only if a session
  // existed.
  const Time now = clock_->Now();
  // Reuse one vector between ticks without holding a lock while sending.
  std::vector<PeerPtr> peers;
  {
    std::lock_guard lk(tick_mu_);
    // tick_peers_ lends its capacity; a concurrent Tick finds it empty and grows its own.
    peers.swap(tick_peers_);
  }
  {
    std::shared_lock lk(cfg_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& peer : peers) {
    TimerActions a;
    Drops drops;
    PeerEvent gave_up{PeerEventKind::kHandshakeGaveUp};
    bool zeroed = false;
    EndpointPtr ep;
    std::optional<Time> next;
    {
      std::lock_guard lk(peer->mu);
      a = peer->timers.Expire(now);
      if (!a.any()) continue;
      next = peer->timers.NextDeadline();
      ep = peer->endpoint;
      if (a.give_up_handshake) {
        gave_up.cause = peer->handshake_cause;
        gave_up.attempts = peer->timers.HandshakeAttempts();
        gave_up.dropped = peer->staged.Size();
        peer->staged.Clear();
        if (peer->handshake.stage != HandshakeStage::Zeroed) drops.Add(peer->handshake.local_index);
        peer->handshake.Clear();
      }
      if (a.zero_key_material) {
        zeroed = peer->previous || peer->current || peer->next;
        clearSessions(*peer, drops);
      }
      if ((a.retransmit_handshake || a.new_handshake) && peer->endpoint) peer->endpoint->ClearSrc();
    }
    freeIndices(drops);
    armed(next);
    if (a.give_up_handshake) report(gave_up, ep);
    if (zeroed) report(PeerEvent{PeerEventKind::kKeysZeroed}, ep);
    // A forced retransmission with no cause, so the event is kHandshakeRetry with the earlier
    // cause.
    if (a.retransmit_handshake) initiate(peer, true, std::nullopt);
    if (a.new_handshake) InitiateHandshake(peer, false, HandshakeCause::kUnresponsive);
    if (a.send_keepalive) SendKeepalive(peer, scratch);
  }
  peers.clear();
  std::lock_guard lk(tick_mu_);
  tick_peers_.swap(peers);
}

// The earliest deadline over all peers, or none when no peer has one.
std::optional<Time> Core::NextDeadline() const {
  std::optional<Time> best;
  std::shared_lock cfg(cfg_mu_);  // taken before a peer's lock, never after
  for (auto& [k, p] : peers_) {
    std::lock_guard lk(p->mu);
    auto t = p->timers.NextDeadline();
    if (t && (!best || *t < *best)) best = t;
  }
  return best;
}

}  // namespace dovrelinth::wireguard
