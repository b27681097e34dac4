#pragma once
// The one application object. Every user operation is one of its methods;
// every operation that changes something answers with a fresh Snapshot and
// also pushes it to the page as "state:updated".
//
// Locking: mu_ is held only for short copies and assignments, never across
// the engine, the registry, a probe, logging or event emission. The store's
// lock is always taken inside mu_.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/deps.h"
#include "app/snapshot.h"
#include "browser/policy.h"
#include "config/store.h"
#include "logging/ring.h"
#include "platform/sysproxy.h"
#include "util/context.h"
#include "warp/engine.h"

namespace dovrelinth::app {

using EventSink = std::function<void(const std::string& name, const util::Json& payload)>;

// Texts the Controller uses in more than one place.
inline constexpr const char* kTrayTooltip = "Orvantix Dovrelinth · 1.1.1.1";
inline constexpr const char* kTrayTooltipActive = "Orvantix Dovrelinth · 1.1.1.1 đang bật";
inline constexpr const char* kTrayTooltipBackground = "Orvantix Dovrelinth · 1.1.1.1 (chạy nền)";

class Controller {
 public:
  struct Private {};
  Controller(Private, std::shared_ptr<config::Store> store, std::shared_ptr<warp::Engine> engine,
             std::shared_ptr<browser::PolicyManager> policy,
             std::shared_ptr<logging::RingLogger> log, Deps deps);
  // Stops the guard and waits for the Controller's own background tasks.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Setters (each under the lock).
  void SetSystemProxyBackend(std::shared_ptr<platform::SystemProxyBackend> backend);
  void SetReleaseMutex(std::function<void()> fn);
  void SetWebQuit(std::function<void()> fn);
  void SetWebOpen(std::function<void()> fn);
  void SetEventSink(EventSink sink);

  // Reads.
  Snapshot GetSnapshot();
  std::string InitialTheme();
  std::string GetLogsText();

  // Routing on and off.
  OpResult Enable();
  OpResult Disable();
  OpResult InstallWarp();
  OpResult ResetRecovery();

  // Settings and diagnostics.
  OpResult UpdateSettings(const SettingsInput& input);
  OpResult RunDiagnostics();

  // Browsers, pages and updates.
  util::Error OpenBrowser(const std::string& kind, bool isolated);
  util::Error OpenOrvantix();
  util::Error OpenUpdatePage();
  OpResult CheckForUpdate() { return checkForUpdate(false); }
  OpResult ApplyUpdate();

  // Host hooks and tray glue.
  void Startup(HostContext ctx);
  void StartupWebMode(HostContext ctx, const std::string& url);
  void Shutdown(HostContext ctx);
  util::Error HideToTray();
  void ShowFromTray();

  // Shared pieces for the hosts and tests.
  const std::shared_ptr<logging::RingLogger>& Log() const { return log_; }
  const std::shared_ptr<config::Store>& Store() const { return store_; }

  // What inspectWinINet finds.
  struct WinINetFinding {
    bool managed = false;
    bool allMode = false;
    std::string url;
  };

  // Internal operations, public for the hosts of this module and its tests.
  void emitEvent(const std::string& name, const util::Json& payload);
  void emitSnapshot();
  void setBusy(bool flag, const std::string& message);
  util::Error syncBrowserPolicies(int port);
  WinINetFinding inspectWinINet();
  void selfHealOnStartup(const HostContext& ctx);
  void verifyRouteSafety();
  void applyNativeWindowTheme(const std::string& theme);
  OpResult checkForUpdate(bool silent);

  // A copy of the state as the Controller holds it.
  config::State StateCopy();

 private:
  friend std::shared_ptr<Controller> NewControllerWithDeps(std::shared_ptr<config::Store>,
                                                           std::shared_ptr<warp::Engine>,
                                                           std::shared_ptr<browser::PolicyManager>,
                                                           std::shared_ptr<logging::RingLogger>,
                                                           Deps);
  void startSystemTray();
  void startCommon(const HostContext& ctx, const std::string& modeText);
  void guardLoop(util::Context stop);
  void onInstallProgress(const warp::InstallProgress& p);
  bool isElevated();
  // Runs fn on a background thread that the destructor joins.
  void spawn(std::function<void()> fn);
  // Persists a backup taken before the machine is changed, so a crash in
  // the middle of a synchronisation can still be undone.
  void persistBackups(const config::State& working);
  OpResult finish(util::Error err);
  // Marks routing off and saves. A backup whose restore failed is kept (the
  // values it holds would be lost otherwise); the next attempt tries again.
  // Returns the configured proxy port.
  int markInactive(bool wininetRestored, bool edgeRestored, bool chromeRestored);

  // Set at construction, never replaced.
  // The log is declared first so that it outlives the engine, which may
  // write to it while it shuts down.
  const std::shared_ptr<logging::RingLogger> log_;
  const std::shared_ptr<config::Store> store_;
  const std::shared_ptr<warp::Engine> engine_;
  const std::shared_ptr<browser::PolicyManager> policy_;
  const Deps deps_;

  std::mutex mu_;
  HostContext ctx_;
  bool desktopMode_ = false;
  EventSink eventSink_;
  std::shared_ptr<SystemTray> tray_;
  bool busy_ = false;
  std::string busyMsg_;
  config::State state_;
  std::shared_ptr<platform::SystemProxyBackend> sysProxy_;
  safety::RouteSnapshot baseline_;
  safety::GuardStatus lastGuard_;
  diagnostics::Report lastDiag_;
  updater::Status lastUpdate_;
  std::function<void()> releaseMutex_;
  std::function<void()> webQuit_;
  std::function<void()> webOpen_;
  // Counts switch-offs, so that an Enable that was overtaken by one does not
  // apply routing afterwards.
  std::uint64_t disableGen_ = 0;
  util::Context enableCtx_;

  // Only the start and shut-down paths touch it.
  std::optional<util::Context> stopGuard_;

  // Connect and Disconnect are never run concurrently on the engine.
  std::mutex engineMu_;

  // Ends with the Controller: cancels delays of background tasks.
  util::Context lifetime_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

// The platform services of this machine behind the Controller's seams
// (route guard, browser discovery, diagnostics, tray, process facts,
// updates). The desktop shell is the host's to add.
Deps SystemDeps();

// The production Controller over the given log and engine: the default
// state file, the system registry and system proxy, SystemDeps() and the
// host's desktop shell (may be null in web mode).
std::shared_ptr<Controller> NewControllerOver(std::shared_ptr<logging::RingLogger> log,
                                              std::shared_ptr<warp::Engine> engine,
                                              std::shared_ptr<DesktopShell> shell = nullptr);

// NewControllerOver with a fresh log of 200 entries and the embedded engine.
std::shared_ptr<Controller> NewController(std::shared_ptr<DesktopShell> shell = nullptr);

// Loads and prepares the state over the given dependencies.
std::shared_ptr<Controller> NewControllerWithDeps(std::shared_ptr<config::Store> store,
                                                  std::shared_ptr<warp::Engine> engine,
                                                  std::shared_ptr<browser::PolicyManager> policy,
                                                  std::shared_ptr<logging::RingLogger> log,
                                                  Deps deps = {});

}  // namespace dovrelinth::app
