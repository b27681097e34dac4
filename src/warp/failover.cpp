#include "warp/failover.h"

#include <algorithm>

namespace dovrelinth::warp {

FailoverWalk::FailoverWalk(std::vector<std::string> candidates, std::string current,
                           FailoverTiming timing)
    : candidates_(std::move(candidates)), timing_(timing), current_(std::move(current)) {}

FailoverAction FailoverWalk::PathDead(FailoverClock::time_point now) {
  if (walking_) return {};
  walking_ = true;
  origin_ = current_;
  order_.clear();
  for (const auto& c : candidates_)
    if (c != origin_) order_.push_back(c);
  order_.push_back(origin_);
  next_ = 0;
  silentRounds_ = 0;
  FailoverAction a = tryNext(now);
  // A silent path may be a local address that went away or a mapping a
  // middlebox forgot: a fresh socket costs nothing and the session stays.
  a.rebind = true;
  if (!down_) {
    down_ = true;
    a.tunnelUp = false;
  }
  return a;
}

FailoverAction FailoverWalk::tryNext(FailoverClock::time_point now) {
  FailoverAction a;
  if (next_ >= order_.size()) {
    // Nobody answered this round: wait, longer each time, then start over.
    ++silentRounds_;
    auto pause = timing_.firstPause;
    for (int i = 1; i < silentRounds_ && pause < timing_.maxPause; ++i) pause *= 2;
    pause = std::min(pause, timing_.maxPause);
    next_ = 0;
    deadline_ = now + pause;
    a.silentRound = pause;
    a.round = silentRounds_;
    return a;
  }
  current_ = order_[next_++];
  a.moveTo = current_;
  deadline_ = now + timing_.perCandidate;
  return a;
}

FailoverAction FailoverWalk::HandshakeComplete(const std::string& endpoint,
                                               FailoverClock::time_point) {
  FailoverAction a;
  if (!walking_) {
    current_ = endpoint;  // a routine renewal, or the peer came back unasked
    if (down_) {
      down_ = false;
      a.tunnelUp = true;
    }
    return a;
  }
  // The walk has moved on: a late answer from an endpoint the peer no longer
  // points at does not make the one it points at work.
  if (endpoint != current_) return a;
  walking_ = false;
  deadline_.reset();
  a.movedFrom = origin_;
  a.movedTo = endpoint;
  if (down_) {
    down_ = false;
    a.tunnelUp = true;
  }
  return a;
}

FailoverAction FailoverWalk::Timer(FailoverClock::time_point now) {
  if (!walking_ || !deadline_ || now < *deadline_) return {};
  return tryNext(now);
}

Failover::Failover(Act act) : act_(std::move(act)) {}

Failover::~Failover() { Close(); }

void Failover::Start(FailoverWalk walk) {
  std::lock_guard lk(mu_);
  if (started_ || closed_) return;
  started_ = true;
  walk_.emplace(std::move(walk));
  events_.clear();
  thread_ = std::thread([this] { run(); });
}

void Failover::PathDead() { push(Event{true, {}}); }

void Failover::HandshakeComplete(std::string endpoint) { push(Event{false, std::move(endpoint)}); }

void Failover::push(Event e) {
  {
    std::lock_guard lk(mu_);
    if (!started_ || closed_) return;
    // Bounded: the device may report faster than a busy walk reads.
    if (events_.size() >= 256) events_.pop_front();
    events_.push_back(std::move(e));
  }
  cv_.notify_one();
}

void Failover::Close() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void Failover::run() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    const auto deadline = walk_->Deadline();
    if (events_.empty()) {
      if (deadline) {
        cv_.wait_until(lk, *deadline, [&] { return closed_ || !events_.empty(); });
      } else {
        cv_.wait(lk, [&] { return closed_ || !events_.empty(); });
      }
    }
    if (closed_) break;
    const auto now = FailoverClock::now();
    FailoverAction a;
    if (!events_.empty()) {
      Event e = std::move(events_.front());
      events_.pop_front();
      a = e.dead ? walk_->PathDead(now) : walk_->HandshakeComplete(e.endpoint, now);
    } else if (deadline && now >= *deadline) {
      a = walk_->Timer(now);
    }
    if (!a.any()) continue;
    lk.unlock();
    act_(a);
    lk.lock();
  }
}

}  // namespace dovrelinth::warp
