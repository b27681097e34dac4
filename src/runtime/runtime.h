#pragma once
// The process's one runtime: an I/O pool (one io_context run by a few
// threads) for everything asynchronous, and a pool for blocking work (curl,
// files, the registry, the Controller's long calls). It is made once, in the
// entry, and handed to the modules, so that none of them needs a thread or
// an io_context of its own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace dovrelinth::runtime {

// Threads of the I/O pool on this machine: one per two hardware threads,
// at least 1 and at most 4. The pool's work is light (one thread carries
// more than a WARP link delivers); what costs is the hand-off between its
// threads: with two or more, most events wake a second thread before they
// are handled, on the path of every new connection. The other hardware
// threads are left to the browsers whose traffic this carries.
int DefaultIoThreads();

// A job for the blocking pool: any callable, move-only ones too (an
// asynchronous operation's handler can travel inside it).
class Job {
 public:
  Job() = default;
  template <typename F>
  Job(F fn) : impl_(std::make_unique<Impl<F>>(std::move(fn))) {}  // NOLINT: implicit by design
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;
  void operator()() { impl_->Run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Run() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// Threads made on demand for work that blocks. A job runs on an idle thread,
// or on a new one while fewer than maxThreads exist (queued otherwise), so
// that a long call never holds up a short one; a thread idle for idleExit
// ends, so that an idle program keeps none.
class BlockingPool {
 public:
  struct Options {
    std::size_t maxThreads = 64;
    std::chrono::milliseconds idleExit{5000};
  };
  explicit BlockingPool(Options opts);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs fn on a pool thread. After Close, fn is dropped (false).
  bool Post(Job fn);
  // True on one of this pool's threads.
  bool OnPoolThread() const;
  // Threads alive now (busy or idle).
  std::size_t Threads() const;
  // Refuses new work and waits up to bound for the running and queued work;
  // true when it all ended (the threads are then joined). Idempotent.
  bool Close(std::chrono::steady_clock::duration bound);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

class Runtime {
 public:
  struct Options {
    int ioThreads = 0;  // 0: DefaultIoThreads()
    BlockingPool::Options blocking;
  };
  Runtime();
  explicit Runtime(Options opts);
  // Stops both pools (see Stop).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& Io();
  BlockingPool& Blocking();
  int IoThreads() const;
  // True on one of the I/O pool's threads.
  bool OnIoThread() const;

  // Ends the I/O pool (handlers not yet run are dropped) and joins its
  // threads, then closes the blocking pool, waiting up to blockingBound for
  // its work. Modules close their tasks before this (TaskGroup::Close).
  // Idempotent; never from a thread of either pool. False when blocking work
  // outlived the bound (its threads are then left to end on their own).
  bool Stop(std::chrono::steady_clock::duration blockingBound = std::chrono::seconds(1));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrelinth::runtime
