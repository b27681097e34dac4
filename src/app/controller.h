#pragma once
// The one application object. Every user operation is one of its methods;
// every operation that changes something answers with a fresh Snapshot and
// also pushes it to the page as "state:updated".
//
// Locking: mu_ is held only for short copies and assignments, never across
// the engine, the registry, a probe, logging or event emission. The store's
// lock is always taken inside mu_.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/deps.h"
#include "app/snapshot.h"
#include "browser/policy.h"
#include "config/store.h"
#include "logging/ring.h"
#include "platform/sysproxy.h"
#include "warp/engine.h"

namespace dovrelinth::runtime {
class Deadline;
class Runtime;
class TaskGroup;
}  // namespace dovrelinth::runtime

namespace dovrelinth::app {

using EventSink = std::function<void(const std::string& name, const util::Json& payload)>;

// Texts the Controller uses in more than one place.
inline constexpr const char* kTrayTooltip = "Orvantix Dovrelinth · 1.1.1.1";
inline constexpr const char* kTrayTooltipActive = "Orvantix Dovrelinth · 1.1.1.1 đang bật";
inline constexpr const char* kTrayTooltipBackground = "Orvantix Dovrelinth · 1.1.1.1 (chạy nền)";

// Kind of the error of a synchronisation that a switch-off stopped.
inline constexpr const char* kOvertakenKind = "overtaken";

class Controller {
 public:
  struct Private {};
  Controller(Private, std::shared_ptr<config::Store> store, std::shared_ptr<warp::Engine> engine,
             std::shared_ptr<browser::PolicyManager> policy,
             std::shared_ptr<logging::RingLogger> log, Deps deps);
  // Cancels and waits for the guard and the Controller's own background
  // tasks.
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
  // Takes a snapshot and sends it as "state:updated"; returns it.
  Snapshot emitSnapshot();
  void setBusy(bool flag, const std::string& message);
  // Synchronises for the switch-offs counted so far: a switch-off that
  // begins meanwhile stops it before its next change to the machine.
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
  // Long operations may overlap (a switch-off never waits for the switch-on
  // it overtakes): busy shows from the first one's start to the last one's
  // end.
  void enterBusy(const std::string& message);
  void leaveBusy();

  // The switch-offs (Disable, the guard's emergency stop, Shutdown) win over
  // a switch-on in flight. Each change a switch-on makes to the machine (a
  // state save with the backup that protects it, the system proxy, a
  // browser's policy values) runs through changeMachine, which makes it only
  // while no switch-off has begun since `gen`. beginSwitchOff counts the
  // switch-off and cancels the switch-on's context, taking none of the
  // Controller's locks (a state save holds mu_), so that the switch-off has
  // begun the moment it is called; awaitMachineChange then waits for the
  // one change that may be under way: from then on everything the switch-on
  // applied has its backup in state_ for the switch-off to put back, and
  // the switch-on applies nothing more.
  void beginSwitchOff();
  void awaitMachineChange();
  bool changeMachine(std::uint64_t gen, const std::function<void()>& change);
  bool overtaken(std::uint64_t gen);
  util::Error syncBrowserPolicies(int port, std::uint64_t gen);

  // Putting one value back. A value in place that is not recognisably ours
  // (the user or an administrator changed it since) stays as it is, and its
  // backup is dropped; Failed keeps the backup for the next attempt.
  enum class PutBack { Done, LeftAlone, Failed };
  struct PutBackResult {
    PutBack outcome = PutBack::Done;
    util::Error err;
  };
  static PutBackResult putBackResult(util::Error err);
  PutBackResult putBackWinINet(const std::shared_ptr<platform::SystemProxyBackend>& backend,
                               const std::optional<config::WinINetBackup>& backup);
  PutBackResult putBackEdge(const std::optional<config::RegistryBackup>& backup);
  PutBackResult putBackChrome(const std::optional<config::RegistryBackup>& backup);
  // One browser's policy values: since tells whether they changed after the
  // backup, clear puts them back.
  PutBackResult putBackPolicy(
      const std::optional<config::RegistryBackup>& backup,
      browser::SinceBackup (browser::PolicyManager::*since)(const config::RegistryBackup&),
      util::Error (browser::PolicyManager::*clear)(const std::optional<config::RegistryBackup>&));
  // One line for a value left alone; what: "WinINet", "Microsoft Edge" or
  // "Google Chrome".
  void logLeftAlone(const char* module, const char* what);
  // How long Shutdown and the destructor wait for the guard's check in
  // flight at most.
  static constexpr std::chrono::seconds kGuardCloseBound{10};
  void onInstallProgress(const warp::InstallProgress& p);
  bool isElevated();
  // Runs fn on the runtime's blocking pool; the destructor waits for it.
  void spawn(std::function<void()> fn);
  void taskDone();
  // The time limit of an operation, ended early by Shutdown.
  std::shared_ptr<runtime::Deadline> opDeadline(std::chrono::steady_clock::duration timeout);
  OpResult finish(util::Error err);
  // Marks routing off and saves. A backup whose restore failed is kept (the
  // values it holds would be lost otherwise); the next attempt tries again.
  // Returns the configured proxy port.
  int markInactive(bool wininetRestored, bool edgeRestored, bool chromeRestored);

