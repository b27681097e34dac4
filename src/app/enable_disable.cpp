// The main switch: Enable, Disable, InstallWarp and ResetRecovery.
#include <thread>

#include "app/controller.h"
#include "browser/pac.h"
#include "runtime/deadline.h"
#include "runtime/runtime.h"

namespace dovrelinth::app {

namespace {

constexpr const char* kBusyCheckingCore = "Đang kiểm tra lõi Cloudflare 1.1.1.1...";
constexpr const char* kBusyConnecting = "Đang kết nối 1.1.1.1 (an toàn RDP)...";
constexpr const char* kBusyApplying = "Đang áp dụng cấu hình cho trình duyệt...";
constexpr const char* kBusyVerifying = "Đang kiểm tra kết nối 1.1.1.1...";
constexpr const char* kBusyDisabling = "Đang tắt 1.1.1.1 và trả trình duyệt về mạng gốc...";
constexpr const char* kBusyInstalling = "Đang cài lõi Cloudflare 1.1.1.1 chính chủ...";

constexpr const char* kErrBusy = "đang xử lý tác vụ khác";
constexpr const char* kErrNoBrowser =
    "hãy bật ít nhất 1 trình duyệt (Microsoft Edge hoặc Google Chrome)";
// An Enable overtaken by a switch-off must not route the browsers afterwards.
constexpr const char* kErrOvertaken = "đã dừng bật 1.1.1.1 vì có lệnh tắt trong lúc kết nối";
// Nothing is switched on once the program has begun to quit.
constexpr const char* kErrQuitting = "ứng dụng đang thoát";

}  // namespace

void Controller::onInstallProgress(const warp::InstallProgress& p) {
  {
    std::lock_guard lock(mu_);
    if (busyHolders_ > 0) busyMsg_ = p.Message;
  }
  emitSnapshot();
  emitEvent(kEventInstallProgress, warp::ToJSON(p));
}

OpResult Controller::Enable() {
  // 1. Refuse while another long operation runs.
  config::State st;
  bool busy = false, quitting = false;
  {
    std::lock_guard lock(mu_);
    busy = busy_;
    quitting = shuttingDown_;
    st = state_;
  }
  if (quitting) return finish(util::Error::New(kErrQuitting));
  if (busy) return finish(util::Error::New(kErrBusy));

  // 2-4. Checks that change nothing.
  if (!st.EnableEdge && !st.EnableChrome) return finish(util::Error::New(kErrNoBrowser));
  const int port = config::EffectivePort(st.ProxyPort);
  if (st.RoutingMode == "domains" || st.RoutingMode == "rules") {
    browser::RoutingSpec spec{st.RoutingMode, port, st.Domains, st.Rules, st.DefaultAction};
    if (auto script = browser::BuildPACScript(spec); !script) return finish(script.error());
  }

  // 5-6. Busy from here on; one deadline for the engine and the check. A
  // switch-off cancels it, and so does quitting.
  auto limit = opDeadline(deps_.timing.enableDeadline);
  const std::stop_token stop = limit->Token();
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    busy = busy_ || shuttingDown_;  // another Enable may have got here first
    if (!busy) {
      ++busyHolders_;
      busy_ = true;
      busyMsg_ = kBusyCheckingCore;
      {
        // Published before the count is read: a switch-off either finds
        // this limit to end or is counted in gen already.
        std::lock_guard stopLock(stopMu_);
        enableStop_ = limit;
      }
      gen = switchOffs_;
    }
  }
  if (busy) return finish(util::Error::New(kErrBusy));
  emitSnapshot();
  auto fail = [&](util::Error err) {
    leaveBusy();
    return finish(std::move(err));
  };
  // The next step's message, unless a switch-off has taken over.
  auto step = [&](const char* message) {
    {
      std::lock_guard lock(mu_);
      if (overtaken(gen)) return;
      busyMsg_ = message;
    }
    emitSnapshot();
  };
  auto disconnect = [&] {
    std::lock_guard engineLock(engineMu_);
    (void)engine_->Disconnect({});
  };
  // Overtaken by a switch-off: it puts back what was applied; the engine
  // may have connected after the switch-off disconnected it. No other
  // switch-on can be running meanwhile: busy is still held.
  auto giveWay = [&] {
    disconnect();
    return fail(util::Error::New(kErrOvertaken));
  };

