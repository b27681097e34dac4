/*
 * Adapts free functions from the safety, browser, diagnostics, platform and updater modules to the
 * abstract seams the Controller calls, then assembles a production Controller. Each System* class
 * holds no state except SystemLauncher, which keeps a launch setup fixed at construction.
 * SystemDeps creates one shared instance of each adapter. NewControllerOver adds the caller's
 * shell and runtime, a config store and a registry-backed policy manager, builds the Controller,
 * and only then gives it a system-proxy backend through a setter rather than through Deps.
 */
#include <cstdlib>
#include <cstdio>
// The production wiring: the real store, log, engine, registry, system proxy
// and platform services behind the Controller's seams.
#include "app/controller.h"
#include "platform/process.h"
#include "browser/launcher.h"
#include "diagnostics/probe.h"
#include "platform/desktop.h"
#include "platform/elevation.h"
#include "platform/exe.h"
#include "platform/registry.h"
#include "safety/rdp_guard.h"
#include "tracepage/page.h"
#include "updater/updater.h"

namespace dovrelinth::app {

namespace {

class SystemRoute : public RouteSource {
 public:
  util::Result<safety::RouteSnapshot> CaptureDefaultRoute() override {
    return safety::CaptureDefaultRoute();
  }
  safety::GuardStatus Evaluate(const safety::RouteSnapshot& baseline,
                               const safety::RouteSnapshot& current) override {
    return safety::Evaluate(baseline, current);
  }
  // Collapses the guard check's error and status pair into one Result: when Err is set it wins and
  // the status is dropped, so callers only see a status from a check that succeeded.
  util::Result<safety::GuardStatus> CheckAgainstBaseline(
      const safety::RouteSnapshot& baseline) override {
    safety::GuardCheck check = safety::CheckAgainstBaseline(baseline);
    if (check.Err) return check.Err;
    return check.Status;
  }
};

class SystemBrowsers : public BrowserFinder {
 public:
  // Flattens the module's BrowserExe into the (path, found) pair the BrowserFinder seam returns.
  std::pair<std::string, bool> FindBrowserExe(const browser::BrowserKind& kind) override {
    browser::BrowserExe exe = browser::FindBrowserExe(kind);
    return {exe.Path, exe.Found};
  }
};

class SystemDiagnostics : public Diagnostics {
 public:
  bool IsLocalPortOpen(int port, std::chrono::milliseconds timeout) override {
    return diagnostics::IsLocalPortOpen(port, timeout);
  }
  diagnostics::Report RunFullReport(const runtime::Deadline& limit, runtime::BlockingPool& pool,
                                    int port, bool withProxy) override {
    return diagnostics::RunFullReport(limit, pool, port, withProxy);
  }
};

class SystemTrays : public TrayFactory {
 public:
  // A platform error is passed through as it is; on success the held tray pointer is moved into a
  // shared_ptr of the SystemTray base, so the Controller can share ownership of it.
  util::Result<std::shared_ptr<SystemTray>> StartSystemTray(const std::string& tooltip,
                                                            TrayCallbacks callbacks) override {
    auto tray = platform::StartSystemTray(tooltip, std::move(callbacks));
    if (!tray) return tray.error();
    return std::shared_ptr<SystemTray>(std::move(*tray));
  }
};

class SystemProcess : public ProcessFacts {
 public:
  bool IsElevated() override { return platform::IsProcessElevated(); }
  std::string WindowsVersionString() override { return platform::WindowsVersionString(); }
  std::filesystem::path ExecutablePath() override { return platform::ExecutablePath(); }
  void NotifyGroupPolicyChanged(bool machine) override {
    platform::NotifyGroupPolicyChanged(machine);
  }
};

class SystemUpdates : public UpdateService {
 public:
  std::string EffectiveManifestURL() override { return updater::EffectiveManifestURL(); }
  std::pair<updater::Status, util::Error> Check(std::stop_token stop,
                                                const std::string& currentVersion,
                                                const std::string& manifestURL) override {
    // Plain-HTTP loopback manifests are for tests only.
    return updater::Check(stop, currentVersion, manifestURL, false);
  }
  void CleanupOldBinary(std::stop_token stop, const std::filesystem::path& exePath) override {
    updater::CleanupOldBinary(std::move(stop), exePath);
  }
  util::Result<std::filesystem::path> DownloadAndStage(std::stop_token stop,
                                                       const std::filesystem::path& exePath,
                                                       const updater::ProgressFunc& progress,
                                                       const updater::Manifest& release) override {
    // Passes the same fixed false flag as Check, so staging a download follows the same rule as
    // the check that found the release.
    return updater::DownloadAndStage(stop, exePath, false, progress, release);
  }
  util::Result<std::filesystem::path> SwapBinary(const std::filesystem::path& exePath,
                                                 const std::filesystem::path& staged) override {
    return updater::SwapBinary(exePath, staged);
  }
};

class SystemLauncher : public Launcher {
 public:
  // The setup is taken at construction and used unchanged for every browser launch.
  explicit SystemLauncher(browser::LaunchSetup setup) : setup_(std::move(setup)) {}

