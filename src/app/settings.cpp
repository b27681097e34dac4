// The settings screen's one entry (UpdateSettings), the on-demand
// diagnostics run, and the desktop window's theme.
#include "app/controller.h"
#include "browser/pac.h"
#include "runtime/deadline.h"
#include "runtime/runtime.h"

namespace dovrelinth::app {

namespace {

constexpr const char* kErrBusySettings = "đang xử lý tác vụ khác, vui lòng đợi";
// Bounds the whole on-demand diagnostics run.
constexpr auto kDiagnosticsDeadline = std::chrono::seconds(10);
// Short local port probe that decides whether a proxy path is also tested when the proxy is not
// marked active.
constexpr auto kDiagnosticsPortProbe = std::chrono::milliseconds(300);

// Booleans and the port are always overwritten; strings are taken only when non-empty, so an empty
// field keeps the stored value (Theme "" leaves "dark" as it was). Domains and Rules are replaced
// only when present. The merged state is normalised before use.
config::State Apply(config::State s, const SettingsInput& in) {
  s.EnableEdge = in.EnableEdge;
  s.EnableChrome = in.EnableChrome;
  s.CleanupOnExit = in.CleanupOnExit;
  s.ProxyPort = config::EffectivePort(in.ProxyPort);
  if (!in.Theme.empty()) s.Theme = in.Theme;
  if (!in.Language.empty()) s.Language = in.Language;
  if (!in.RoutingMode.empty()) s.RoutingMode = in.RoutingMode;
  if (!in.DefaultAction.empty()) s.DefaultAction = in.DefaultAction;
  if (in.Domains) s.Domains = *in.Domains;
  if (in.Rules) s.Rules = *in.Rules;
  return config::NormalizeState(std::move(s));
}

}  // namespace

OpResult Controller::UpdateSettings(const SettingsInput& input) {
  // 1-6 run under the lock, so no other change interleaves with the check
  // and the save.
  std::unique_lock lock(mu_);
  if (busy_) {
    // The lock is released before finish, so finish runs without holding mu_.
    lock.unlock();
    return finish(util::Error::New(kErrBusySettings));
  }
  config::State working = Apply(state_, input);

  // A new rule set must be valid before it replaces one that is in force.
  if (state_.Active && (working.RoutingMode == "domains" || working.RoutingMode == "rules")) {
    // The port in force: AppliedPort when non-zero, otherwise ProxyPort (applied 0 with proxy
    // 40000 gives 40000).
    const int port =
        config::EffectivePort(state_.AppliedPort != 0 ? state_.AppliedPort : state_.ProxyPort);
    browser::RoutingSpec spec{working.RoutingMode, port, working.Domains, working.Rules,
                              working.DefaultAction};
    if (auto script = browser::BuildPACScript(spec); !script) {
      lock.unlock();
      return finish(script.error());
    }
  }
  const bool themeChanged = working.Theme != state_.Theme;
  const bool active = state_.Active;
  // The switch-off counter is read under the same lock as the state, so the later sync can tell
  // whether a switch-off began after this point.
  const std::uint64_t gen = switchOffs_;
  const int appliedPort = state_.AppliedPort;
  const std::string theme = working.Theme;
  state_ = std::move(working);
  (void)store_->Save(state_);
  lock.unlock();

  if (themeChanged) applyNativeWindowTheme(theme);
  if (active) {
    // A switch-off that begins meanwhile wins; the settings are saved.
    if (util::Error err = syncBrowserPolicies(appliedPort, gen); err && !err.Is(kOvertakenKind))
      return finish(err);
  }
  Snapshot snap = emitSnapshot();
  return OpResult{std::move(snap), util::Error()};
}

// Copies the port, active flag and route baseline under the lock, then runs the slow probes
// without holding it.
OpResult Controller::RunDiagnostics() {
  int port = 0;
  bool active = false;
  safety::RouteSnapshot baseline;
  {
    std::lock_guard lock(mu_);
    port = state_.AppliedPort != 0 ? state_.AppliedPort : state_.ProxyPort;
    active = state_.Active;
    baseline = baseline_;
  }
  auto limit = opDeadline(kDiagnosticsDeadline);

  // Only recorded here; acting on an unsafe verdict is the guard's job.
  if (!baseline.NextHop.empty() && deps_.route) {
    if (auto verdict = deps_.route->CheckAgainstBaseline(baseline); verdict) {
      std::lock_guard lock(mu_);
      lastGuard_ = *verdict;
    }
  }

  diagnostics::Report report;
  if (deps_.diag) {
    // The proxy is tested when it is active, or when its port answers within the 300 ms probe.
    const bool withProxy = active || deps_.diag->IsLocalPortOpen(port, kDiagnosticsPortProbe);
    report = deps_.diag->RunFullReport(*limit, rt_->Blocking(), port, withProxy);
  }
  {
    std::lock_guard lock(mu_);
    // Stored even when there is no diagnostics seam, which replaces the previous report with a
    // default one.
    lastDiag_ = report;
  }
  if (report.Direct.OK)
    log_->Info("diag", "IP gốc: {} ({}ms) | 1.1.1.1: {} ({})", report.Direct.IP,
               report.Direct.LatencyMs, report.Proxy.OK, report.Proxy.IP);

  Snapshot snap = emitSnapshot();
  return OpResult{std::move(snap), util::Error()};
}

void Controller::applyNativeWindowTheme(const std::string& theme) {
  HostContext ctx;
  bool desktop = false;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_;
    desktop = desktopMode_;
  }
  // Only a desktop window with a context and a shell is themed. Any theme other than "dark" gets
  // the light colours.
  if (!desktop || !ctx || !deps_.shell) return;
  if (theme == "dark") {
    deps_.shell->SetDarkTheme(ctx);
    deps_.shell->SetBackgroundColour(ctx, 11, 13, 20, 255);
  } else {
    deps_.shell->SetLightTheme(ctx);
    deps_.shell->SetBackgroundColour(ctx, 245, 247, 250, 255);
  }
}

}  // namespace dovrelinth::app
