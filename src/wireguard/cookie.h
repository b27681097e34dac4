#pragma once
// The MACs of handshake messages and the cookie mechanism that protects a
// responder under load.
//  - CookieChecker belongs to the receiving side (our static key): it checks
//    mac1 always and mac2 when under load, and builds cookie replies.
//  - CookieGenerator belongs to one peer (their static key): it adds mac1
//    to every handshake message we send, and mac2 while a cookie from that
//    peer is fresh, and consumes the cookie replies that peer sends.
// Both are plain values; callers guard them.
#include <optional>
#include <span>

#include "wireguard/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/messages.h"

namespace dovrelinth::wireguard {

using MacValue = std::array<std::uint8_t, kMacSize>;

// Offsets of mac1/mac2 in a handshake message of the given size (148 or 92).
std::size_t Mac1Offset(std::size_t msg_size);

class CookieChecker {
 public:
  void Init(const PublicKey& our_public);
  // mac1 = MAC(HASH("mac1----" || our_public), msg[:mac1]).
  bool CheckMac1(std::span<const std::uint8_t> msg) const;
  // The secret that cookies are made from; a fresh one every two minutes.
  // Callers take it (under their lock) and pass it to the two below.
  SymmetricKey CurrentSecret(Time now);
  // mac2 = MAC(cookie for src, msg[:mac2]).
  bool CheckMac2(std::span<const std::uint8_t> msg, Bytes src, const SymmetricKey& secret) const;
  // Builds a cookie reply (64 bytes) to msg, addressed to sender_index.
  void CreateReply(std::span<std::uint8_t, kCookieReplySize> out, std::span<const std::uint8_t> msg,
                   std::uint32_t sender_index, Bytes src, const SymmetricKey& secret) const;

 private:
  SymmetricKey mac1_key_;
  SymmetricKey cookie_key_;
  SymmetricKey secret_;
  std::optional<Time> secret_set_;
};

class CookieGenerator {
 public:
  void Init(const PublicKey& peer_public);
  // Fills mac1 and mac2 of an outgoing handshake message.
  void AddMacs(std::span<std::uint8_t> msg, Time now);
  // Consumes a cookie reply from the peer; false if it does not decrypt.
  bool ConsumeReply(std::span<const std::uint8_t, kCookieReplySize> msg, Time now);
  bool HasFreshCookie(Time now) const;
  // Callers work on a copy outside their lock and bring the result back.
  void AdoptLastMac1(const CookieGenerator& o) {
    last_mac1_ = o.last_mac1_;
    have_last_mac1_ = o.have_last_mac1_;
  }
  void AdoptCookie(const CookieGenerator& o) {
    cookie_ = o.cookie_;
    cookie_time_ = o.cookie_time_;
    have_last_mac1_ = false;
  }

 private:
  SymmetricKey mac1_key_;
  SymmetricKey cookie_key_;
  Secret<kMacSize> cookie_;
  std::optional<Time> cookie_time_;
  MacValue last_mac1_{};
  bool have_last_mac1_ = false;
};

}  // namespace dovrelinth::wireguard
