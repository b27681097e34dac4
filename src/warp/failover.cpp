#include "warp/failover.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "runtime/runtime.h"
#include "runtime/tasks.h"
#include "util/asio.h"

namespace dovrelinth::warp {

namespace {
// How long Close waits for the task itself; an act in flight is waited for
// in any case (it must not run after Close).
constexpr std::chrono::seconds kCloseBound{5};
}  // namespace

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

struct Failover::Impl : std::enable_shared_from_this<Failover::Impl> {
  struct Event {
    bool dead = false;
    std::string endpoint;  // of a completed handshake
  };

  Impl(runtime::Runtime& r, Act a) : rt(r), act(std::move(a)), group(r.Io().get_executor()) {}

  void Push(Event e);
  asio::awaitable<void> Run();
  // Calls act unless the failover closed meanwhile.
  void RunAct(const FailoverAction& a);

  runtime::Runtime& rt;
  const Act act;
  runtime::TaskGroup group;

  std::mutex mu;
  std::deque<Event> events;
  std::optional<FailoverWalk> walk;  // owned by the task once started
  bool started = false;
  bool closed = false;
  // The task's executor and its wake-up timer, once it runs.
  std::optional<asio::any_io_executor> taskEx;
  asio::steady_timer* wake = nullptr;

  // Held while act runs, so that Close waits for a call in flight.
  std::mutex actMu;
};

void Failover::Impl::Push(Event e) {
  std::lock_guard lk(mu);
  if (!started || closed) return;
  // Bounded: the device may report faster than a busy walk reads.
  if (events.size() >= 256) events.pop_front();
  events.push_back(std::move(e));
  // Wakes the task on its own strand: either it has not looked at the
  // queue yet (and will see this event) or it waits and the cancel ends it.
  if (taskEx) {
    asio::post(*taskEx, [self = shared_from_this()] {
      if (self->wake) self->wake->cancel();
    });
  }
}

void Failover::Impl::RunAct(const FailoverAction& a) {
  std::lock_guard actLock(actMu);
  {
    std::lock_guard lk(mu);
    if (closed) return;
  }
  act(a);
}

asio::awaitable<void> Failover::Impl::Run() {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  {
    std::lock_guard lk(mu);
    taskEx = timer.get_executor();
    wake = &timer;
  }
  struct Unhook {
    Impl* impl;
    ~Unhook() {
      std::lock_guard lk(impl->mu);
      impl->wake = nullptr;
    }
  } unhook{this};

  for (;;) {
    std::optional<Event> ev;
    std::optional<FailoverClock::time_point> deadline;
    {
      std::lock_guard lk(mu);
      if (closed) co_return;
      deadline = walk->Deadline();
      if (!events.empty()) {
        ev = std::move(events.front());
        events.pop_front();
      }
    }
    if (!ev) {
      if (deadline)
        timer.expires_at(*deadline);
      else
        timer.expires_at(FailoverClock::time_point::max());
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // A cancellation of the task (Close) ends it; a wake-up goes round.
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none)
        co_return;
    }
    const auto now = FailoverClock::now();
    FailoverAction a;
    if (ev) {
      a = ev->dead ? walk->PathDead(now) : walk->HandshakeComplete(ev->endpoint, now);
    } else if (deadline && now >= *deadline) {
      a = walk->Timer(now);
    }
    if (!a.any()) continue;
    co_await runtime::Offload(rt.Blocking(), [this, &a] { RunAct(a); });
  }
}

Failover::Failover(runtime::Runtime& rt, Act act)
    : impl_(std::make_shared<Impl>(rt, std::move(act))) {}

Failover::~Failover() { Close(); }

void Failover::Start(FailoverWalk walk) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->started || impl_->closed) return;
    impl_->started = true;
    impl_->walk.emplace(std::move(walk));
    impl_->events.clear();
  }
  impl_->group.Spawn(impl_->Run());
}

void Failover::PathDead() { impl_->Push(Impl::Event{true, {}}); }

void Failover::HandshakeComplete(std::string endpoint) {
  impl_->Push(Impl::Event{false, std::move(endpoint)});
}

void Failover::Close() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  // The task ends at its next wait; an act in flight finishes first, and
  // none starts after this returns.
  (void)impl_->group.Close(kCloseBound);
  std::lock_guard actLock(impl_->actMu);
}

}  // namespace dovrelinth::warp