  // Set at construction, never replaced.
  // A runtime of the Controller's own is declared first, so that it
  // outlives everything that runs on it.
  const std::unique_ptr<runtime::Runtime> ownRt_;
  runtime::Runtime* const rt_;
  // The log is declared before the engine so that it outlives it: the
  // engine may write to it while it shuts down.
  const std::shared_ptr<logging::RingLogger> log_;
  const std::shared_ptr<config::Store> store_;
  const std::shared_ptr<warp::Engine> engine_;
  const std::shared_ptr<browser::PolicyManager> policy_;
  const Deps deps_;

  std::mutex mu_;
  // Held while a snapshot is taken and sent (see emitSnapshot).
  std::mutex snapshotMu_;
  // A snapshot for the engine's news waits on the blocking pool; further
  // news until it starts is in it.
  std::atomic<bool> statusSnapshotQueued_{false};
  HostContext ctx_;
  bool desktopMode_ = false;
  EventSink eventSink_;
  std::shared_ptr<SystemTray> tray_;
  bool busy_ = false;
  std::string busyMsg_;
  int busyHolders_ = 0;  // long operations running
  config::State state_;
  std::shared_ptr<platform::SystemProxyBackend> sysProxy_;
  // The system proxy as it read back right after this run set the PAC URL.
  // A system that keeps no auto-configuration URL (Wine) reads back as plain
  // direct, which only this record tells apart from a value the user set.
  std::optional<config::WinINetBackup> wininetApplied_;
  safety::RouteSnapshot baseline_;
  safety::GuardStatus lastGuard_;
  diagnostics::Report lastDiag_;
  updater::Status lastUpdate_;
  std::function<void()> releaseMutex_;
  std::function<void()> webQuit_;
  std::function<void()> webOpen_;
  // Counts switch-offs, so that an Enable that was overtaken by one does not
  // apply routing afterwards. Counted before any lock is taken, so that a
  // switch-off has begun as soon as it is called.
  std::atomic<std::uint64_t> switchOffs_{0};
  // The running switch-on's time limit, which a switch-off ends. Under
  // stopMu_ alone (taken last, held for nothing else), so that a switch-off
  // reaches it without waiting for mu_.
  std::mutex stopMu_;
  std::shared_ptr<runtime::Deadline> enableStop_;
  std::atomic<bool> shuttingDown_{false};  // nothing is switched on after Shutdown
  bool updateRunning_ = false;             // an ApplyUpdate is under way

  // Held across one single change of a switch-on to the machine (never
  // across two, never across the engine), and taken empty by a switch-off
  // to wait for that change: see beginSwitchOff. Taken before mu_.
  std::mutex machineMu_;

  // The route guard's timer task. Only the start and shut-down paths (and
  // the destructor) touch it.
  std::unique_ptr<runtime::TaskGroup> guard_;

  // Connect and Disconnect are never run concurrently on the engine.
  std::mutex engineMu_;

  // Stops with Shutdown (or the Controller): every operation (switch-on,
  // diagnostics, update check and install, engine install) and the delays
  // of background tasks stop with it.
  std::stop_source ops_;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasksRunning_ = 0;
};

// The platform services of this machine behind the Controller's seams
// (route guard, browser discovery, diagnostics, tray, process facts,
// updates). The desktop shell is the host's to add.
Deps SystemDeps();

// The production Controller over the given log and engine: the default
// state file, the system registry and system proxy, SystemDeps() and the
// host's desktop shell (may be null in web mode).
// rt (null: the Controller's own) runs its background work.
std::shared_ptr<Controller> NewControllerOver(std::shared_ptr<logging::RingLogger> log,
                                              std::shared_ptr<warp::Engine> engine,
                                              std::shared_ptr<DesktopShell> shell = nullptr,
                                              runtime::Runtime* rt = nullptr);

// NewControllerOver with a fresh log of 200 entries and the embedded engine.
std::shared_ptr<Controller> NewController(std::shared_ptr<DesktopShell> shell = nullptr);

// Loads and prepares the state over the given dependencies.
std::shared_ptr<Controller> NewControllerWithDeps(std::shared_ptr<config::Store> store,
                                                  std::shared_ptr<warp::Engine> engine,
                                                  std::shared_ptr<browser::PolicyManager> policy,
                                                  std::shared_ptr<logging::RingLogger> log,
                                                  Deps deps = {});

}  // namespace dovrelinth::app
