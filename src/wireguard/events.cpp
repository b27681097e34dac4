/*
 * Turns drop reasons and handshake causes into the short English phrases that DescribeDrop and
 * DescribePeer put in log lines. Each phrase is a string literal, so the returned string_view
 * stays valid for the whole program and can be kept or passed on without copying.
 */
#include "wireguard/events.h"

namespace dovrelinth::wireguard {

// Each enumerator maps to one phrase. The switch has no default, so a value with no case, kCount
// included, leaves the switch and reaches the fallback below.
std::string_view DropReasonText(DropReason r) {
  switch (r) {
    case DropReason::kMessageTooShort:
      return "message too short";
    case DropReason::kUnknownType:
      return "unknown message type";
    case DropReason::kInvalidLength:
      return "wrong length for its type";
    case DropReason::kNonzeroReserved:
      return "nonzero reserved bytes";
    case DropReason::kInvalidMac1:
      return "invalid mac1";
    case DropReason::kCookieRequired:
      return "under load, cookie required";
    case DropReason::kInvalidInitiation:
      return "invalid handshake initiation";
    case DropReason::kUnknownPeer:
      return "handshake initiation from unknown peer";
    case DropReason::kReplayedInitiation:
      return "replayed handshake initiation";
    case DropReason::kInitiationTooSoon:
      return "handshake initiation too soon";
    case DropReason::kUnexpectedResponse:
      return "unexpected handshake response";
    case DropReason::kInvalidResponse:
      return "invalid handshake response";
    case DropReason::kInvalidCookieReply:
      return "invalid cookie reply";
    case DropReason::kUnknownReceiver:
      return "unknown receiver index";
    case DropReason::kNoSession:
      return "no current session";
    case DropReason::kSessionExpired:
      return "session expired";
    case DropReason::kInvalidCounter:
      return "invalid counter";
    case DropReason::kDecryptionFailed:
      return "decryption failed";
    case DropReason::kReplayedCounter:
      return "replayed counter";
    case DropReason::kInvalidPacket:
      return "invalid IP packet";
    case DropReason::kDisallowedSource:
      return "source address not allowed for this peer";
    case DropReason::kNoPeerForDestination:
      return "no peer for destination";
    case DropReason::kQueueFull:
      return "queue of packets waiting for a session full";
    case DropReason::kCount:
      break;
  }
  // Reached for kCount and for any number cast into the enum outside its enumerators, so a bad
  // reason still logs a readable line.
  return "unknown reason";
}

std::string_view HandshakeCauseText(HandshakeCause c) {
  switch (c) {
    case HandshakeCause::kNoSession:
      return "no session";
    case HandshakeCause::kSessionExpired:
      return "session expired";
    case HandshakeCause::kRekey:
      return "rekey";
    case HandshakeCause::kUnresponsive:
      return "peer unresponsive";
    case HandshakeCause::kEndpointChanged:
      return "endpoint changed";
  }
  // Same fallback as above, for a cause outside the five enumerators.
  return "unknown cause";
}

}  // namespace dovrelinth::wireguard
