/*
 * Implements the cancellation scopes declared in context.h: every Context shares an Impl holding
 * the done flag, the first error, an optional deadline and the registered callbacks. Finish is the
 * one path that ends a scope: it records the error, wakes waiters, stops the token handed out by
 * Token() and then runs the callbacks outside every lock. WithCancel registers each child on its
 * parent through OnDone, so ending a parent finishes the child with the parent's error. Deadlines
 * are armed on an installed DeadlineScheduler or, without one, on a process-wide timer thread, and
 * both hold the scope only weakly.
 */
#include "util/context.h"

#include "util/context_timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace dovrelinth::util {

// Shared by the handle and the owner's list; whichever of Reset and Finish takes fn first under mu
// decides whether it runs.
struct Context::Registration::State {
  std::mutex mu;
  std::function<void()> fn;  // cleared when unregistered or run
  std::weak_ptr<Context::Impl> owner;
};

struct Context::Impl : std::enable_shared_from_this<Context::Impl> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool never = false;  // the background scope
  Error err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::shared_ptr<Registration::State>> callbacks;
  Registration parentReg;                   // keeps the link to the parent alive
  std::stop_source stop{std::nostopstate};  // made by the first Token()
  // The stop_callback made by FromToken, kept here so it is destroyed together with the scope.
  std::unique_ptr<std::stop_callback<std::function<void()>>> fromToken;

  // Only the first call records its error, and the background scope ignores every call; swapping
  // the list out lets callbacks register or reset without deadlocking on mu.
  void Finish(Error why) {
    std::vector<std::shared_ptr<Registration::State>> cbs;
    {
      std::lock_guard lk(mu);
      if (done || never) return;
      done = true;
      err = std::move(why);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    // Copied under the lock because Token() may be creating the source at the same moment.
    std::stop_source src{std::nostopstate};
    {
      std::lock_guard lk(mu);
      src = stop;
    }
    // Outside the lock: a stop callback may look at this scope.
    if (src.stop_possible()) src.request_stop();
    // Each fn is moved out and cleared under its own lock, so it runs at most once, and a
    // concurrent Reset finds nothing left to run.
    for (auto& cb : cbs) {
      std::function<void()> fn;
      {
        std::lock_guard lk(cb->mu);
        fn = std::move(cb->fn);
        cb->fn = nullptr;
      }
      if (fn) fn();
    }
  }
};

namespace {

Error DeadlineError() { return DeadlineExceededError(); }

// Fires the deadlines when no scheduler is installed: one thread for the
// whole process, started at the first deadline it is given.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never deleted, so the detached thread's this stays valid until the process exits.
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  // The multimap keeps equal deadlines side by side; the notify wakes Run so that a deadline
  // earlier than the one it sleeps for is seen.
  void Add(Context::Clock::time_point at, std::weak_ptr<Context::Impl> impl) {
    {
      std::lock_guard lk(mu_);
      q_.emplace(at, std::move(impl));
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = q_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      // A scope that died before its deadline is dropped; the lock is released around Finish so
      // that callbacks may call Add.
      auto impl = first->second.lock();
      q_.erase(first);
      if (!impl) continue;
      lk.unlock();
      impl->Finish(DeadlineError());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::Impl>> q_;
  bool started_ = false;
};

std::mutex& SchedulerMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<DeadlineScheduler>& Scheduler() {
  static std::shared_ptr<DeadlineScheduler> s;
  return s;
}

// The scheduler is copied under its mutex and used outside it, so Schedule never runs with
// SchedulerMu held.
void ArmDeadline(Context::Clock::time_point at, const std::shared_ptr<Context::Impl>& impl) {
  std::shared_ptr<DeadlineScheduler> s;
  {
    std::lock_guard lk(SchedulerMu());
    s = Scheduler();
  }
  if (!s) {
    DeadlineTimer::Get().Add(at, impl);
    return;
  }
  s->Schedule(at, [weak = std::weak_ptr<Context::Impl>(impl)] {
    if (auto i = weak.lock()) i->Finish(DeadlineError());
  });
}

bool Passed(const std::optional<Context::Clock::time_point>& deadline) {
  return deadline && Context::Clock::now() >= *deadline;
}

}  // namespace

// Scopes armed earlier stay with the scheduler that armed them.
std::shared_ptr<DeadlineScheduler> InstallDeadlineScheduler(std::shared_ptr<DeadlineScheduler> s) {
  std::lock_guard lk(SchedulerMu());
  std::swap(Scheduler(), s);
  return s;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    st_ = std::move(o.st_);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    st_->fn = nullptr;
  }
  if (auto owner = st_->owner.lock()) {
    std::lock_guard lk(owner->mu);
    auto& v = owner->callbacks;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (*it == st_) {
        v.erase(it);
        break;
      }
    }
  }
  st_.reset();
}

