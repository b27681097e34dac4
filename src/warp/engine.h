#pragma once
// The engine as the Controller sees it. Calls block; run them on worker
// threads, never on an I/O thread.
#include <functional>
#include <string>

#include "util/context.h"
#include "util/error.h"
#include "warp/types.h"

namespace dovrelinth::warp {

using ProgressFunc = std::function<void(const InstallProgress&)>;

class Engine {
 public:
  virtual ~Engine() = default;
  virtual util::Result<Status> Connect(const util::Context& ctx, int proxyPort) = 0;
  virtual util::Result<InstallInfo> Detect(const util::Context& ctx) = 0;
  virtual util::Error DisableTrayAutostart() = 0;
  virtual util::Error Disconnect(const util::Context& ctx) = 0;
  virtual util::Result<Settings> EnsureProxyMode(const util::Context& ctx, int proxyPort) = 0;
  virtual util::Result<Settings> GetSettings(const util::Context& ctx) = 0;
  virtual util::Result<Status> GetStatus(const util::Context& ctx) = 0;
  // progress may be empty.
  virtual util::Error Install(const util::Context& ctx, ProgressFunc progress) = 0;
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
