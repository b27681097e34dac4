#pragma once
// The engine as the Controller sees it. Calls block; run them on the
// blocking pool, never on an I/O thread. A stop of the token ends a call
// promptly (Connect with the kind util::kCanceled).
#include <functional>
#include <stop_token>
#include <string>

#include "util/error.h"
#include "warp/types.h"

namespace dovrelinth::warp {

using ProgressFunc = std::function<void(const InstallProgress&)>;

class Engine {
 public:
  virtual ~Engine() = default;
  virtual util::Result<Status> Connect(std::stop_token stop, int proxyPort) = 0;
  virtual util::Result<InstallInfo> Detect(std::stop_token stop) = 0;
  virtual util::Error DisableTrayAutostart() = 0;
  virtual util::Error Disconnect(std::stop_token stop) = 0;
  virtual util::Result<Settings> EnsureProxyMode(std::stop_token stop, int proxyPort) = 0;
  virtual util::Result<Settings> GetSettings(std::stop_token stop) = 0;
  virtual util::Result<Status> GetStatus(std::stop_token stop) = 0;
  // progress may be empty.
  virtual util::Error Install(std::stop_token stop, ProgressFunc progress) = 0;
};

// Optional capability: an engine that serves the PAC script itself. The
// Controller hands every newly built script to it.
class PACScriptSetter {
 public:
  virtual ~PACScriptSetter() = default;
  virtual void SetPACScript(const std::string& script) = 0;
};

// Optional capability: an engine whose status changes by itself while
// connected (the tunnel lost and found again). The listener is called on the
// engine's own thread, with no lock of the engine held, after each change;
// once SetStatusListener returns, the previous listener is no longer running
// and is never called again.
class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;
  virtual void SetStatusListener(std::function<void()> listener) = 0;
};

}  // namespace dovrelinth::warp
