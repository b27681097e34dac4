#pragma once
// Where util::Context arms its deadlines. The process's runtime installs a
// scheduler over its own timers, so that no thread waits for deadlines on
// util's behalf. Without one (a program or test that makes no runtime), a
// private thread of util's serves them, started at the first deadline.
#include <chrono>
#include <functional>
#include <memory>

namespace dovrelinth::util {

class DeadlineScheduler {
 public:
  virtual ~DeadlineScheduler() = default;
  // Calls fire once, at `at` or soon after, from any thread. fire may
  // outlive the scheduler's interest: it checks its own target.
  virtual void Schedule(std::chrono::steady_clock::time_point at, std::function<void()> fire) = 0;
};

// Installs s for the deadlines armed from now on (nullptr: back to the
// private thread). Returns the scheduler it replaces.
std::shared_ptr<DeadlineScheduler> InstallDeadlineScheduler(std::shared_ptr<DeadlineScheduler> s);

}  // namespace dovrelinth::util
