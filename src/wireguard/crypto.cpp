/*
 * Wraps libsodium and OpenSSL behind the fixed-size primitives of the WireGuard protocol. A
 * function-local static Providers, built on first use, holds the OpenSSL algorithm handles and
 * whether libsodium initialised. Every hash, MAC and random call goes through providers() first,
 * so that setup has already run. Hash and the MAC wrappers feed each input span in order into one
 * context, and any library failure aborts the process. kdf chains HMAC outputs into one to three
 * 32-byte keys, and the AEAD wrappers either derive a 12-byte nonce from a counter or take a
 * 24-byte nonce as given.
 */
#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cassert>
#include <cstdlib>
#include <mutex>

namespace dovrelinth::wireguard {

namespace {

struct Providers {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2smac = nullptr;
  EVP_MAC* hmac = nullptr;
  bool ok = false;
};

const Providers& providers() {
  // A static local's initialiser runs exactly once, even with concurrent first callers, so the
  // fetches happen a single time; ok is false if any fetch or sodium_init fails.
  static Providers p = [] {
    Providers r;
    r.blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    r.blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    r.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    r.ok = sodium_init() >= 0 && r.blake2s && r.blake2smac && r.hmac;
    return r;
  }();
  return p;
}

// A failure of the crypto library on valid input is a broken installation:
// carrying on would produce wrong messages or leak state, so stop.
[[noreturn]] void cryptoFailure() { std::abort(); }

void macRun(EVP_MAC* mac, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> input,
            std::uint8_t* out, std::size_t outlen) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) cryptoFailure();
  std::size_t n = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  // Empty spans are skipped rather than passed on; once ok is false the rest are skipped too, yet
  // the context is still freed before aborting.
  for (auto in : input) ok = ok && (in.empty() || EVP_MAC_update(ctx, in.data(), in.size()) == 1);
  // The MAC must be exactly outlen bytes long; a shorter result counts as a failure.
  ok = ok && EVP_MAC_final(ctx, out, &n, outlen) == 1 && n == outlen;
  EVP_MAC_CTX_free(ctx);
  if (!ok) cryptoFailure();
}

void nonceFromCounter(std::uint8_t nonce[12], std::uint64_t counter) {
  // Four zero bytes, then the counter least significant byte first: counter 258 gives 00 00 00 00
  // 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 4; ++i) nonce[i] = 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = std::uint8_t(counter >> (8 * i));
}

}  // namespace

void Wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

// The sizes are compared first and so are not hidden; only equal-length contents go to the
// constant-time compare.
bool Equal(Bytes a, Bytes b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The first call triggers the one-time setup; later calls return the cached flag.
bool CryptoInit() { return providers().ok; }

void Hash(std::span<std::uint8_t, kHashSize> out, std::initializer_list<Bytes> input) {
  const auto& p = providers();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) cryptoFailure();
  unsigned n = 0;
  bool ok = EVP_DigestInit_ex(ctx, p.blake2s, nullptr) == 1;
  for (auto in : input) ok = ok && (in.empty() || EVP_DigestUpdate(ctx, in.data(), in.size()) == 1);
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &n) == 1 && n == kHashSize;
  EVP_MD_CTX_free(ctx);
  if (!ok) cryptoFailure();
}

void Mac(std::span<std::uint8_t, kMacSize> out, Bytes key, Bytes input) {
  std::size_t size = kMacSize;
  // The size parameter makes BLAKE2SMAC emit kMacSize (16) bytes, which macRun then checks.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  macRun(providers().blake2smac, params, key, {input}, out.data(), kMacSize);
}

void Hmac(std::span<std::uint8_t, kHashSize> out, Bytes key, std::initializer_list<Bytes> input) {
  // A writable array because the OpenSSL constructor takes a non-const char*; the length 0 lets
  // OpenSSL take the string's own length.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  macRun(providers().hmac, params, key, input, out.data(), kHashSize);
}

namespace {
// t0 = HMAC(key, input); output 1 = HMAC(t0, 0x01) and output n = HMAC(t0, output n-1 || n). Each
// out must be 32 bytes, which only the assert checks. Both t0 and t are Secrets, so they are wiped
// on return.
void kdf(std::initializer_list<MutBytes> outs, Bytes key, Bytes input) {
  Secret<kHashSize> t0, t;
  Hmac(t0.b, key, {input});
  std::uint8_t i = 1;
  for (auto out : outs) {
    if (i == 1)
      Hmac(t.b, t0, {Bytes(&i, 1)});
    else
      Hmac(t.b, t0, {Bytes(t), Bytes(&i, 1)});
    assert(out.size() == kHashSize);
    std::copy(t.b.begin(), t.b.end(), out.begin());
    ++i;
  }
}
}  // namespace

void Kdf1(MutBytes t1, Bytes key, Bytes input) { kdf({t1}, key, input); }
void Kdf2(MutBytes t1, MutBytes t2, Bytes key, Bytes input) { kdf({t1, t2}, key, input); }
void Kdf3(MutBytes t1, MutBytes t2, MutBytes t3, Bytes key, Bytes input) {
  kdf({t1, t2, t3}, key, input);
}

// providers() runs first so that sodium_init has happened before randombytes_buf.
void GeneratePrivateKey(PrivateKey& out) {
  (void)providers();
  randombytes_buf(out.data(), out.size());
  // Clamp as X25519 does, so the stored key is canonical.
  out.b[0] &= 248;
  out.b[31] = (out.b[31] & 127) | 64;
}

PublicKey PublicFromPrivate(const PrivateKey& priv) {
  PublicKey pub{};
  // On failure the key is zeroed rather than left as partial output.
  if (crypto_scalarmult_base(pub.data(), priv.data()) != 0) pub.fill(0);
  return pub;
}

bool Dh(SymmetricKey& out, const PrivateKey& priv, const PublicKey& pub) {
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

void AeadSeal(std::uint8_t* out, Bytes key, std::uint64_t counter, Bytes plain, Bytes aad) {
  std::uint8_t nonce[12];
  nonceFromCounter(nonce, counter);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), aad.data(),
                                            aad.size(), nullptr, nonce, key.data());
}

bool AeadOpen(std::uint8_t* out, Bytes key, std::uint64_t counter, Bytes ciphertext, Bytes aad) {
  // Anything shorter than the 16-byte tag cannot authenticate, and rejecting it here keeps out's
  // length, ciphertext.size()-16, from underflowing.
  if (ciphertext.size() < kAeadTagSize) return false;
  std::uint8_t nonce[12];
  nonceFromCounter(nonce, counter);
  unsigned long long plen = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &plen, nullptr, ciphertext.data(),
                                                   ciphertext.size(), aad.data(), aad.size(), nonce,
                                                   key.data()) == 0;
}

void XAeadSeal(std::uint8_t* out, Bytes key, Bytes nonce, Bytes plain, Bytes aad) {
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
}

bool XAeadOpen(std::uint8_t* out, Bytes key, Bytes nonce, Bytes ciphertext, Bytes aad) {
  if (ciphertext.size() < kAeadTagSize) return false;
  unsigned long long plen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &plen, nullptr, ciphertext.data(),
                                                    ciphertext.size(), aad.data(), aad.size(),
                                                    nonce.data(), key.data()) == 0;
}

void RandomBytes(MutBytes out) {
  (void)providers();
  randombytes_buf(out.data(), out.size());
}

// upper_bound is exclusive: the result lies in [0, upper_bound).
std::uint32_t RandomUniform(std::uint32_t upper_bound) {
  (void)providers();
  return randombytes_uniform(upper_bound);
}

}  // namespace dovrelinth::wireguard
