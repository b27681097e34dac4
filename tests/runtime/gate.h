#pragma once
// Blocking work in the runtime tests waits at a gate until the test opens it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dovrelinth::runtime::testing {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  void Wait() {
    entered = true;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Until some work is waiting at the gate.
  void AwaitEntered() {
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace dovrelinth::runtime::testing
