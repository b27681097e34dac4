#pragma once
// One running copy per user session: a lock held for the life of the
// process, and a way for a second start to ask the first to show itself.
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"

namespace dovrelinth::platform {

// The name the entry passes to AcquireSingleInstanceMutex.
inline constexpr const char* kSingleInstanceName = "Local\\Orvantix_1111_App_SingleInstance";

// The held lock. Release frees the name at once (the updater frees it before
// it starts the new executable); calling it again does nothing. Destroying
// the handle releases it too, and the system frees it if the process dies.
class SingleInstanceLock {
 public:
  virtual ~SingleInstanceLock() = default;
  virtual void Release() = 0;
};

struct InstanceAcquire {
  std::unique_ptr<SingleInstanceLock> Handle;  // set only when Acquired
  bool Acquired = false;
  util::Error Err;  // a failure other than "another copy holds the name"
};

// Takes the per-user lock called name. No error and not acquired means that
// another copy is running.
InstanceAcquire AcquireSingleInstanceMutex(const std::string& name);

// Asks the running copy (the holder of the name this process last tried to
// take) to show its window; returns without waiting.
void NotifyExistingInstance();

// What this process runs, in a task of its own, when a later start asks it
// to show itself. Replaces any earlier handler; an empty function clears it.
void SetShowRequestHandler(std::function<void()> on_show);

// Runs fn on a new thread that nobody waits for.
void RunInTask(std::function<void()> fn);

}  // namespace dovrelinth::platform
