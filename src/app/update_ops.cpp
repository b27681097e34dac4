// The update check (also run silently at start).
#include "app/controller.h"
#include "runtime/deadline.h"
#include "util/build_info.h"

namespace dovrelinth::app {

namespace {

constexpr auto kUpdateCheckDeadline = std::chrono::seconds(15);

}  // namespace

OpResult Controller::checkForUpdate(bool silent) {
  // 1. One check or update at a time.
  bool running = false;
  {
    std::lock_guard lock(mu_);
    // A check or update already in progress, or no update service at all, counts as running; the
    // call then just returns a snapshot with no error.
    running = lastUpdate_.Checking || lastUpdate_.Updating || !deps_.updates;
    if (!running) {
      lastUpdate_.Checking = true;
      lastUpdate_.Error.clear();
    }
  }
  if (running) return finish(util::Error());
  if (!silent) emitSnapshot();

  // 2-4. The check replaces the whole record.
  auto limit = opDeadline(kUpdateCheckDeadline);
  auto [status, err] =
      deps_.updates->Check(limit->Token(), kVersion, deps_.updates->EffectiveManifestURL());
  // The returned status replaces the whole record, so Checking is cleared first.
  status.Checking = false;
  {
    std::lock_guard lock(mu_);
    lastUpdate_ = status;
  }

  if (err) {
    if (!silent) log_->Warn("update", "Kiểm tra cập nhật thất bại: {}", err);
  } else if (status.Available) {
    log_->Ok("update", "Phát hiện bản mới v{} (hiện tại v{})", status.LatestVersion, kVersion);
  } else if (!silent) {
    log_->Info("update", status.Message);
  }
  Snapshot snap = emitSnapshot();
  // A silent check never reports its error to the caller.
  return OpResult{std::move(snap), silent ? util::Error() : err};
}

}  // namespace dovrelinth::app