  // 7. A fresh baseline, unless the route already runs through a tunnel.
  if (deps_.route) {
    if (auto route = deps_.route->CaptureDefaultRoute(); route && !route->IsTunnel) {
      std::lock_guard lock(mu_);
      baseline_ = *route;
    }
  }

  // 8-9. The engine must be present.
  auto info = engine_->Detect(stop);
  if (!info || !info->Installed) {
    log_->Info("app", "Chưa có Cloudflare WARP — tự động cài lõi chính chủ...");
    if (util::Error err = engine_->Install(
            stop, [this](const warp::InstallProgress& p) { onInstallProgress(p); })) {
      if (overtaken(gen)) return giveWay();
      log_->Error("app", "Cài đặt thất bại: {}", err);
      return fail(err);
    }
  }
  (void)engine_->DisableTrayAutostart();

  // 10-11. Connect.
  step(kBusyConnecting);
  auto status = [&] {
    std::lock_guard engineLock(engineMu_);
    return engine_->Connect(stop, port);
  }();
  if (overtaken(gen)) return giveWay();
  if (!status) {
    // A stop at the time limit reads as such.
    util::Error err = status.error();
    if (limit->TimedOut() && err.Is(util::kCanceled)) err = limit->Err();
    log_->Error("warp", err.Message());
    return fail(err);
  }
  log_->Ok("warp", "Đã kết nối 1.1.1.1 ({} · :{})", status->Mode, port);

  // 12. The connection must not have moved the default route.
  safety::RouteSnapshot baseline;
  {
    std::lock_guard lock(mu_);
    baseline = baseline_;
  }
  if (!baseline.NextHop.empty() && deps_.route) {
    if (auto verdict = deps_.route->CheckAgainstBaseline(baseline); verdict) {
      {
        std::lock_guard lock(mu_);
        lastGuard_ = *verdict;
      }
      if (!verdict->Safe) {
        log_->Error("safety", "PHÁT HIỆN THAY ĐỔI ROUTE: {} — tự ngắt WARP!", verdict->Reason);
        disconnect();
        return fail(util::Errorf("đã tự ngắt để bảo vệ RDP: {}", verdict->Reason));
      }
      log_->Ok("safety", "Xác nhận RDP an toàn: {}", verdict->Reason);
    }
  }

  // 13. Recorded as active before anything in the browsers changes, so that
  // Disable and the start-up recovery undo whatever gets applied.
  step(kBusyApplying);
  bool late = false;
  {
    std::lock_guard lock(mu_);
    late = overtaken(gen);
    if (!late) {
      state_.Active = true;
      state_.AppliedPort = port;
    }
  }
  if (late) return giveWay();

  // 14. Point the browsers at the proxy (saves the state); it stops before
  // its next change when a switch-off begins.
  if (util::Error err = syncBrowserPolicies(port, gen)) {
    if (overtaken(gen)) return giveWay();
    return fail(err);
  }

  // 15-16. Check the result through the proxy.
  step(kBusyVerifying);
  diagnostics::Report report;
  if (deps_.diag) report = deps_.diag->RunFullReport(*limit, rt_->Blocking(), port, true);
  {
    std::lock_guard lock(mu_);
    late = overtaken(gen);
    if (!late) lastDiag_ = report;  // a switch-off's own report is newer
  }
  if (late) return giveWay();
  if (report.Proxy.OK) {
    log_->Ok("diag", "1.1.1.1 sẵn sàng: IP={} · POP={} · {}ms (IP gốc: {})", report.Proxy.IP,
             report.Proxy.Colo, report.Proxy.LatencyMs, report.Direct.IP);
  } else {
    log_->Warn("diag", "Kết nối mở nhưng chưa kiểm tra được IP: {}", report.Proxy.Error);
  }
  return fail(util::Error());
}

int Controller::markInactive(bool wininetRestored, bool edgeRestored, bool chromeRestored) {
  std::lock_guard lock(mu_);
  state_.Active = false;
  state_.AppliedPort = 0;
  if (wininetRestored) state_.WinINetBackup.reset();
  if (edgeRestored) state_.EdgeBackup.reset();
  if (chromeRestored) state_.ChromeBackup.reset();
  (void)store_->Save(state_);
  return state_.ProxyPort;
}

