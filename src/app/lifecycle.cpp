// The Controller's life around the user's operations: start hooks, the
// repair of leftovers of an earlier run, the route guard, the tray glue and
// the shut-down hook.
#include "app/controller.h"
#include "runtime/deadline.h"
#include "runtime/runtime.h"
#include "runtime/tasks.h"
#include "util/asio.h"
#include "util/build_info.h"
#include "util/time.h"

namespace dovrelinth::app {

namespace {

constexpr auto kRecoveryPortProbe = std::chrono::milliseconds(400);

// The route guard: a check every period, the first one period after start,
// each on the blocking pool (it reads the routing table). Ends with its
// group's cancellation, at its wait or after the check in flight.
asio::awaitable<void> GuardLoop(Controller& c, runtime::BlockingPool& pool,
                                std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await runtime::Offload(pool, [&c] { c.verifyRouteSafety(); });
  }
}

}  // namespace

void Controller::Startup(HostContext ctx) {
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    desktopMode_ = true;
  }
  applyNativeWindowTheme(InitialTheme());
  startSystemTray();
  startCommon(ctx, "desktop");
}

void Controller::StartupWebMode(HostContext ctx, const std::string& url) {
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    desktopMode_ = false;
  }
  startSystemTray();
  startCommon(ctx, "web (" + url + ")");
}

void Controller::startSystemTray() {
  if (!deps_.tray) return;
  TrayCallbacks cb;
  cb.OnShow = [this] { ShowFromTray(); };
  cb.OnToggle = [this] {
    bool active = false;
    {
      std::lock_guard lock(mu_);
      active = state_.Active;
    }
    // The snapshot event shows the outcome.
    if (active) {
      (void)Disable();
    } else {
      (void)Enable();
    }
  };
  cb.OnQuit = [this] {
    HostContext ctx;
    bool desktop = false;
    std::function<void()> webQuit;
    {
      std::lock_guard lock(mu_);
      ctx = ctx_;
      desktop = desktopMode_;
      webQuit = webQuit_;
    }
    if (desktop && ctx) {
      if (deps_.shell) deps_.shell->Quit(ctx);
    } else if (webQuit) {
      webQuit();
    }
  };
  cb.IsActive = [this] {
    std::lock_guard lock(mu_);
    return state_.Active;
  };
  // Without an icon the application simply runs on.
  auto tray = deps_.tray->StartSystemTray(kTrayTooltip, std::move(cb));
  if (!tray) return;
  std::lock_guard lock(mu_);
  tray_ = *tray;
}

void Controller::startCommon(const HostContext& ctx, const std::string& modeText) {
  // 1-2. Log entries flow to the page from now on.
  log_->SetListener([this](const logging::Entry& e) { emitEvent(kEventLogEntry, ToJSON(e)); });
  log_->Info("app", "Khởi động Orvantix Dovrelinth v{} ({} · {} · Admin={})", kVersion,
             deps_.process ? deps_.process->WindowsVersionString() : std::string(), modeText,
             isElevated());

  // 3. The baseline route and the first verdict.
  if (deps_.route) {
    auto route = deps_.route->CaptureDefaultRoute();
    if (!route) {
      log_->Warn("safety", "Không lấy được tuyến mặc định ban đầu: {}", route.error());
    } else {
      safety::GuardStatus verdict = deps_.route->Evaluate(*route, *route);
      verdict.CheckedAt = util::LocalHMS();
      {
        std::lock_guard lock(mu_);
        baseline_ = *route;
        lastGuard_ = verdict;
      }
      if (route->IsTunnel) {
        log_->Warn("safety", "Tuyến mặc định hiện đang qua tunnel {} ({})", route->InterfaceName,
                   route->NextHop);
      } else {
        log_->Ok("safety", "RDP Route Guard khóa tuyến gốc: {} · GW {}", route->InterfaceName,
                 route->NextHop);
      }
    }
  }

  // 4. Files left by an update, in the background: the old program may
  // still hold its file for a while. Shutdown ends the retries.
  if (deps_.process && deps_.updates) {
    if (auto exe = deps_.process->ExecutablePath(); !exe.empty())
      spawn([this, exe] { deps_.updates->CleanupOldBinary(ops_.get_token(), exe); });
  }

  // 5. Leftovers of an earlier run, before any background task exists.
  selfHealOnStartup(ctx);

  // 6-8. The guard, the first diagnostics and the silent update check.
  guard_ = std::make_unique<runtime::TaskGroup>(rt_->Io().get_executor());
  guard_->Spawn(GuardLoop(*this, rt_->Blocking(), deps_.timing.guardPeriod));
  spawn([this] { (void)RunDiagnostics(); });
  spawn([this] {
    if (runtime::SleepFor(ops_.get_token(), deps_.timing.updateCheckDelay)) return;
    (void)checkForUpdate(true);
  });
}

