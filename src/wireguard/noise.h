#pragma once
// The Noise_IKpsk2 handshake of WireGuard: building and consuming the
// initiation and the response, and deriving the transport keys. These are
// plain functions over a HandshakeState value: callers copy state out of a
// peer, run these without locks, and commit the result back.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "wireguard/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/messages.h"

namespace dovrelinth::wireguard {

using Tai64n = std::array<std::uint8_t, kTimestampSize>;

// TAI64N of a wall-clock time: 8 bytes big-endian TAI seconds label, 4 bytes
// big-endian nanoseconds.
Tai64n MakeTai64n(std::chrono::system_clock::time_point t);
// Lexicographic order is time order.
inline bool Tai64nAfter(const Tai64n& a, const Tai64n& b) { return a > b; }

// Our own static key pair.
struct StaticIdentity {
  PrivateKey private_key;
  PublicKey public_key{};
  bool has_key = false;
};

enum class HandshakeStage {
  Zeroed,
  InitiationCreated,
  InitiationConsumed,
  ResponseCreated,
  ResponseConsumed,
};

// The running Noise state of one handshake.
struct HandshakeState {
  HandshakeStage stage = HandshakeStage::Zeroed;
  HashValue hash{};
  ChainingKey chaining_key;
  PrivateKey local_ephemeral;
  PublicKey remote_ephemeral{};
  PublicKey remote_static{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;

  void Clear() {
    stage = HandshakeStage::Zeroed;
    Wipe(hash.data(), hash.size());
    chaining_key.Clear();
    local_ephemeral.Clear();
    remote_ephemeral.fill(0);
    local_index = remote_index = 0;
  }
};

// Fills msg (148 bytes) up to mac1; the caller adds the MACs. precomputed
// is DH(our static, their static). Returns false on a low-order peer key.
bool CreateInitiation(HandshakeState& hs, const StaticIdentity& me, const PublicKey& peer_static,
                      const SymmetricKey& precomputed, std::uint32_t local_index, const Tai64n& now,
                      std::span<std::uint8_t, kInitiationSize> msg);

// First half of consuming an initiation: decrypts the initiator's static
// key. On success hs holds the state so far and remote_static names the peer.
bool ConsumeInitiationStatic(HandshakeState& hs, const StaticIdentity& me,
                             std::span<const std::uint8_t, kInitiationSize> msg);
// Second half, once the peer is known: decrypts the timestamp.
std::optional<Tai64n> ConsumeInitiationTimestamp(
    HandshakeState& hs, const SymmetricKey& precomputed,
    std::span<const std::uint8_t, kInitiationSize> msg);

// Fills msg (92 bytes) up to mac1, answering the consumed initiation in hs.
bool CreateResponse(HandshakeState& hs, const SymmetricKey& psk, std::uint32_t local_index,
                    std::span<std::uint8_t, kResponseSize> msg);

// Consumes a response to the initiation in hs (stage InitiationCreated).
bool ConsumeResponse(HandshakeState& hs, const StaticIdentity& me, const SymmetricKey& psk,
                     std::span<const std::uint8_t, kResponseSize> msg);

// Derives the transport keys of a completed handshake and wipes hs.
void DeriveTransportKeys(HandshakeState& hs, bool initiator, SymmetricKey& send,
                         SymmetricKey& receive);

}  // namespace dovrelinth::wireguard
