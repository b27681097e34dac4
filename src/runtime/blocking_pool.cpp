#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace dovrelinth::runtime {

struct BlockingPool::State : std::enable_shared_from_this<BlockingPool::State> {
  Options opts;
  mutable std::mutex mu;
  std::condition_variable work;   // a job or the close for idle threads
  std::condition_variable ended;  // a thread or a job ended
  std::deque<Job> queue;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> finished;  // ended on their own, still to join
  std::size_t idle = 0;
  std::size_t busy = 0;
  bool closing = false;

  void JoinFinished(std::unique_lock<std::mutex>& lk) {
    std::vector<std::thread> done;
    done.swap(finished);
    lk.unlock();
    for (auto& t : done) t.join();
    lk.lock();
  }

  void Worker() {
    std::unique_lock lk(mu);
    for (;;) {
      if (queue.empty()) {
        if (closing) break;
        ++idle;
        const bool woke =
            work.wait_for(lk, opts.idleExit, [&] { return closing || !queue.empty(); });
        --idle;
        if (!woke) break;
        continue;
      }
      Job fn = std::move(queue.front());
      queue.pop_front();
      ++busy;
      lk.unlock();
      fn();
      fn = Job();  // its captures end here, not under the lock
      lk.lock();
      --busy;
      ended.notify_all();
    }
    // Hand our own thread object to the next caller to join.
    auto it = threads.find(std::this_thread::get_id());
    if (it != threads.end()) {
      finished.push_back(std::move(it->second));
      threads.erase(it);
    }
    ended.notify_all();
  }
};

BlockingPool::BlockingPool(Options opts) : st_(std::make_shared<State>()) {
  st_->opts = opts;
  if (st_->opts.maxThreads == 0) st_->opts.maxThreads = 1;
}

BlockingPool::~BlockingPool() { Close(std::chrono::hours(24 * 365)); }

bool BlockingPool::Post(Job fn) {
  std::unique_lock lk(st_->mu);
  if (st_->closing) return false;
  st_->JoinFinished(lk);
  st_->queue.push_back(std::move(fn));
  // Jobs already queued are waiting for the idle threads too.
  if (st_->idle >= st_->queue.size()) {
    st_->work.notify_one();
  } else if (st_->threads.size() < st_->opts.maxThreads) {
    std::thread t([st = st_] { st->Worker(); });
    st_->threads.emplace(t.get_id(), std::move(t));
  }
  return true;
}

bool BlockingPool::OnPoolThread() const {
  std::lock_guard lk(st_->mu);
  return st_->threads.count(std::this_thread::get_id()) > 0;
}

std::size_t BlockingPool::Threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads.size();
}

bool BlockingPool::Close(std::chrono::steady_clock::duration bound) {
  std::unique_lock lk(st_->mu);
  st_->closing = true;
  st_->work.notify_all();
  const bool allEnded = st_->ended.wait_for(lk, bound, [&] { return st_->threads.empty(); });
  st_->JoinFinished(lk);
  if (!allEnded) {
    // Work that outlived the bound keeps the state alive and ends on its
    // own; its threads can no longer be joined by anyone.
    for (auto& [id, t] : st_->threads) t.detach();
    st_->threads.clear();
  }
  return allEnded;
}

}  // namespace dovrelinth::runtime
