#pragma once
// The end of the user's session (console closed, log off, shutdown) as a
// request to stop, beyond the interrupt and termination signals. Where the
// system ends the process as soon as it has been told, the notice is held
// until the program says its clean-up is done, so that the proxy settings
// are put back before the process goes.
#include <functional>
#include <memory>

namespace dovrelinth::platform {

class EndWatch {
 public:
  virtual ~EndWatch() = default;
  // Clean-up is done: a held notice goes on (the system may then end the
  // process). Idempotent; destroying the watch does the same.
  virtual void Finished() = 0;
};

// Starts watching. request runs at most once, on a thread of the system's
// choosing, when the session ends; it must return promptly. Where the
// signals already cover every such notice, nothing more is watched.
std::unique_ptr<EndWatch> WatchSessionEnd(std::function<void()> request);

}  // namespace dovrelinth::platform
