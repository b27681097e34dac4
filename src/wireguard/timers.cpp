/*
 * Keeps each peer's protocol deadlines as optional times. The event hooks arm or clear them,
 * Expire turns the ones that have passed into TimerActions, and NextDeadline tells the caller when
 * Expire is next worth calling. handshake_attempts_ links HandshakeInitiated and Expire to
 * HandshakeComplete, and need_another_keepalive_ links DataReceived to Expire.
 */
#include "wireguard/timers.h"

#include <algorithm>

namespace dovrelinth::wireguard {

void Timers::DataSent(Time now, Duration jitter) {
  // Armed only if not already armed, so repeated sends keep the first deadline. An authenticated
  // packet received clears it.
  if (!new_handshake) new_handshake = now + kKeepaliveTimeout + kRekeyTimeout + jitter;
}

void Timers::DataReceived(Time now) {
  // If a keepalive is already pending, the flag asks Expire to arm one more after it fires.
  if (!send_keepalive)
    send_keepalive = now + kKeepaliveTimeout;
  else
    need_another_keepalive_ = true;
}

void Timers::AnyAuthenticatedPacketSent(Time) { send_keepalive.reset(); }

void Timers::AnyAuthenticatedPacketReceived(Time) { new_handshake.reset(); }

void Timers::AnyAuthenticatedPacketTraversal(Time now) {
  if (persistent_interval_.count() > 0) persistent_keepalive = now + persistent_interval_;
}

void Timers::HandshakeInitiated(Time now, Duration jitter) {
  retransmit_handshake = now + kRekeyTimeout + jitter;
}

void Timers::HandshakeComplete(Time) {
  retransmit_handshake.reset();
  handshake_attempts_ = 0;
}

// Re-armed on each derivation, so the wipe counts from the newest session.
void Timers::SessionDerived(Time now) { zero_key_material = now + 3 * kRejectAfterTime; }

void Timers::Stop() {
  retransmit_handshake.reset();
  send_keepalive.reset();
  new_handshake.reset();
  zero_key_material.reset();
  persistent_keepalive.reset();
  handshake_attempts_ = 0;
  need_another_keepalive_ = false;
}

TimerActions Timers::Expire(Time now) {
  TimerActions a;
  auto due = [&](std::optional<Time>& t) {
    if (t && *t <= now) {
      t.reset();
      return true;
    }
    return false;
  };
  if (due(retransmit_handshake)) {
    // Each retry adds one attempt, so the initiation is resent kMaxTimerHandshakes times before
    // this branch gives up.
    if (handshake_attempts_ >= kMaxTimerHandshakes) {
      // REKEY_ATTEMPT_TIME is over: stop trying, drop what waits, and make
      // sure the keys do not outlive their use.
      a.give_up_handshake = true;
      send_keepalive.reset();
      // An earlier wipe deadline that is already armed is kept.
      if (!zero_key_material) zero_key_material = now + 3 * kRejectAfterTime;
    } else {
      ++handshake_attempts_;
      a.retransmit_handshake = true;
    }
  }
  if (due(send_keepalive)) {
    a.send_keepalive = true;
    if (need_another_keepalive_) {
      need_another_keepalive_ = false;
      // Re-armed once per DataReceived that came in while the keepalive was pending.
      send_keepalive = now + kKeepaliveTimeout;
    }
  }
  if (due(persistent_keepalive)) a.send_keepalive = true;
  if (due(new_handshake)) a.new_handshake = true;
  if (due(zero_key_material)) a.zero_key_material = true;
  return a;
}

std::optional<Time> Timers::NextDeadline() const {
  std::optional<Time> best;
  // Unarmed deadlines are skipped. If nothing is armed, the result is empty.
  for (const auto* t : {&retransmit_handshake, &send_keepalive, &new_handshake, &zero_key_material,
                        &persistent_keepalive})
    if (*t && (!best || **t < *best)) best = *t;
  return best;
}

}  // namespace dovrelinth::wireguard