// A single shared Impl with never set: Finish ignores it, OnDone drops the callback and Token
// returns an empty token.
Context Context::Background() {
  static std::shared_ptr<Impl> bg = [] {
    auto i = std::make_shared<Impl>();
    i->never = true;
    return i;
  }();
  return Context(bg);
}

// The parent's deadline is copied so that Done and Err see it without consulting the parent; the
// parent's own Finish reaches the child through parentReg, carrying the parent's error.
Context Context::WithCancel(const Context& parent) {
  auto impl = std::make_shared<Impl>();
  {
    std::lock_guard lk(parent.impl_->mu);
    impl->deadline = parent.impl_->deadline;
  }
  std::weak_ptr<Impl> weak = impl;
  impl->parentReg = parent.OnDone([weak, parent_impl = std::weak_ptr<Impl>(parent.impl_)] {
    auto self = weak.lock();
    auto p = parent_impl.lock();
    if (!self) return;
    Error why = CanceledError();
    if (p) {
      std::lock_guard lk(p->mu);
      why = p->err;
    }
    self->Finish(why);
  });
  return Context(impl);
}

// Only a deadline earlier than the inherited one is set and armed. Example: with a parent deadline
// of now+5s, a request for now+10s changes nothing, while now+2s is set and armed; one already
// past finishes the child at once.
Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  bool add = false;
  {
    std::lock_guard lk(c.impl_->mu);
    if (!c.impl_->deadline || deadline < *c.impl_->deadline) {
      c.impl_->deadline = deadline;
      add = true;
    }
  }
  if (add) {
    if (Clock::now() >= deadline)
      c.impl_->Finish(DeadlineError());
    else
      ArmDeadline(deadline, c.impl_);
  }
  return c;
}

void Context::Cancel() const { impl_->Finish(CanceledError()); }

// A deadline counts from the moment it passes, even before its timer has
// run the callbacks (a stopped runtime never will).
bool Context::Done() const {
  std::lock_guard lk(impl_->mu);
  return impl_->done || Passed(impl_->deadline);
}

// A passed deadline that no timer has finished yet reads as exceeded; once the scope is finished
// the stored error wins.
Error Context::Err() const {
  std::lock_guard lk(impl_->mu);
  if (!impl_->done && Passed(impl_->deadline)) return DeadlineError();
  return impl_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(impl_->mu);
  return impl_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto now = Clock::now();
  return *d > now ? *d - now : Clock::duration::zero();
}

// Waits until the earlier of the timeout and the deadline, so a deadline whose timer has not run
// still ends the wait.
bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lk(impl_->mu);
  auto until = Clock::now() + timeout;
  if (impl_->deadline && *impl_->deadline < until) until = *impl_->deadline;
  impl_->cv.wait_until(lk, until, [&] { return impl_->done; });
  return impl_->done || Passed(impl_->deadline);
}

// Without a deadline it waits for Finish's notify, so on the background scope it never returns.
void Context::Wait() const {
  std::unique_lock lk(impl_->mu);
  if (impl_->deadline)
    impl_->cv.wait_until(lk, *impl_->deadline, [&] { return impl_->done; });
  else
    impl_->cv.wait(lk, [&] { return impl_->done; });
}

// Either fn joins the list that Finish will swap out, or the scope has already ended and fn runs
// here, after the lock is released, with an empty handle returned.
Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::unique_lock lk(impl_->mu);
    if (!impl_->done) {
      if (impl_->never) return reg;  // never fires
      reg.st_ = std::make_shared<Registration::State>();
      reg.st_->fn = std::move(fn);
      reg.st_->owner = impl_;
      impl_->callbacks.push_back(reg.st_);
      return reg;
    }
  }
  fn();
  return reg;
}

// The source is made once; when the scope has already ended it is stopped before being handed out.
// A passed deadline stops it only once Finish runs.
std::stop_token Context::Token() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->never) return {};
  if (!impl_->stop.stop_possible()) {
    impl_->stop = std::stop_source();
    if (impl_->done) impl_->stop.request_stop();
  }
  return impl_->stop.get_token();
}

// A stop_callback runs at once when the token has already stopped, so a stopped token gives a
// scope that is already canceled.
Context Context::FromToken(std::stop_token token) {
  if (!token.stop_possible()) return Background();
  Context c = WithCancel(Background());
  std::weak_ptr<Impl> weak = c.impl_;
  auto cb = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(token), std::function<void()>([weak] {
        if (auto i = weak.lock()) i->Finish(CanceledError());
      }));
  std::lock_guard lk(c.impl_->mu);
  c.impl_->fromToken = std::move(cb);
  return c;
}

}  // namespace dovrelinth::util
