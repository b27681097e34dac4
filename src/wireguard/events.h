#pragma once
// What the protocol core reports besides datagrams and packets: why it
// dropped one (the return value of its data-path calls, as BoringTun's
// typed errors) and what happened to a peer's handshake and session
// (handed to its Sink). Plain values: the core neither formats nor logs, and
// the host chooses words and levels.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dovrelinth::wireguard {

enum class DropReason : std::uint8_t {
  // Any datagram.
  kMessageTooShort,  // fewer than 4 bytes
  kUnknownType,      // first byte not 1 to 4
  kInvalidLength,    // size does not fit its type
  kNonzeroReserved,  // bytes 1 to 3 not zero
  // Handshake messages and cookie replies.
  kInvalidMac1,
  kCookieRequired,      // under load without a valid mac2; a cookie reply went back
  kInvalidInitiation,   // does not decrypt with our static key
  kUnknownPeer,         // from a static key that is not one of our peers
  kReplayedInitiation,  // its timestamp is not newer than the last one taken
  kInitiationTooSoon,   // within HANDSHAKE_INITIATION_RATE of the last one taken
  kUnexpectedResponse,  // answers no handshake of ours in flight
  kInvalidResponse,     // does not decrypt
  kInvalidCookieReply,  // does not decrypt
  // Messages that name our receiver index.
  kUnknownReceiver,
  kNoSession,       // index known, its session gone
  kSessionExpired,  // session older than REJECT_AFTER_TIME
  kInvalidCounter,  // at or beyond REJECT_AFTER_MESSAGES
  kDecryptionFailed,
  kReplayedCounter,
  kInvalidPacket,     // decrypted, but no IP packet (also from the packet device)
  kDisallowedSource,  // source outside the peer's allowed IPs
  // Packets from the packet device.
  kNoPeerForDestination,
  kQueueFull,  // waiting for a session: the oldest waiting packet made room
  kCount
};

// A few words, as wireguard-go's log lines say them ("invalid mac1").
std::string_view DropReasonText(DropReason r);

// Why a new handshake began.
enum class HandshakeCause : std::uint8_t {
  kNoSession,        // traffic or a keepalive with no session yet
  kSessionExpired,   // the session aged past REJECT_AFTER_TIME (or its messages)
  kRekey,            // REKEY_AFTER_TIME or REKEY_AFTER_MESSAGES: routine renewal
  kUnresponsive,     // data went out and nothing came back
  kEndpointChanged,  // the peer was moved to another endpoint
};

std::string_view HandshakeCauseText(HandshakeCause c);

enum class PeerEventKind : std::uint8_t {
  kHandshakeSent,      // a new handshake started (cause says why)
  kHandshakeRetry,     // REKEY_TIMEOUT passed without a response: sent again
  kHandshakeGaveUp,    // REKEY_ATTEMPT_TIME passed: stopped trying, waiting packets dropped
  kHandshakeComplete,  // a response arrived: we hold a session (initiator)
  kHandshakeAnswered,  // an initiation was answered with a response (responder)
  kKeysZeroed,         // no new session for 3 x REJECT_AFTER_TIME: every key forgotten
  kCookieReceived,     // the peer is under load and sent us a cookie
  kCount
};

struct PeerEvent {
  PeerEventKind kind = PeerEventKind::kHandshakeSent;
  HandshakeCause cause = HandshakeCause::kNoSession;  // sent, retry, complete, gave up
  int attempts = 0;                                   // retries so far (retry, complete, gave up)
  std::size_t dropped = 0;                            // waiting packets dropped (gave up)

  bool operator==(const PeerEvent&) const = default;
};

}  // namespace dovrelinth::wireguard
