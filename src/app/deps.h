#pragma once
// The narrow seams through which the Controller reaches the machine. The
// production wiring adapts the platform, safety, diagnostics and updater
// modules to them; tests hand in fakes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "browser/types.h"
#include "diagnostics/types.h"
#include "platform/tray.h"
#include "safety/types.h"
#include "browser/pac.h"
#include "updater/types.h"
#include "updater/updater.h"
#include "util/error.h"
#include "util/json.h"

namespace dovrelinth::runtime {
class BlockingPool;
class Deadline;
class Runtime;
}  // namespace dovrelinth::runtime

namespace dovrelinth::app {

// The desktop shell's opaque handle for its window; the Controller only
// stores it, tests it for emptiness and hands it back.
using HostContext = std::shared_ptr<void>;

// Default-route observation (the route guard).
class RouteSource {
 public:
  virtual ~RouteSource() = default;
  virtual util::Result<safety::RouteSnapshot> CaptureDefaultRoute() = 0;
  // The verdict of current against baseline, CheckedAt left empty.
  virtual safety::GuardStatus Evaluate(const safety::RouteSnapshot& baseline,
                                       const safety::RouteSnapshot& current) = 0;
  // Captures now and evaluates; an error means the check itself failed.
  virtual util::Result<safety::GuardStatus> CheckAgainstBaseline(
      const safety::RouteSnapshot& baseline) = 0;
};

// Where the browsers' executables are.
class BrowserFinder {
 public:
  virtual ~BrowserFinder() = default;
  // The full path and whether it was found.
  virtual std::pair<std::string, bool> FindBrowserExe(const browser::BrowserKind& kind) = 0;
};

// The port check and the trace probes.
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual bool IsLocalPortOpen(int port, std::chrono::milliseconds timeout) = 0;
  // Ends by limit (whose time-out the report's errors tell from a stop);
  // the probes that run side by side use pool.
  virtual diagnostics::Report RunFullReport(const runtime::Deadline& limit,
                                            runtime::BlockingPool& pool, int port,
                                            bool withProxy) = 0;
};

// The notification-area icon (callbacks and icon as the platform defines them).
using TrayCallbacks = platform::TrayCallbacks;
using SystemTray = platform::SystemTray;

class TrayFactory {
 public:
  virtual ~TrayFactory() = default;
  virtual util::Result<std::shared_ptr<SystemTray>> StartSystemTray(const std::string& tooltip,
                                                                    TrayCallbacks callbacks) = 0;
};

// The desktop window host. Every call carries the host's context handle.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  virtual void EmitEvent(const HostContext& ctx, const std::string& name,
                         const util::Json& payload) = 0;
  virtual void Hide(const HostContext& ctx) = 0;
  virtual void Show(const HostContext& ctx) = 0;
  virtual void Unminimise(const HostContext& ctx) = 0;
  virtual void SetDarkTheme(const HostContext& ctx) = 0;
  virtual void SetLightTheme(const HostContext& ctx) = 0;
  virtual void SetBackgroundColour(const HostContext& ctx, int r, int g, int b, int a) = 0;
  virtual void Quit(const HostContext& ctx) = 0;
};

// Facts about this process and the system it runs on.
class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;
  virtual bool IsElevated() = 0;
  virtual std::string WindowsVersionString() = 0;
  // Empty when it cannot be determined.
  virtual std::filesystem::path ExecutablePath() = 0;
  // Asks the system to re-read policies; returns at once.
  virtual void NotifyGroupPolicyChanged(bool machine) = 0;
};

// The update check and the clean-up of files left by an update.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual std::string EffectiveManifestURL() = 0;
  virtual std::pair<updater::Status, util::Error> Check(std::stop_token stop,
                                                        const std::string& currentVersion,
                                                        const std::string& manifestURL) = 0;
  // Removes what an update left next to exePath. Blocks while it retries;
  // a stop ends it.
  virtual void CleanupOldBinary(std::stop_token stop, const std::filesystem::path& exePath) = 0;
  // Downloads and verifies the release next to exePath; gives the staged file.
  virtual util::Result<std::filesystem::path> DownloadAndStage(
      std::stop_token /*stop*/, const std::filesystem::path& /*exePath*/,
      const updater::ProgressFunc& /*progress*/, const updater::Manifest& /*release*/) {
    return util::Error::New("không hỗ trợ cập nhật");
  }
  // Moves the staged file into place; gives where the old one went.
  virtual util::Result<std::filesystem::path> SwapBinary(const std::filesystem::path& /*exePath*/,
                                                         const std::filesystem::path& /*staged*/) {
    return util::Error::New("không hỗ trợ cập nhật");
  }
};

// Browsers, web pages and processes started on the user's behalf.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual util::Error LaunchBrowser(const browser::BrowserKind& kind, bool isolated,
                                    const std::string& startURL,
                                    const browser::RoutingSpec& spec) = 0;
  virtual util::Error OpenHTTPSURL(const std::string& url) = 0;
  // Starts a program without waiting for it.
  virtual util::Error StartProcess(const std::string& exe,
                                   const std::vector<std::string>& args) = 0;
  // Ends this process at once.
  virtual void ExitProcess(int code) = 0;
};

// Periods the Controller waits; tests shorten them.
struct Timing {
  std::chrono::milliseconds guardPeriod{10000};
  std::chrono::milliseconds updateCheckDelay{2000};
  std::chrono::milliseconds disableSettle{250};
  std::chrono::milliseconds enableDeadline{6 * 60 * 1000};
  std::chrono::milliseconds disableDeadline{10000};
};

// Everything the Controller needs besides its four core dependencies. A
// missing member disables what depends on it (no route source: no baseline;
// no tray factory: no icon; no shell: web mode only).
struct Deps {
  // Where the Controller's background work and timers run; it outlives the
  // Controller. Null: a runtime of the Controller's own (tests, tools).
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<RouteSource> route;
  std::shared_ptr<BrowserFinder> browsers;
  std::shared_ptr<Diagnostics> diag;
  std::shared_ptr<TrayFactory> tray;
  std::shared_ptr<DesktopShell> shell;
  std::shared_ptr<ProcessFacts> process;
  std::shared_ptr<UpdateService> updates;
  std::shared_ptr<Launcher> launcher;
  Timing timing;
};

}  // namespace dovrelinth::app
