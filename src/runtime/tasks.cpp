#include "runtime/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace dovrelinth::runtime {

namespace {

bool IsCancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct TaskGroup::State {
  // A cancellation signal may only be used on its task's strand: the
  // task's operations install and clear their handlers there.
  struct Entry {
    explicit Entry(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
  };

  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

  asio::any_io_executor ex;
  mutable std::mutex mu;
  std::condition_variable ended;
  std::list<std::shared_ptr<Entry>> tasks;
  bool closing = false;
};

TaskGroup::TaskGroup(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}

TaskGroup::~TaskGroup() { Cancel(); }

const asio::any_io_executor& TaskGroup::Executor() const { return st_->ex; }

bool TaskGroup::Spawn(asio::awaitable<void> task) {
  std::list<std::shared_ptr<State::Entry>>::iterator it;
  std::shared_ptr<State::Entry> entry;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closing) return false;
    entry = std::make_shared<State::Entry>(st_->ex);
    it = st_->tasks.insert(st_->tasks.end(), entry);
  }
  // Started on the strand, so that a Cancel (posted there later) finds the
  // task's cancellation handler installed.
  asio::post(entry->strand, [st = st_, it, entry, task = std::move(task)]() mutable {
    asio::co_spawn(
        entry->strand, std::move(task),
        asio::bind_cancellation_slot(entry->signal.slot(), [st, it](std::exception_ptr e) {
          {
            std::lock_guard lk(st->mu);
            st->tasks.erase(it);
          }
          st->ended.notify_all();
          if (e && !IsCancellation(e)) std::rethrow_exception(e);
        }));
  });
  return true;
}

void TaskGroup::Cancel() {
  std::lock_guard lk(st_->mu);
  st_->closing = true;
  for (const auto& entry : st_->tasks) {
    // Posted, never run inline: the lock is held here.
    asio::post(entry->strand, [entry] { entry->signal.emit(asio::cancellation_type::terminal); });
  }
}

CloseResult TaskGroup::Close(Duration bound) {
  Cancel();
  std::unique_lock lk(st_->mu);
  st_->ended.wait_for(lk, bound, [&] { return st_->tasks.empty(); });
  return CloseResult{st_->tasks.size()};
}

asio::awaitable<CloseResult> TaskGroup::AsyncClose(Duration bound) {
  Cancel();
  // Polled: a task's end is seen on its own strand, and a timer may not be
  // cancelled from another thread while it is being awaited. Closing is
  // rare and short.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The close runs to its bound even when its caller is being cancelled.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const std::size_t left = Running();
    const auto now = std::chrono::steady_clock::now();
    if (left == 0 || now >= deadline) {
      co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
      co_return CloseResult{left};
    }
    timer.expires_after(std::min<Duration>(deadline - now, std::chrono::milliseconds(5)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lk(st_->mu);
  return st_->tasks.size();
}

namespace detail {

namespace {

// Registered with an execution context on first use; the context's shutdown
// (its destruction) tells the blocking work still holding its life record.
class LifeService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LifeService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), life(std::make_shared<ContextLife>()) {}
  void shutdown() override { life->MarkGone(); }
  const std::shared_ptr<ContextLife> life;
};

}  // namespace

void ContextLife::MarkGone() {
  std::lock_guard lk(mu_);
  alive_ = false;
}

void KeepForever(std::shared_ptr<void> orphan) {
  static std::mutex mu;
  // Never destroyed: destroying what it holds would touch the gone context.
  static auto* parked = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lk(mu);
  parked->push_back(std::move(orphan));
}

std::shared_ptr<ContextLife> LifeOf(asio::execution_context& ctx) {
  return asio::use_service<LifeService>(ctx).life;
}

}  // namespace detail

}  // namespace dovrelinth::runtime