void Controller::selfHealOnStartup(const HostContext&) {
  // 1. Does anything still point at our proxy? A run that died while
  // switching on or off can also leave a browser pinned to a direct
  // connection, which no inspection reports: the stored flag together with
  // stored backups tells that one.
  const browser::PolicyInspection edge = policy_->InspectEdge();
  const browser::PolicyInspection chrome = policy_->InspectChrome();
  const WinINetFinding wininet = inspectWinINet();
  config::State st;
  std::shared_ptr<platform::SystemProxyBackend> backend;
  {
    std::lock_guard lock(mu_);
    st = state_;
    backend = sysProxy_;
  }
  const bool pointing = edge.Active || chrome.Active || wininet.managed;
  const bool unfinished = st.Active && (st.WinINetBackup || st.EdgeBackup || st.ChromeBackup);
  if (!pointing && !unfinished) return;  // 5. whatever the stored flag says

  // 2. Is anything answering there?
  const int port = st.AppliedPort != 0 ? st.AppliedPort : st.ProxyPort;
  const bool open = deps_.diag && deps_.diag->IsLocalPortOpen(port, kRecoveryPortProbe);

  if (open) {
    if (!pointing) return;
    // 4. A proxy answers where they point: adopt the running session.
    {
      std::lock_guard lock(mu_);
      state_.Active = true;
      state_.AppliedPort = port;
      (void)store_->Save(state_);
    }
    log_->Info("recovery", "Đã đồng bộ phiên 1.1.1.1 đang hoạt động sẵn (:{})", port);
    return;
  }

  // 3. The proxy they point at is gone: put the machine back, where the
  // values in place are still ours.
  log_->Warn("recovery",
             "Phát hiện cấu hình proxy cũ (WinINet={} · {}/{}) khi dịch vụ 1.1.1.1 đang tắt — tự "
             "khôi phục mạng gốc",
             wininet.managed, edge.FoundScope, chrome.FoundScope);
  PutBackResult wininetBack;
  if (backend && (wininet.managed || st.WinINetBackup))
    wininetBack = putBackWinINet(backend, st.WinINetBackup);
  const PutBackResult edgeBack = putBackEdge(st.EdgeBackup);
  const PutBackResult chromeBack = putBackChrome(st.ChromeBackup);
  const std::pair<const PutBackResult*, const char*> results[] = {
      {&wininetBack, "WinINet"}, {&edgeBack, "Microsoft Edge"}, {&chromeBack, "Google Chrome"}};
  for (const auto& [r, what] : results)
    if (r->outcome == PutBack::LeftAlone) logLeftAlone("recovery", what);
  (void)markInactive(wininetBack.outcome != PutBack::Failed, edgeBack.outcome != PutBack::Failed,
                     chromeBack.outcome != PutBack::Failed);
  log_->Ok("recovery", "Đã khôi phục trình duyệt về mạng gốc");
}

