// Putting back what the program changed on the machine, and only that: a
// value in place that is not recognisably ours was set by the user (or an
// administrator) after us, and overwriting it with an older backup, or with
// a plain direct connection, would lose it.
#include "app/controller.h"
#include "browser/pac.h"

namespace dovrelinth::app {

Controller::PutBackResult Controller::putBackResult(util::Error err) {
  if (!err) return {};
  return {PutBack::Failed, std::move(err)};
}

Controller::PutBackResult Controller::putBackWinINet(
    const std::shared_ptr<platform::SystemProxyBackend>& backend,
    const std::optional<config::WinINetBackup>& backup) {
  if (!backend) return {};
  // When the settings cannot be read, whether they are ours cannot be told
  // either: putting back is then the safe side (a browser left on a dead
  // proxy is the worse outcome).
  std::optional<config::WinINetBackup> applied;
  {
    std::lock_guard lock(mu_);
    applied = wininetApplied_;
  }
  auto forget = [&](PutBackResult r) {
    if (r.outcome != PutBack::Failed) {
      std::lock_guard lock(mu_);
      wininetApplied_.reset();
    }
    return r;
  };
  if (auto current = backend->Query(); current) {
    const bool ours = ((current->Flags & platform::kProxyTypeAutoProxyURL) &&
                       browser::InspectManagedPAC(current->AutoConfigURL).Managed) ||
                      (applied && *current == *applied);
    if (!ours) {
      // nothing of ours in place
      if (!backup || *current == *backup) return forget({});
      return forget({PutBack::LeftAlone, {}});
    }
  }
  return forget(putBackResult(backend->Restore(backup)));
}

Controller::PutBackResult Controller::putBackPolicy(
    const std::optional<config::RegistryBackup>& backup,
    browser::SinceBackup (browser::PolicyManager::*since)(const config::RegistryBackup&),
    util::Error (browser::PolicyManager::*clear)(const std::optional<config::RegistryBackup>&)) {
  if (backup) {
    switch ((policy_.get()->*since)(*backup)) {
      case browser::SinceBackup::Unchanged:
        return {};
      case browser::SinceBackup::Foreign:
        return {PutBack::LeftAlone, {}};
      case browser::SinceBackup::Ours:
        break;
    }
  }
  // Without a backup only what is recognisably ours is removed.
  return putBackResult((policy_.get()->*clear)(backup));
}

Controller::PutBackResult Controller::putBackEdge(
    const std::optional<config::RegistryBackup>& backup) {
  return putBackPolicy(backup, &browser::PolicyManager::EdgeSinceBackup,
                       &browser::PolicyManager::ClearEdge);
}

Controller::PutBackResult Controller::putBackChrome(
    const std::optional<config::RegistryBackup>& backup) {
  return putBackPolicy(backup, &browser::PolicyManager::ChromeSinceBackup,
                       &browser::PolicyManager::ClearChrome);
}

void Controller::logLeftAlone(const char* module, const char* what) {
  log_->Info(module,
             "Giữ nguyên cấu hình {} hiện tại (không phải do 1.1.1.1 đặt) — bỏ bản sao lưu cũ",
             what);
}

}  // namespace dovrelinth::app
