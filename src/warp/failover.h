#pragma once
// Keeps a running tunnel on an endpoint that answers.
//
// The WireGuard device says when the path to the peer looks dead, by its own
// timers (data sent and nothing back for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT,
// or a handshake unanswered for REKEY_ATTEMPT_TIME); no probe traffic is
// added. The walk then moves the live peer to the other candidates in their
// order, the dead one last, giving each one handshake's time, and stops at
// the first whose handshake completes. The device, the stack and the
// connections through them stay as they are. When no candidate answers, the
// tunnel counts as down and the walk starts over after a pause that doubles
// up to a bound, until one answers again.
//
// FailoverWalk is the decision alone (events and the time in, what to do
// out); Failover runs it as a task on the runtime against the device.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovrelinth::runtime {
class Runtime;
}

namespace dovrelinth::warp {

using FailoverClock = std::chrono::steady_clock;

struct FailoverTiming {
  // One handshake's time per candidate (REKEY_TIMEOUT: the device sends the
  // initiation again after that).
  std::chrono::milliseconds perCandidate{5000};
  // The pause after a round in which nobody answered: doubled after every
  // such round, never above maxPause.
  std::chrono::milliseconds firstPause{5000};
  std::chrono::milliseconds maxPause{30000};
};

// What the walk wants done, in this order.
struct FailoverAction {
  bool rebind = false;             // open the transport afresh
  std::string moveTo;              // move the peer there (a handshake starts)
  std::optional<bool> tunnelUp;    // the tunnel's state changed
  std::string movedFrom, movedTo;  // a walk ended here: the peer answers at movedTo
  std::optional<std::chrono::milliseconds> silentRound;  // a round without an answer; pause
  int round = 0;                                         // rounds without an answer so far

  bool any() const {
    return rebind || !moveTo.empty() || tunnelUp || !movedTo.empty() || silentRound;
  }
};

class FailoverWalk {
 public:
  // candidates in their order; current is the endpoint in use.
  FailoverWalk(std::vector<std::string> candidates, std::string current,
               FailoverTiming timing = {});

  // The device found the path dead. Starts a walk unless one runs.
  FailoverAction PathDead(FailoverClock::time_point now);
  // A handshake with endpoint completed. Ends a walk that waits for it.
  FailoverAction HandshakeComplete(const std::string& endpoint, FailoverClock::time_point now);
  // Call when Deadline() has passed.
  FailoverAction Timer(FailoverClock::time_point now);
  std::optional<FailoverClock::time_point> Deadline() const { return deadline_; }

  bool Walking() const { return walking_; }
  bool Down() const { return down_; }
  const std::string& Current() const { return current_; }

 private:
  FailoverAction tryNext(FailoverClock::time_point now);

  const std::vector<std::string> candidates_;
  const FailoverTiming timing_;
  std::string current_;
  std::string origin_;              // the endpoint whose path died
  std::vector<std::string> order_;  // this walk's order: the others, then origin_
  std::size_t next_ = 0;            // index in order_ of the next one to try
  int silentRounds_ = 0;
  bool walking_ = false;
  bool down_ = false;
  std::optional<FailoverClock::time_point> deadline_;
};

// Runs a FailoverWalk: events are queued from any thread (the device's),
// the walk waits for them and for its deadlines as a task on rt's I/O pool,
// and act is called on rt's blocking pool (it reconfigures the device, which
// may block) with each action, one at a time, never with a lock of this
// object held and never after Close has returned. rt outlives the Failover.
class Failover {
 public:
  using Act = std::function<void(const FailoverAction&)>;
  Failover(runtime::Runtime& rt, Act act);
  ~Failover();
  Failover(const Failover&) = delete;
  Failover& operator=(const Failover&) = delete;

  // Starts watching; events before this are ignored.
  void Start(FailoverWalk walk);
  void PathDead();
  void HandshakeComplete(std::string endpoint);
  // Ends the walk at once, even in the middle of one. Idempotent; never
  // from act.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace dovrelinth::warp
