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
  if (auto current = backend->Query(); current) {
    const bool ours = (current->Flags & platform::kProxyTypeAutoProxyURL) &&
                      browser::InspectManagedPAC(current->AutoConfigURL).Managed;
    if (!ours) {
      if (!backup || *current == *backup) return {};  // nothing of ours in place
      return {PutBack::LeftAlone, {}};
    }
  }
  return putBackResult(backend->Restore(backup));
}

Controller::PutBackResult Controller::putBackEdge(
    const std::optional<config::RegistryBackup>& backup) {
  if (backup) {
    switch (policy_->EdgeSinceBackup(*backup)) {
      case browser::SinceBackup::Unchanged:
        return {};
      case browser::SinceBackup::Foreign:
        return {PutBack::LeftAlone, {}};
      case browser::SinceBackup::Ours:
        break;
    }
  }
  // Without a backup only what is recognisably ours is removed.
  return putBackResult(policy_->ClearEdge(backup));
}

Controller::PutBackResult Controller::putBackChrome(
    const std::optional<config::RegistryBackup>& backup) {
  if (backup) {
    switch (policy_->ChromeSinceBackup(*backup)) {
      case browser::SinceBackup::Unchanged:
        return {};
      case browser::SinceBackup::Foreign:
        return {PutBack::LeftAlone, {}};
      case browser::SinceBackup::Ours:
        break;
    }
  }
  return putBackResult(policy_->ClearChrome(backup));
}

void Controller::logLeftAlone(const char* module, const char* what) {
  log_->Info(module,
             "Giữ nguyên cấu hình {} hiện tại (không phải do 1.1.1.1 đặt) — bỏ bản sao lưu cũ",
             what);
}

}  // namespace dovrelinth::app