OpResult Controller::Disable() {
  // 1. Never refused; a switch-on still running applies nothing after this
  // (its changes so far have their backups in the state by then).
  beginSwitchOff();
  enterBusy(kBusyDisabling);
  awaitMachineChange();

  // 2. What to put back.
  std::optional<config::WinINetBackup> wininetBackup;
  std::optional<config::RegistryBackup> edgeBackup, chromeBackup;
  std::shared_ptr<platform::SystemProxyBackend> backend;
  {
    std::lock_guard lock(mu_);
    wininetBackup = state_.WinINetBackup;
    edgeBackup = state_.EdgeBackup;
    chromeBackup = state_.ChromeBackup;
    backend = sysProxy_;
  }

  // 3-5. Put back WinINet and both browsers; each step runs whatever the
  // previous one did.
  PutBackResult wininet;
  if (backend) {
    wininet = putBackWinINet(backend, wininetBackup);
    switch (wininet.outcome) {
      case PutBack::Failed:
        log_->Warn("browser", "Lỗi khi khôi phục WinINet PAC: {}", wininet.err);
        break;
      case PutBack::LeftAlone:
        logLeftAlone("browser", "WinINet");
        break;
      case PutBack::Done:
        log_->Ok("browser",
                 "Đã gỡ WinINet PAC 1.1.1.1 — trình duyệt quay về mạng gốc ngay lập tức");
        break;
    }
  }
  const PutBackResult edge = putBackEdge(edgeBackup);
  switch (edge.outcome) {
    case PutBack::Failed:
      log_->Warn("browser", "Lỗi khi gỡ cấu hình Edge: {}", edge.err);
      break;
    case PutBack::LeftAlone:
      logLeftAlone("browser", "Microsoft Edge");
      break;
    case PutBack::Done:
      log_->Ok("browser", "Đã đưa Microsoft Edge về mạng gốc");
      break;
  }
  const PutBackResult chrome = putBackChrome(chromeBackup);
  switch (chrome.outcome) {
    case PutBack::Failed:
      log_->Warn("browser", "Lỗi khi gỡ cấu hình Chrome: {}", chrome.err);
      break;
    case PutBack::LeftAlone:
      logLeftAlone("browser", "Google Chrome");
      break;
    case PutBack::Done:
      log_->Info("browser", "Đã đưa Google Chrome về mạng gốc");
      break;
  }

  // 6-7. Let the browsers re-read their policies.
  if (deps_.process) deps_.process->NotifyGroupPolicyChanged(isElevated());
  std::this_thread::sleep_for(deps_.timing.disableSettle);

  // 8-9. Disconnect. The engine is always given its time; the report after
  // it ends early when the program quits.
  const auto deadline = std::chrono::steady_clock::now() + deps_.timing.disableDeadline;
  runtime::Deadline engineLimit(rt_->Io(), std::stop_token{}, deadline);
  if (auto info = engine_->Detect(engineLimit.Token()); info && info->Installed) {
    util::Error err;
    {
      std::lock_guard engineLock(engineMu_);
      err = engine_->Disconnect(engineLimit.Token());
    }
    if (err) {
      log_->Warn("warp", "Lỗi khi ngắt WARP: {}", err);
    } else {
      log_->Ok("warp", "Đã ngắt kết nối 1.1.1.1");
    }
  }

  // 10. Inactive; a backup whose restore failed stays for the next attempt.
  const int proxyPort =
      markInactive(wininet.outcome != PutBack::Failed, edge.outcome != PutBack::Failed,
                   chrome.outcome != PutBack::Failed);

  // 11. A direct-only report.
  diagnostics::Report report;
  if (deps_.diag) {
    runtime::Deadline reportLimit(rt_->Io(), ops_.get_token(), deadline);
    report = deps_.diag->RunFullReport(reportLimit, rt_->Blocking(), proxyPort, false);
  }
  {
    std::lock_guard lock(mu_);
    lastDiag_ = report;
  }
  leaveBusy();
  return finish(util::Error());
}

OpResult Controller::InstallWarp() {
  enterBusy(kBusyInstalling);
  auto limit = opDeadline(deps_.timing.enableDeadline);
  util::Error err = engine_->Install(
      limit->Token(), [this](const warp::InstallProgress& p) { onInstallProgress(p); });
  if (err) log_->Error("installer", err.Message());
  leaveBusy();
  return finish(err);
}

OpResult Controller::ResetRecovery() {
  log_->Info("recovery", "Đang khôi phục sạch cấu hình trình duyệt về mạng gốc...");
  OpResult r = Disable();
  if (!r.err) log_->Ok("recovery", "Khôi phục hoàn tất");
  return r;
}

}  // namespace dovrelinth::app
