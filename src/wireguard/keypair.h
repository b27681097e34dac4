#pragma once
// One session's transport keys, as derived at the end of a handshake.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "wireguard/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/messages.h"
#include "wireguard/replay.h"

namespace dovrelinth::wireguard {

struct Keypair {
  SymmetricKey send;
  SymmetricKey receive;
  std::atomic<std::uint64_t> send_counter{0};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
  Time created{};

  // Guards replay only; held for the bitmap update, never across crypto.
  std::mutex replay_mu;
  ReplayFilter replay;

  bool Expired(Time now) const { return now - created >= kRejectAfterTime; }
  // Both directions stop after REJECT_AFTER_TIME or REJECT_AFTER_MESSAGES.
  bool UsableForSending(Time now) const {
    return !Expired(now) && send_counter.load() < kRejectAfterMessages;
  }
  bool CheckReplay(std::uint64_t counter) {
    std::lock_guard lk(replay_mu);
    return replay.ValidateCounter(counter, kRejectAfterMessages);
  }
};

}  // namespace dovrelinth::wireguard
