#pragma once
// The primitives of the WireGuard protocol, named as in its paper, over
// libsodium (X25519, ChaCha20-Poly1305, XChaCha20-Poly1305, random) and
// OpenSSL (BLAKE2s hash, keyed BLAKE2s, HMAC-BLAKE2s). Nothing here is
// hand-rolled cryptography; these are thin, allocation-light wrappers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace dovrelinth::wireguard {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;
inline constexpr std::size_t kTimestampSize = 12;

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

// Overwrites memory in a way the compiler cannot elide.
void Wipe(void* p, std::size_t n);

// A fixed-size secret that is wiped when it goes away.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> b{};

  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { Wipe(b.data(), N); }
  void Clear() { Wipe(b.data(), N); }
  std::uint8_t* data() { return b.data(); }
  const std::uint8_t* data() const { return b.data(); }
  static constexpr std::size_t size() { return N; }
  operator Bytes() const { return {b.data(), N}; }
  operator MutBytes() { return {b.data(), N}; }
  bool IsZero() const;
};

template <std::size_t N>
bool Secret<N>::IsZero() const {
  std::uint8_t acc = 0;
  for (auto v : b) acc |= v;
  return acc == 0;
}

using PublicKey = std::array<std::uint8_t, kKeySize>;
using PrivateKey = Secret<kKeySize>;
using SymmetricKey = Secret<kKeySize>;
using ChainingKey = Secret<kHashSize>;
using HashValue = std::array<std::uint8_t, kHashSize>;

// Constant-time equality.
bool Equal(Bytes a, Bytes b);

// Crypto library set-up; safe to call many times. Returns false when the
// libraries are unusable (then nothing here may be used).
bool CryptoInit();

// HASH(input...) = BLAKE2s-256.
void Hash(std::span<std::uint8_t, kHashSize> out, std::initializer_list<Bytes> input);
// MAC(key, input) = keyed BLAKE2s with a 16-byte output.
void Mac(std::span<std::uint8_t, kMacSize> out, Bytes key, Bytes input);
// HMAC(key, input) = HMAC-BLAKE2s-256.
void Hmac(std::span<std::uint8_t, kHashSize> out, Bytes key, std::initializer_list<Bytes> input);
// KDFn(key, input): the HKDF-style chain of the paper.
void Kdf1(MutBytes t1, Bytes key, Bytes input);
void Kdf2(MutBytes t1, MutBytes t2, Bytes key, Bytes input);
void Kdf3(MutBytes t1, MutBytes t2, MutBytes t3, Bytes key, Bytes input);

// DH-Generate / DH-Pubkey / DH over X25519. Dh fails on a low-order point.
void GeneratePrivateKey(PrivateKey& out);
PublicKey PublicFromPrivate(const PrivateKey& priv);
bool Dh(SymmetricKey& out, const PrivateKey& priv, const PublicKey& pub);

// AEAD(key, counter, plain, aad): ChaCha20-Poly1305 with a 96-bit nonce of
// 32 zero bits and the counter in little-endian. out holds plain+16 bytes;
// out may equal plain (in place).
void AeadSeal(std::uint8_t* out, Bytes key, std::uint64_t counter, Bytes plain, Bytes aad);
// Opens ciphertext (with tag) into out (ciphertext.size()-16 bytes); may be in place.
bool AeadOpen(std::uint8_t* out, Bytes key, std::uint64_t counter, Bytes ciphertext, Bytes aad);
// XAEAD: XChaCha20-Poly1305 with a 24-byte random nonce.
void XAeadSeal(std::uint8_t* out, Bytes key, Bytes nonce, Bytes plain, Bytes aad);
bool XAeadOpen(std::uint8_t* out, Bytes key, Bytes nonce, Bytes ciphertext, Bytes aad);

void RandomBytes(MutBytes out);
std::uint32_t RandomUniform(std::uint32_t upper_bound);

}  // namespace dovrelinth::wireguard
