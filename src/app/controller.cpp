#include "app/controller.h"

#include "browser/pac.h"
#include "runtime/deadline.h"
#include "runtime/runtime.h"
#include "runtime/tasks.h"
#include "util/asio.h"
#include "util/build_info.h"

namespace dovrelinth::app {

namespace {

// The snapshot waits at most this long for the engine.
constexpr auto kSnapshotEngineDeadline = std::chrono::seconds(5);
constexpr auto kSnapshotPortProbe = std::chrono::milliseconds(250);

constexpr const char* kServerAllPAC = "1.1.1.1 (Auto-Failover)";
constexpr const char* kServerPACRules = "PAC Rules";

browser::BrowserPolicyState BrowserRow(const browser::BrowserKind& kind,
                                       const std::pair<std::string, bool>& found,
                                       const browser::PolicyInspection& inspected) {
  browser::BrowserPolicyState row;
  row.Kind = kind;
  row.Installed = found.second;
  row.ExePath = found.first;
  row.Active = inspected.Active;
  row.Scope = inspected.FoundScope;
  row.Mode = inspected.Mode;
  row.Server = inspected.Server;
  return row;
}

}  // namespace

Controller::Controller(Private, std::shared_ptr<config::Store> store,
                       std::shared_ptr<warp::Engine> engine,
                       std::shared_ptr<browser::PolicyManager> policy,
                       std::shared_ptr<logging::RingLogger> log, Deps deps)
    : ownRt_(deps.runtime ? nullptr : std::make_unique<runtime::Runtime>()),
      rt_(deps.runtime ? deps.runtime : ownRt_.get()),
      log_(std::move(log)),
      store_(std::move(store)),
      engine_(std::move(engine)),
      policy_(std::move(policy)),
      deps_(std::move(deps)) {
  // The tunnel can go down and come back while routing is on: the page
  // learns it from a fresh snapshot. The engine tells it from the tunnel's
  // I/O thread, and a snapshot reads files and asks the engine, so it is
  // taken on the blocking pool instead.
  if (auto* notifier = dynamic_cast<warp::StatusNotifier*>(engine_.get()))
    notifier->SetStatusListener([this] {
      if (statusSnapshotQueued_.exchange(true)) return;
      spawn([this] {
        statusSnapshotQueued_ = false;
        emitSnapshot();
      });
    });
}

Controller::~Controller() {
  // The engine may outlive us; it waits for a call in flight.
  if (auto* notifier = dynamic_cast<warp::StatusNotifier*>(engine_.get()))
    notifier->SetStatusListener(nullptr);
  ops_.request_stop();
  if (guard_) (void)guard_->Close(kGuardCloseBound);
  std::shared_ptr<SystemTray> tray;
  {
    std::lock_guard lock(mu_);
    tray = std::move(tray_);
  }
  if (tray) tray->Close();
  {
    // Every task has been told to stop (ops_); each ends promptly.
    std::unique_lock lock(tasksMu_);
    tasksCv_.wait(lock, [&] { return tasksRunning_ == 0; });
  }
  // The log outlives us when others hold it; its listener must not call back.
  log_->SetListener(nullptr);
}

std::shared_ptr<Controller> NewControllerWithDeps(std::shared_ptr<config::Store> store,
                                                  std::shared_ptr<warp::Engine> engine,
                                                  std::shared_ptr<browser::PolicyManager> policy,
                                                  std::shared_ptr<logging::RingLogger> log,
                                                  Deps deps) {
  // 1-2. Load and normalise; a broken file falls back to the defaults.
  auto [state, err] = store->Load();
  if (err) {
    log->Warn("config", "Không đọc được state.json cũ, dùng cấu hình mặc định: {}", err);
    state = config::State{};
  }
  state = config::NormalizeState(std::move(state));

  // 3. A machine with Chrome but no Edge gets Chrome instead of Edge.
  if (deps.browsers && state.EnableEdge && !state.EnableChrome) {
    const bool edge = deps.browsers->FindBrowserExe(browser::kEdge).second;
    const bool chrome = deps.browsers->FindBrowserExe(browser::kChrome).second;
    if (!edge && chrome) {
      state.EnableChrome = true;
      state.EnableEdge = false;
    }
  }

  // 4. The Controller itself.
  const std::string manifestURL =
      deps.updates ? deps.updates->EffectiveManifestURL() : std::string(kDefaultManifestURL);
  auto c = std::make_shared<Controller>(Controller::Private{}, std::move(store), std::move(engine),
                                        std::move(policy), std::move(log), std::move(deps));
  c->state_ = std::move(state);
  c->lastUpdate_.CurrentVersion = kVersion;
  c->lastUpdate_.ManifestURL = manifestURL;
  return c;
}

void Controller::SetSystemProxyBackend(std::shared_ptr<platform::SystemProxyBackend> backend) {
  std::lock_guard lock(mu_);
  sysProxy_ = std::move(backend);
}

void Controller::SetReleaseMutex(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  releaseMutex_ = std::move(fn);
}

void Controller::SetWebQuit(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  webQuit_ = std::move(fn);
}

void Controller::SetWebOpen(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  webOpen_ = std::move(fn);
}

void Controller::SetEventSink(EventSink sink) {
  std::lock_guard lock(mu_);
  eventSink_ = std::move(sink);
}

void Controller::emitEvent(const std::string& name, const util::Json& payload) {
  EventSink sink;
  HostContext ctx;
  bool desktop = false;
  {
    std::lock_guard lock(mu_);
    sink = eventSink_;
    ctx = ctx_;
    desktop = desktopMode_;
  }
  // Nothing is queued: an event without a host is lost.
  if (desktop && ctx && deps_.shell) deps_.shell->EmitEvent(ctx, name, payload);
  if (sink) sink(name, payload);
}

Snapshot Controller::emitSnapshot() {
  // Taken and sent in one step: snapshots come from several threads (an
  // operation, the engine, the guard), and one taken before a change must
  // not reach the page after one taken since, which would show a state
  // that is over, such as a step of a switch-on that has finished.
  std::lock_guard lock(snapshotMu_);
  Snapshot snap = GetSnapshot();
  emitEvent(kEventStateUpdated, ToJSON(snap));
  return snap;
}

void Controller::setBusy(bool flag, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    busy_ = flag;
    busyMsg_ = message;
  }
  emitSnapshot();
}

