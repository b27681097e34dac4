/*
 * Derives the mac1 and cookie keys by hashing a label with a static public key, and uses them on
 * both sides of the handshake. The checker verifies mac1 and mac2 and seals cookies for senders
 * while under load. The generator writes mac1 and mac2 into outgoing messages and opens cookie
 * replies bound to the last mac1 it sent.
 */
#include "wireguard/cookie.h"

#include <cstring>

namespace dovrelinth::wireguard {

namespace {

Bytes str(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

void deriveKey(SymmetricKey& out, const char* label, const PublicKey& pub) {
  Hash(out.b, {str(label), pub});
}

}  // namespace

// Any size other than kInitiationSize gets the response offsets.
std::size_t Mac1Offset(std::size_t msg_size) {
  return msg_size == kInitiationSize ? kInitMac1Off : kRespMac1Off;
}

void CookieChecker::Init(const PublicKey& our_public) {
  deriveKey(mac1_key_, kLabelMac1, our_public);
  deriveKey(cookie_key_, kLabelCookie, our_public);
  secret_set_.reset();
}

bool CookieChecker::CheckMac1(std::span<const std::uint8_t> msg) const {
  const std::size_t off = Mac1Offset(msg.size());
  MacValue mac;
  Mac(mac, mac1_key_, msg.first(off));
  return Equal(mac, msg.subspan(off, kMacSize));
}

SymmetricKey CookieChecker::CurrentSecret(Time now) {
  // The secret is created on first use and replaced only when asked for kCookieRefreshTime or more
  // after it was set; calls in between return the same value.
  if (!secret_set_ || now - *secret_set_ >= kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_set_ = now;
  }
  return secret_;
}

bool CookieChecker::CheckMac2(std::span<const std::uint8_t> msg, Bytes src,
                              const SymmetricKey& secret) const {
  const std::size_t off = Mac1Offset(msg.size()) + kMacSize;
  Secret<kMacSize> cookie;
  // The cookie is a MAC of the sender's address bytes under the secret, so it is recomputed for
  // each message and never stored.
  Mac(cookie.b, secret, src);
  MacValue mac;
  Mac(mac, cookie, msg.first(off));
  return Equal(mac, msg.subspan(off, kMacSize));
}

void CookieChecker::CreateReply(std::span<std::uint8_t, kCookieReplySize> out,
                                std::span<const std::uint8_t> msg, std::uint32_t sender_index,
                                Bytes src, const SymmetricKey& secret) const {
  const std::size_t mac1_off = Mac1Offset(msg.size());
  std::fill(out.begin(), out.end(), 0);
  out[0] = kMessageCookieReply;
  StoreLE32(&out[kCookieReceiverOff], sender_index);
  RandomBytes(out.subspan(kCookieNonceOff, kXNonceSize));
  MacValue cookie;
  Mac(cookie, secret, src);
  // The mac1 of the message being answered is the associated data, so the reply only opens for the
  // sender that produced that mac1.
  XAeadSeal(&out[kCookieCookieOff], cookie_key_, out.subspan(kCookieNonceOff, kXNonceSize), cookie,
            msg.subspan(mac1_off, kMacSize));
  Wipe(cookie.data(), cookie.size());
}

void CookieGenerator::Init(const PublicKey& peer_public) {
  deriveKey(mac1_key_, kLabelMac1, peer_public);
  deriveKey(cookie_key_, kLabelCookie, peer_public);
  cookie_.Clear();
  cookie_time_.reset();
  have_last_mac1_ = false;
}

bool CookieGenerator::HasFreshCookie(Time now) const {
  return cookie_time_ && now - *cookie_time_ < kCookieRefreshTime;
}

void CookieGenerator::AddMacs(std::span<std::uint8_t> msg, Time now) {
  const std::size_t off = Mac1Offset(msg.size());
  auto mac1 = std::span<std::uint8_t, kMacSize>(&msg[off], kMacSize);
  Mac(mac1, mac1_key_, msg.first(off));
  // Remembered because a cookie reply to this message is authenticated against this mac1.
  std::copy(mac1.begin(), mac1.end(), last_mac1_.begin());
  have_last_mac1_ = true;
  auto mac2 = std::span<std::uint8_t, kMacSize>(&msg[off + kMacSize], kMacSize);
  if (HasFreshCookie(now))
    Mac(mac2, cookie_, msg.first(off + kMacSize));
  else
    std::fill(mac2.begin(), mac2.end(), 0);
}

bool CookieGenerator::ConsumeReply(std::span<const std::uint8_t, kCookieReplySize> msg, Time now) {
  // A reply only answers a message MACed since the last accepted reply; once one is accepted,
  // further replies fail until AddMacs runs again.
  if (!have_last_mac1_) return false;
  Secret<kMacSize> cookie;
  if (!XAeadOpen(cookie.data(), cookie_key_, msg.subspan(kCookieNonceOff, kXNonceSize),
                 msg.subspan(kCookieCookieOff, kMacSize + kAeadTagSize), last_mac1_))
    return false;
  cookie_ = cookie;
  cookie_time_ = now;
  have_last_mac1_ = false;
  return true;
}

}  // namespace dovrelinth::wireguard