  util::Error LaunchBrowser(const browser::BrowserKind& kind, bool isolated,
                            const std::string& startURL,
                            const browser::RoutingSpec& spec) override {
    return browser::LaunchBrowser(setup_, kind, isolated, startURL, spec);
  }
  util::Error OpenHTTPSURL(const std::string& url) override { return platform::OpenHTTPSURL(url); }
  util::Error StartProcess(const std::string& exe, const std::vector<std::string>& args) override {
    return platform::StartDetached(exe, args);
  }
  // std::_Exit ends the process without running atexit handlers, static destructors or stdio
  // flushing, so all C streams are flushed first; without it, buffered log or console output would
  // be lost.
  void ExitProcess(int code) override {
    std::fflush(nullptr);
    std::_Exit(code);
  }

 private:
  const browser::LaunchSetup setup_;
};

}  // namespace

// Fills every seam except shell and runtime, which the caller sets. The launcher is given the
// default data directory and the trace page's public URL.
Deps SystemDeps() {
  Deps deps;
  deps.route = std::make_shared<SystemRoute>();
  deps.browsers = std::make_shared<SystemBrowsers>();
  deps.diag = std::make_shared<SystemDiagnostics>();
  deps.tray = std::make_shared<SystemTrays>();
  deps.process = std::make_shared<SystemProcess>();
  deps.updates = std::make_shared<SystemUpdates>();
  deps.launcher = std::make_shared<SystemLauncher>(
      browser::LaunchSetup{config::DefaultDataDir(), tracepage::kPublicURL});
  return deps;
}

// rt may be null; the NewController overload that takes only a shell passes nullptr. The registry
// backend and the system-proxy backend are both rooted at the default data directory.
std::shared_ptr<Controller> NewControllerOver(std::shared_ptr<logging::RingLogger> log,
                                              std::shared_ptr<warp::Engine> engine,
                                              std::shared_ptr<DesktopShell> shell,
                                              runtime::Runtime* rt) {
  std::shared_ptr<config::Store> store = config::NewStore();
  std::shared_ptr<platform::RegBackend> reg =
      platform::NewSystemRegBackend(config::DefaultDataDir());
  auto policy = std::make_shared<browser::PolicyManager>(reg);
  Deps deps = SystemDeps();
  deps.shell = std::move(shell);
  deps.runtime = rt;
  auto c = NewControllerWithDeps(std::move(store), std::move(engine), std::move(policy),
                                 std::move(log), std::move(deps));
  // Set after construction, so the backend is in place by the time the Controller is returned.
  c->SetSystemProxyBackend(platform::NewSystemProxyBackend(config::DefaultDataDir()));
  return c;
}

}  // namespace dovrelinth::app