void Controller::enterBusy(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    ++busyHolders_;
    busy_ = true;
    busyMsg_ = message;
  }
  emitSnapshot();
}

void Controller::leaveBusy() {
  {
    std::lock_guard lock(mu_);
    if (busyHolders_ > 0) --busyHolders_;
    if (busyHolders_ == 0) {
      busy_ = false;
      busyMsg_.clear();
    }
  }
  emitSnapshot();
}

void Controller::beginSwitchOff() {
  ++switchOffs_;
  std::shared_ptr<runtime::Deadline> running;
  {
    std::lock_guard lock(stopMu_);
    running = enableStop_;
  }
  if (running) running->Stop();
}

void Controller::awaitMachineChange() {
  // A change checked against the old count may still be under way.
  std::lock_guard gate(machineMu_);
}

bool Controller::overtaken(std::uint64_t gen) { return gen != switchOffs_ || shuttingDown_; }

bool Controller::changeMachine(std::uint64_t gen, const std::function<void()>& change) {
  std::lock_guard gate(machineMu_);
  if (overtaken(gen)) return false;
  change();
  return true;
}

bool Controller::isElevated() { return deps_.process && deps_.process->IsElevated(); }

config::State Controller::StateCopy() {
  std::lock_guard lock(mu_);
  return state_;
}

Snapshot Controller::GetSnapshot() {
  Snapshot snap;
  {
    std::lock_guard lock(mu_);
    snap.Settings = state_;
    snap.Busy = busy_;
    snap.BusyMessage = busyMsg_;
    snap.Guard = lastGuard_;
    snap.Diagnostics = lastDiag_;
    snap.Update = lastUpdate_;
  }

  // Engine records; errors leave the zero records.
  if (engine_) {
    runtime::Deadline limit(rt_->Io(), std::stop_token{}, kSnapshotEngineDeadline);
    if (auto info = engine_->Detect(limit.Token()); info) snap.WarpInstall = *info;
    if (snap.WarpInstall.Installed)
      if (auto st = engine_->GetStatus(limit.Token()); st) snap.WarpStatus = *st;
  }

  // Browser rows from discovery and the policy values.
  auto find = [&](const char* kind) {
    return deps_.browsers ? deps_.browsers->FindBrowserExe(kind) : std::pair<std::string, bool>{};
  };
  browser::PolicyInspection edgeInspect, chromeInspect;
  if (policy_) {
    edgeInspect = policy_->InspectEdge();
    chromeInspect = policy_->InspectChrome();
  }
  snap.Edge = BrowserRow(browser::kEdge, find(browser::kEdge), edgeInspect);
  snap.Chrome = BrowserRow(browser::kChrome, find(browser::kChrome), chromeInspect);

  // A system-wide PAC of ours routes every enabled browser.
  const WinINetFinding wininet = inspectWinINet();
  if (wininet.managed) {
    auto overwrite = [&](browser::BrowserPolicyState& row) {
      row.Active = true;
      row.Scope = "WinINet";
      row.Mode = wininet.allMode ? "all_pac" : "pac_script";
      row.Server = wininet.allMode ? kServerAllPAC : kServerPACRules;
    };
    if (snap.Settings.EnableEdge) overwrite(snap.Edge);
    if (snap.Settings.EnableChrome) overwrite(snap.Chrome);
  }

  const int port =
      snap.Settings.AppliedPort != 0 ? snap.Settings.AppliedPort : snap.Settings.ProxyPort;
  snap.Diagnostics.PortOpen = deps_.diag && deps_.diag->IsLocalPortOpen(port, kSnapshotPortProbe);

  snap.Active = (wininet.managed || snap.Edge.Active || snap.Chrome.Active) &&
                (snap.WarpStatus.Connected || snap.Diagnostics.PortOpen);
  snap.Elevated = isElevated();
  snap.Logs = log_->Entries();
  snap.Version = kVersion;
  snap.HomeURL = kHomeURL;
  return snap;
}

std::string Controller::InitialTheme() {
  std::lock_guard lock(mu_);
  return state_.Theme == "dark" ? "dark" : "light";
}

std::string Controller::GetLogsText() { return log_->FormatPlainText(); }

OpResult Controller::finish(util::Error err) { return OpResult{GetSnapshot(), std::move(err)}; }

void Controller::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasksRunning_;
  }
  // A pool that has closed drops the job unrun.
  if (!rt_->Blocking().Post([this, fn = std::move(fn)] {
        fn();
        taskDone();
      }))
    taskDone();
}

void Controller::taskDone() {
  // Notified under the lock: the destructor may go on the moment it sees 0.
  std::lock_guard lock(tasksMu_);
  --tasksRunning_;
  tasksCv_.notify_all();
}

std::shared_ptr<runtime::Deadline> Controller::opDeadline(
    std::chrono::steady_clock::duration timeout) {
  return std::make_shared<runtime::Deadline>(rt_->Io(), ops_.get_token(), timeout);
}

}  // namespace dovrelinth::app