void Controller::verifyRouteSafety() {
  bool active = false;
  safety::RouteSnapshot baseline;
  {
    std::lock_guard lock(mu_);
    active = state_.Active;
    baseline = baseline_;
  }
  if (baseline.NextHop.empty() || !deps_.route) return;
  auto verdict = deps_.route->CheckAgainstBaseline(baseline);
  if (!verdict) return;  // retried at the next tick
  {
    std::lock_guard lock(mu_);
    lastGuard_ = *verdict;
  }
  if (verdict->Safe || !active) return;

  // Emergency stop: a switch-on still under way applies nothing more, then
  // everything is undone. Results are not reported; a backup whose restore
  // failed stays for the next attempt.
  log_->Error("safety", "CẢNH BÁO RDP: {} — tự ngắt WARP để giữ an toàn RDP!", verdict->Reason);
  beginSwitchOff();
  awaitMachineChange();
  config::State st;
  std::shared_ptr<platform::SystemProxyBackend> backend;
  {
    std::lock_guard lock(mu_);
    st = state_;
    backend = sysProxy_;
  }
  const PutBackResult wininet = putBackWinINet(backend, st.WinINetBackup);
  {
    std::lock_guard engineLock(engineMu_);
    (void)engine_->Disconnect({});
  }
  const PutBackResult edge = putBackEdge(st.EdgeBackup);
  const PutBackResult chrome = putBackChrome(st.ChromeBackup);
  const std::pair<const PutBackResult*, const char*> results[] = {
      {&wininet, "WinINet"}, {&edge, "Microsoft Edge"}, {&chrome, "Google Chrome"}};
  for (const auto& [r, what] : results)
    if (r->outcome == PutBack::LeftAlone) logLeftAlone("safety", what);
  (void)markInactive(wininet.outcome != PutBack::Failed, edge.outcome != PutBack::Failed,
                     chrome.outcome != PutBack::Failed);
  emitSnapshot();
}

util::Error Controller::HideToTray() {
  HostContext ctx;
  bool desktop = false;
  bool active = false;
  std::shared_ptr<SystemTray> tray;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
    desktop = desktopMode_;
    active = state_.Active;
    tray = tray_;
  }
  if (!desktop || !ctx) return {};
  if (tray) tray->SetTooltip(active ? kTrayTooltipActive : kTrayTooltipBackground);
  log_->Info("app", "Đã ẩn cửa sổ xuống khay hệ thống (bấm icon góc dưới phải để mở lại)");
  if (deps_.shell) deps_.shell->Hide(ctx);
  return {};
}

void Controller::ShowFromTray() {
  HostContext ctx;
  bool desktop = false;
  std::function<void()> webOpen;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
    desktop = desktopMode_;
    webOpen = webOpen_;
  }
  if (desktop && ctx) {
    if (deps_.shell) {
      deps_.shell->Unminimise(ctx);
      deps_.shell->Show(ctx);
    }
  } else if (webOpen) {
    webOpen();
  }
}

void Controller::Shutdown(HostContext) {
  // 1. The guard ends.
  if (guard_) (void)guard_->Close(kGuardCloseBound);
  // Operations in flight (a switch-on, diagnostics, an update check or
  // install) are cancelled, and a switch-on applies nothing more, so that
  // the clean-up below runs at once and has the last word.
  shuttingDown_ = true;
  ops_.request_stop();
  beginSwitchOff();
  awaitMachineChange();
  // 2-4. Undo routing when wanted, then the icon goes.
  bool cleanup = false;
  std::shared_ptr<SystemTray> tray;
  {
    std::lock_guard lock(mu_);
    cleanup = state_.CleanupOnExit && state_.Active;
    tray = std::move(tray_);
    tray_.reset();
  }
  if (cleanup) {
    log_->Info("app", "Thoát ứng dụng: tự động gỡ proxy trình duyệt và ngắt 1.1.1.1...");
    (void)Disable();
  }
  if (tray) tray->Close();
}

}  // namespace dovrelinth::app
