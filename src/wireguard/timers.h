#pragma once
// The per-peer timers of the protocol, as deadlines on the core's clock:
//
//  retransmit_handshake  REKEY_TIMEOUT + jitter after an initiation without
//                        answer: send it again, up to REKEY_ATTEMPT_TIME.
//  send_keepalive        KEEPALIVE_TIMEOUT after data arrived and nothing
//                        was sent back: send an empty packet.
//  new_handshake         KEEPALIVE_TIMEOUT + REKEY_TIMEOUT + jitter after
//                        data was sent and nothing authenticated came back:
//                        start a new handshake.
//  zero_key_material     3 x REJECT_AFTER_TIME after the last session was
//                        derived: forget every key.
//  persistent_keepalive  the configured interval after any authenticated
//                        packet went either way: send an empty packet.
//
// Events arrive through the hooks below, each named after what happened;
// Expire reports which deadlines passed. The class does no I/O and reads no
// clock: the caller passes the time in and acts on what expired.
#include <cstdint>
#include <optional>

#include "wireguard/clock.h"
#include "wireguard/messages.h"

namespace dovrelinth::wireguard {

struct TimerActions {
  bool retransmit_handshake = false;  // send the initiation again
  bool give_up_handshake = false;     // attempts exhausted: drop queued packets
  bool send_keepalive = false;
  bool new_handshake = false;
  bool zero_key_material = false;
  bool any() const {
    return retransmit_handshake || give_up_handshake || send_keepalive || new_handshake ||
           zero_key_material;
  }
};

class Timers {
 public:
  // jitter: a random value in [0, kRekeyTimeoutJitterMax) chosen by the caller.
  void DataSent(Time now, Duration jitter);
  void DataReceived(Time now);
  void AnyAuthenticatedPacketSent(Time now);
  void AnyAuthenticatedPacketReceived(Time now);
  void AnyAuthenticatedPacketTraversal(Time now);
  void HandshakeInitiated(Time now, Duration jitter);
  void HandshakeComplete(Time now);
  void SessionDerived(Time now);
  // Clears every deadline (peer removed or device down).
  void Stop();

  void SetPersistentKeepalive(Duration interval) { persistent_interval_ = interval; }
  Duration PersistentKeepalive() const { return persistent_interval_; }
  int HandshakeAttempts() const { return handshake_attempts_; }
  // Starting a fresh (not retried) handshake resets the attempt count.
  void ResetAttempts() { handshake_attempts_ = 0; }

  // Reports and clears the deadlines that have passed, re-arming the ones
  // that say so (a second keepalive, a retried handshake is counted).
  TimerActions Expire(Time now);
  // The earliest armed deadline, if any.
  std::optional<Time> NextDeadline() const;

  bool Armed(const std::optional<Time>& t) const { return t.has_value(); }
  std::optional<Time> retransmit_handshake, send_keepalive, new_handshake, zero_key_material,
      persistent_keepalive;

 private:
  Duration persistent_interval_{0};
  int handshake_attempts_ = 0;
  bool need_another_keepalive_ = false;
};

}  // namespace dovrelinth::wireguard
