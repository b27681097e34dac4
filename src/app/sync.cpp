// Pointing the chosen browsers at the local proxy: the system-wide PAC URL
// where a system-proxy backend exists, the browsers' policy values where not,
// with every value in place backed up once before it is first changed.
#include "app/controller.h"
#include "browser/pac.h"
#include "util/format.h"
#include "util/fs.h"

namespace dovrelinth::app {

namespace {

browser::RoutingSpec SpecFor(const config::State& s, int port) {
  browser::RoutingSpec spec;
  spec.Mode = s.RoutingMode;
  spec.WarpPort = config::EffectivePort(port);
  spec.Domains = s.Domains;
  spec.Rules = s.Rules;
  spec.DefaultAction = s.DefaultAction;
  return spec;
}

}  // namespace

Controller::WinINetFinding Controller::inspectWinINet() {
  std::shared_ptr<platform::SystemProxyBackend> backend;
  {
    std::lock_guard lock(mu_);
    backend = sysProxy_;
  }
  if (!backend) return {};
  auto current = backend->Query();
  if (!current) return {};
  WinINetFinding f;
  f.url = current->AutoConfigURL;
  if (current->Flags & platform::kProxyTypeAutoProxyURL) {
    const auto managed = browser::InspectManagedPAC(current->AutoConfigURL);
    f.managed = managed.Managed;
    f.allMode = managed.AllMode;
  }
  return f;
}

// Writes the backups the synchronisation changed (relative to the copy it
// started from) into the current state. Only the backups are written back:
// a concurrent change of anything else (a settings update) is kept. A
// backup is never lost this way: it describes the machine before our first
// change, so keeping it in the state is always safe to restore from.
static void MergeBackups(config::State& current, const config::State& before,
                         const config::State& after) {
  if (after.WinINetBackup != before.WinINetBackup) current.WinINetBackup = after.WinINetBackup;
  if (after.EdgeBackup != before.EdgeBackup) current.EdgeBackup = after.EdgeBackup;
  if (after.ChromeBackup != before.ChromeBackup) current.ChromeBackup = after.ChromeBackup;
}

util::Error Controller::syncBrowserPolicies(int port) {
  return syncBrowserPolicies(port, switchOffs_);
}

util::Error Controller::syncBrowserPolicies(int port, std::uint64_t gen) {
  // 1. Working copy and backend.
  config::State working;
  std::shared_ptr<platform::SystemProxyBackend> backend;
  {
    std::lock_guard lock(mu_);
    working = state_;
    backend = sysProxy_;
  }
  config::State before = working;

  // Records a freshly taken backup in the state file before the value it
  // protects is changed, so that a crash at any later point can be undone.
  // A backup that cannot be written stops that change.
  auto persist = [&]() -> util::Error {
    std::lock_guard lock(mu_);
    config::State next = state_;
    MergeBackups(next, before, working);
    if (util::Error err = store_->Save(next))
      return util::Error::Wrap(fmt::format("không lưu được bản sao lưu vào {}",
                                           util::Quote(util::PathText(store_->Path()))),
                               err);
    state_ = std::move(next);
    before = working;  // recorded
    return {};
  };
  // Each change runs only while no switch-off has begun; after one has,
  // nothing more is changed (the switch-off puts back what was).
  bool stopped = false;
  auto change = [&](const std::function<void()>& fn) {
    if (!stopped && !changeMachine(gen, fn)) stopped = true;
    return !stopped;
  };

  // 2-6. The script and its URL; an invalid configuration changes nothing.
  if (port == 0) port = working.ProxyPort;
  const browser::RoutingSpec spec = SpecFor(working, port);
  auto script = browser::BuildPACScript(spec);
  if (!script) return script.error();
  if (auto* setter = dynamic_cast<warp::PACScriptSetter*>(engine_.get()))
    setter->SetPACScript(*script);
  auto url = browser::BuildPACHTTPURL(spec);
  if (!url) return url.error();

  util::Error result;
  const bool edge = working.EnableEdge;
  const bool chrome = working.EnableChrome;
  const std::string& mode = working.RoutingMode;

  // 7. The system-wide PAC URL.
  if (backend) {
    if (edge || chrome) {
      util::Error backupErr, setErr;
      const bool ran = change([&] {
        if (!working.WinINetBackup) {
          auto current = backend->Query();
          // A URL of ours found here is a leftover of an earlier run: the
          // value before it is unknown, so a direct connection is restored.
          if (!current || browser::InspectManagedPAC(current->AutoConfigURL).Managed) {
            working.WinINetBackup = config::WinINetBackup{platform::kProxyTypeDirect, ""};
          } else {
            working.WinINetBackup = *current;
          }
          if ((backupErr = persist())) {
            working.WinINetBackup.reset();
            return;
          }
        }
        setErr = backend->SetAutoConfigURL(*url);
        if (setErr) return;
        auto applied = backend->Query();
        std::lock_guard lock(mu_);
        wininetApplied_ = applied ? std::optional(*applied) : std::nullopt;
      });
      if (util::Error err = backupErr ? backupErr : setErr) {
        log_->Error("browser", "Không bật được WinINet PAC: {}", err);
        result = err;
      } else if (ran) {
        log_->Ok("browser",
                 "Đã áp dụng HTTP PAC 1.1.1.1 tức thời (chế độ {} · không cần mở lại trình duyệt)",
                 mode);
      }
    } else {
      PutBackResult r;
      if (change([&] { r = putBackWinINet(backend, working.WinINetBackup); })) {
        if (r.outcome != PutBack::Failed) working.WinINetBackup.reset();
        if (r.outcome == PutBack::LeftAlone) logLeftAlone("browser", "WinINet");
      }
    }
  }

  // 8-9. Each browser's policy values, first matching case.
  struct Browser {
    const char* name;  // for messages
    const char* fullName;
    bool enabled;
    bool otherEnabled;
    std::optional<config::RegistryBackup>& backup;
    std::function<config::RegistryBackup()> take;
    std::function<browser::PolicyApplyResult(const std::optional<config::RegistryBackup>&)> apply;
    std::function<browser::PolicyApplyResult(const std::optional<config::RegistryBackup>&)>
        directOnly;
    std::function<PutBackResult(const std::optional<config::RegistryBackup>&)> putBack;
  };
  Browser browsers[] = {
      {"Edge", "Microsoft Edge", edge, chrome, working.EdgeBackup,
       [&] { return policy_->BackupEdge(); },
       [&](const auto& b) { return policy_->ApplyEdge(spec, b); },
       [&](const auto& b) { return policy_->ApplyEdgeDirectOnly(b); },
       [&](const auto& b) { return putBackEdge(b); }},
      {"Chrome", "Google Chrome", chrome, edge, working.ChromeBackup,
       [&] { return policy_->BackupChrome(); },
       [&](const auto& b) { return policy_->ApplyChrome(spec, b); },
       [&](const auto& b) { return policy_->ApplyChromeDirectOnly(b); },
       [&](const auto& b) { return putBackChrome(b); }},
  };
  for (Browser& b : browsers) {
    // Before an apply writes anything, the values in place are recorded.
    auto ensureBackup = [&]() -> util::Error {
      if (b.backup) return {};
      b.backup = b.take();
      util::Error err = persist();
      if (err) b.backup.reset();
      return err;
    };
    auto putBack = [&] {
      PutBackResult r;
      if (!change([&] { r = b.putBack(b.backup); })) return false;
      if (r.outcome != PutBack::Failed) b.backup.reset();
      if (r.outcome == PutBack::LeftAlone) logLeftAlone("browser", b.fullName);
      return true;
    };
    if (b.enabled && backend) {
      if (putBack()) log_->Ok("browser", "{} đã bật 1.1.1.1 (WinINet PAC · {})", b.fullName, mode);
    } else if (b.enabled) {
      util::Error backupErr;
      browser::PolicyApplyResult r;
      if (!change([&] {
            if ((backupErr = ensureBackup())) return;
            r = b.apply(b.backup);
          }))
        continue;
      if (util::Error err = backupErr ? backupErr : r.Err) {
        log_->Error("browser", "Không bật được cấu hình {}: {}", b.name, err);
        if (!result) result = err;
      } else {
        b.backup = r.Backup;
        log_->Ok("browser", "Đã áp dụng 1.1.1.1 cho {} ({} · chế độ {})", b.name, r.UsedScope,
                 mode);
      }
    } else if (backend && b.otherEnabled) {
      util::Error backupErr;
      browser::PolicyApplyResult r;
      if (!change([&] {
            if ((backupErr = ensureBackup())) return;
            r = b.directOnly(b.backup);
          }))
        continue;
      if (backupErr) {
        if (!result) result = backupErr;
      } else if (!r.Err) {
        b.backup = r.Backup;
      }
    } else {
      (void)putBack();
    }
  }

  // 10. Write back what changed, keeping concurrent changes; after a
  // switch-off the backups are its to keep or drop.
  change([&] {
    std::lock_guard lock(mu_);
    MergeBackups(state_, before, working);
    (void)store_->Save(state_);
  });

  // 11. Browsers re-read their policies in the background.
  if (deps_.process) deps_.process->NotifyGroupPolicyChanged(isElevated());
  if (stopped) return util::Error::Kind(kOvertakenKind, "đã dừng vì có lệnh tắt");
  return result;
}

}  // namespace dovrelinth::app
