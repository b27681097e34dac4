/*
 * Builds and reads the two handshake messages of WireGuard's Noise IKpsk2 pattern and derives
 * session keys from them. Both sides move a HandshakeState's chaining key and hash through the
 * same sequence of mixes, so any difference in keys or bytes makes an AEAD open fail. The order is
 * CreateInitiation, then ConsumeInitiationStatic, ConsumeInitiationTimestamp and CreateResponse on
 * the responder, then ConsumeResponse on the initiator, then DeriveTransportKeys on each side.
 * stage lets a response be built only after a consumed initiation and read only after a created
 * one.
 */
#include "wireguard/noise.h"

#include <cstring>

namespace dovrelinth::wireguard {

namespace {

Bytes str(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

struct InitialValues {
  ChainingKey chaining_key;
  HashValue hash{};
};

// HASH(CONSTRUCTION) and HASH(that || IDENTIFIER) never change.
const InitialValues& initialValues() {
  // Computed once, on first use. The hash is taken over the chaining key followed by the
  // identifier, so it depends on both constants.
  static const InitialValues v = [] {
    InitialValues r;
    Hash(r.chaining_key.b, {str(kConstruction)});
    Hash(r.hash, {r.chaining_key, str(kIdentifier)});
    return r;
  }();
  return v;
}

void mixHash(HashValue& h, Bytes data) {
  // The old value is copied first so that Hash's input and output are never the same object;
  // mixKey1 and mixKey2 copy the chaining key for the same reason.
  HashValue prev = h;
  Hash(h, {prev, data});
}

// ck = KDF1(ck, input)
void mixKey1(ChainingKey& ck, Bytes input) {
  ChainingKey prev = ck;
  Kdf1(ck, prev, input);
}

// (ck, k) = KDF2(ck, input)
void mixKey2(ChainingKey& ck, SymmetricKey& k, Bytes input) {
  ChainingKey prev = ck;
  Kdf2(ck, k, prev, input);
}

}  // namespace

// Produces 12 bytes: an 8-byte big-endian label (the fixed constant plus whole seconds since the
// epoch), then 4 big-endian bytes of the leftover nanoseconds. For 5.25 seconds past the epoch,
// secs is 5 and nanos is 250000000.
Tai64n MakeTai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const std::uint64_t label = 0x400000000000000aull + std::uint64_t(secs.count());
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(std::uint32_t(nanos) >> (24 - 8 * i));
  return out;
}

bool CreateInitiation(HandshakeState& hs, const StaticIdentity& me, const PublicKey& peer_static,
                      const SymmetricKey& precomputed, std::uint32_t local_index, const Tai64n& now,
                      std::span<std::uint8_t, kInitiationSize> msg) {
  const auto& iv = initialValues();
  hs.chaining_key = iv.chaining_key;
  hs.hash = iv.hash;
  hs.remote_static = peer_static;
  // The responder mixes its own public key at the same point, so both hashes start out equal.
  mixHash(hs.hash, peer_static);

  // Zeroing leaves the reserved bytes and the mac1 and mac2 fields zero here.
  std::fill(msg.begin(), msg.end(), 0);
  msg[0] = kMessageInitiation;
  StoreLE32(&msg[kInitSenderOff], local_index);

  GeneratePrivateKey(hs.local_ephemeral);
  const PublicKey epub = PublicFromPrivate(hs.local_ephemeral);
  std::copy(epub.begin(), epub.end(), &msg[kInitEphemeralOff]);
  mixKey1(hs.chaining_key, epub);
  mixHash(hs.hash, epub);

  SymmetricKey k, dh;
  // On any false return, msg is only partly written and hs is partly mixed, so neither may be
  // used.
  if (!Dh(dh, hs.local_ephemeral, peer_static)) return false;
  mixKey2(hs.chaining_key, k, dh);
  // Sealed with the key from the ephemeral-static DH, nonce 0 and the running hash as associated
  // data; the 48 bytes of ciphertext and tag are then mixed in.
  AeadSeal(&msg[kInitStaticOff], k, 0, me.public_key, hs.hash);
  mixHash(hs.hash, Bytes(&msg[kInitStaticOff], kKeySize + kAeadTagSize));

  if (precomputed.IsZero()) return false;
  mixKey2(hs.chaining_key, k, precomputed);
  AeadSeal(&msg[kInitTimestampOff], k, 0, now, hs.hash);
  mixHash(hs.hash, Bytes(&msg[kInitTimestampOff], kTimestampSize + kAeadTagSize));

  hs.local_index = local_index;
  hs.remote_index = 0;
  hs.stage = HandshakeStage::InitiationCreated;
  return true;
}

bool ConsumeInitiationStatic(HandshakeState& hs, const StaticIdentity& me,
                             std::span<const std::uint8_t, kInitiationSize> msg) {
  if (!me.has_key) return false;
  const auto& iv = initialValues();
  hs.chaining_key = iv.chaining_key;
  hs.hash = iv.hash;
  mixHash(hs.hash, me.public_key);

  std::copy(&msg[kInitEphemeralOff], &msg[kInitEphemeralOff] + kKeySize,
            hs.remote_ephemeral.begin());
  mixKey1(hs.chaining_key, hs.remote_ephemeral);
  mixHash(hs.hash, hs.remote_ephemeral);

  SymmetricKey k, dh;
  if (!Dh(dh, me.private_key, hs.remote_ephemeral)) return false;
  mixKey2(hs.chaining_key, k, dh);
  // The sender's static public key is recovered from this open into remote_static. stage is left
  // unchanged, so the caller can look the peer up by that key before calling
  // ConsumeInitiationTimestamp.
  if (!AeadOpen(hs.remote_static.data(), k, 0, Bytes(&msg[kInitStaticOff], kKeySize + kAeadTagSize),
                hs.hash))
    return false;
  mixHash(hs.hash, Bytes(&msg[kInitStaticOff], kKeySize + kAeadTagSize));
  hs.remote_index = LoadLE32(&msg[kInitSenderOff]);
  return true;
}

// Needs the hs left by ConsumeInitiationStatic. It returns the decrypted timestamp for the caller
// to compare, and marks the initiation consumed only on success.
std::optional<Tai64n> ConsumeInitiationTimestamp(
    HandshakeState& hs, const SymmetricKey& precomputed,
    std::span<const std::uint8_t, kInitiationSize> msg) {
  if (precomputed.IsZero()) return std::nullopt;
  SymmetricKey k;
  mixKey2(hs.chaining_key, k, precomputed);
  Tai64n ts{};
  if (!AeadOpen(ts.data(), k, 0, Bytes(&msg[kInitTimestampOff], kTimestampSize + kAeadTagSize),
                hs.hash))
    return std::nullopt;
  mixHash(hs.hash, Bytes(&msg[kInitTimestampOff], kTimestampSize + kAeadTagSize));
  hs.stage = HandshakeStage::InitiationConsumed;
  return ts;
}

bool CreateResponse(HandshakeState& hs, const SymmetricKey& psk, std::uint32_t local_index,
                    std::span<std::uint8_t, kResponseSize> msg) {
  if (hs.stage != HandshakeStage::InitiationConsumed) return false;
  std::fill(msg.begin(), msg.end(), 0);
  msg[0] = kMessageResponse;
  StoreLE32(&msg[kRespSenderOff], local_index);
  StoreLE32(&msg[kRespReceiverOff], hs.remote_index);

  GeneratePrivateKey(hs.local_ephemeral);
  const PublicKey epub = PublicFromPrivate(hs.local_ephemeral);
  std::copy(epub.begin(), epub.end(), &msg[kRespEphemeralOff]);
  mixKey1(hs.chaining_key, epub);
  mixHash(hs.hash, epub);

  SymmetricKey dh;
  // The two DH results, ephemeral-ephemeral then ephemeral-static, go only into the chaining key,
  // not the hash. ConsumeResponse mixes the matching pair in the same order.
  if (!Dh(dh, hs.local_ephemeral, hs.remote_ephemeral)) return false;
  mixKey1(hs.chaining_key, dh);
  if (!Dh(dh, hs.local_ephemeral, hs.remote_static)) return false;
  mixKey1(hs.chaining_key, dh);

  ChainingKey prev = hs.chaining_key;
  Secret<kHashSize> tau;
  SymmetricKey k;
  // Kdf3 with the preshared key yields a new chaining key, tau (which is mixed into the hash) and
  // the key that seals an empty payload, so the message carries only the 16-byte tag.
  Kdf3(hs.chaining_key, tau, k, prev, psk);
  mixHash(hs.hash, tau);
  AeadSeal(&msg[kRespEmptyOff], k, 0, Bytes(), hs.hash);
  mixHash(hs.hash, Bytes(&msg[kRespEmptyOff], kAeadTagSize));

  hs.local_index = local_index;
  hs.stage = HandshakeStage::ResponseCreated;
  return true;
}

bool ConsumeResponse(HandshakeState& hs, const StaticIdentity& me, const SymmetricKey& psk,
                     std::span<const std::uint8_t, kResponseSize> msg) {
  if (hs.stage != HandshakeStage::InitiationCreated || !me.has_key) return false;
  PublicKey repub{};
  std::copy(&msg[kRespEphemeralOff], &msg[kRespEphemeralOff] + kKeySize, repub.begin());
  mixKey1(hs.chaining_key, repub);
  mixHash(hs.hash, repub);

  SymmetricKey dh;
  if (!Dh(dh, hs.local_ephemeral, repub)) return false;
  mixKey1(hs.chaining_key, dh);
  if (!Dh(dh, me.private_key, repub)) return false;
  mixKey1(hs.chaining_key, dh);

  ChainingKey prev = hs.chaining_key;
  Secret<kHashSize> tau;
  SymmetricKey k;
  Kdf3(hs.chaining_key, tau, k, prev, psk);
  mixHash(hs.hash, tau);
  std::uint8_t empty[1];
  // empty is only a destination; the ciphertext here is the bare tag.
  if (!AeadOpen(empty, k, 0, Bytes(&msg[kRespEmptyOff], kAeadTagSize), hs.hash)) return false;
  mixHash(hs.hash, Bytes(&msg[kRespEmptyOff], kAeadTagSize));

  hs.remote_ephemeral = repub;
  hs.remote_index = LoadLE32(&msg[kRespSenderOff]);
  hs.stage = HandshakeStage::ResponseConsumed;
  return true;
}

void DeriveTransportKeys(HandshakeState& hs, bool initiator, SymmetricKey& send,
                         SymmetricKey& receive) {
  // Kdf2 of the final chaining key with no input gives two keys. The initiator sends with the
  // first and the responder with the second, so each side's send key is the other's receive key;
  // hs is then cleared.
  if (initiator)
    Kdf2(send, receive, hs.chaining_key, Bytes());
  else
    Kdf2(receive, send, hs.chaining_key, Bytes());
  hs.Clear();
}

}  // namespace dovrelinth::wireguard
