// Opening a browser bound to the local proxy, the maker's pages, and
// installing an update with a restart in the same mode.
#include <thread>

#include "app/controller.h"
#include "browser/launcher.h"
#include "runtime/deadline.h"
#include "tracepage/page.h"
#include "util/build_info.h"
#include "util/format.h"
#include "util/fs.h"

namespace dovrelinth::app {

namespace {

// Passed to opDeadline, so the download also ends early when Shutdown stops ops_.
constexpr auto kDownloadDeadline = std::chrono::minutes(5);
// The quit task waits this long before asking the shell or web host to quit, then waits kExitDelay
// more before ExitProcess(0).
constexpr auto kQuitDelay = std::chrono::milliseconds(250);
constexpr auto kExitDelay = std::chrono::milliseconds(500);

}  // namespace

util::Error Controller::OpenBrowser(const std::string& kind, bool isolated) {
  const config::State st = StateCopy();
  // An AppliedPort of 0 means none is applied, so the configured ProxyPort is used: AppliedPort 0
  // with ProxyPort 8080 gives 8080.
  const int port = st.AppliedPort != 0 ? st.AppliedPort : st.ProxyPort;
  // Any kind other than "chrome", the empty string included, opens Edge.
  const browser::BrowserKind which = kind == "chrome" ? browser::kChrome : browser::kEdge;
  const browser::RoutingSpec spec{st.RoutingMode, config::EffectivePort(port), st.Domains, st.Rules,
                                  st.DefaultAction};
  // With no launcher, a plain error is returned and logged the same way as a launch failure.
  util::Error err =
      deps_.launcher ? deps_.launcher->LaunchBrowser(which, isolated, tracepage::kPublicURL, spec)
                     : util::Error::New("không mở được trình duyệt");
  if (err) {
    log_->Error("browser", "{}", err);
    return err;
  }
  log_->Ok("browser", "Đã mở {} (isolated={})", which, util::FormatBool(isolated));
  return {};
}

util::Error Controller::OpenOrvantix() {
  log_->Info("app", "Mở trang chủ: {}", kHomeURL);
  if (!deps_.launcher) return util::Error::New("không mở được trình duyệt");
  return deps_.launcher->OpenHTTPSURL(kHomeURL);
}

util::Error Controller::OpenUpdatePage() {
  std::string url;
  {
    std::lock_guard lock(mu_);
    // PageURL is preferred over DownloadURL, and when both are empty the home page is opened.
    url = !lastUpdate_.PageURL.empty() ? lastUpdate_.PageURL : lastUpdate_.DownloadURL;
  }
  if (url.empty()) url = kHomeURL;
  if (!deps_.launcher) return util::Error::New("không mở được trình duyệt");
  return deps_.launcher->OpenHTTPSURL(url);
}

OpResult Controller::ApplyUpdate() {
  // 1. One update at a time: checked and claimed in one step, so that two
  // requests never share the staged file. The claim ends on every way out.
  updater::Status rec;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    // Refused while a download is shown (Updating) or while another call holds the claim, which
    // may still be checking before Updating is set.
    refused = lastUpdate_.Updating || updateRunning_;
    if (!refused) {
      updateRunning_ = true;
      rec = lastUpdate_;
    }
  }
  if (refused) return finish(util::Error::New("đang tải bản cập nhật"));
  // The destructor clears updateRunning_ under mu_ after the return value is built, so each
  // finish() snapshot still shows the claim held.
  struct Claim {
    Controller* c;
    ~Claim() {
      std::lock_guard lock(c->mu_);
      c->updateRunning_ = false;
    }
  } claim{this};
  if (!deps_.updates || !deps_.launcher) return finish(util::Error::New("không hỗ trợ cập nhật"));

  // 2. Check first when the last check gives nothing to install.
  if (!rec.Available || rec.DownloadURL.empty() || rec.SHA256.empty()) {
    OpResult checked = checkForUpdate(false);
    if (checked.err) return checked;
    rec = checked.snapshot.Update;
    // When a fresh check still offers nothing installable, the check's snapshot is returned with
    // an empty error instead of a failure.
    if (!rec.Available || rec.DownloadURL.empty() || rec.SHA256.empty())
      return OpResult{std::move(checked.snapshot), util::Error()};
  }

  // 3. The running executable.
  const auto exe = deps_.process ? deps_.process->ExecutablePath() : std::filesystem::path();
  // The path is needed for staging, for the swap and for the restart.
  if (exe.empty())
    return finish(util::Error::Wrap("không xác định được đường dẫn file chạy hiện tại",
                                    util::Error::New("executable path unavailable")));

  // 4. Downloading.
  {
    std::lock_guard lock(mu_);
    // Updating stays true on success while the process exits; only failed() clears it.
    lastUpdate_.Updating = true;
    lastUpdate_.Progress = 0;
    lastUpdate_.Error.clear();
    lastUpdate_.Message = fmt::format("Đang tải v{}...", rec.LatestVersion);
  }
  emitSnapshot();

  // 5. Download and verify.
  auto failed = [&](const util::Error& err) {
    {
      std::lock_guard lock(mu_);
      lastUpdate_.Updating = false;
      lastUpdate_.Error = err.Message();
    }
    log_->Error("update", "{}", err);
    Snapshot snap = emitSnapshot();
    return OpResult{std::move(snap), err};
  };
  const updater::Manifest release{rec.LatestVersion, rec.DownloadURL, rec.SHA256, rec.Notes,
                                  rec.PageURL};
  // DownloadAndStage reports each step through this, and every call pushes a snapshot.
  auto progress = [this](int pct, const std::string& msg) {
    {
      std::lock_guard lock(mu_);
      lastUpdate_.Progress = pct;
      lastUpdate_.Message = msg;
    }
    emitSnapshot();
  };
  auto limit = opDeadline(kDownloadDeadline);
  auto staged = deps_.updates->DownloadAndStage(limit->Token(), exe, progress, release);
  if (!staged) return failed(staged.error());
  // The program is quitting: it does not install now (the staged file goes).
  if (ops_.stop_requested()) {
    const util::Error err = util::CanceledError();
    std::error_code ignored;
    std::filesystem::remove(*staged, ignored);
    return failed(err);
  }

  // 6. Routing off before the swap.
  bool active;
  {
    std::lock_guard lock(mu_);
    active = state_.Active;
  }
  // Disable's result is ignored: the swap goes ahead even if putting routing back fails.
  if (active) (void)Disable();

  // 7-8. Install.
  {
    std::lock_guard lock(mu_);
    lastUpdate_.Message = fmt::format("Đang cài đặt v{} và khởi động lại...", rec.LatestVersion);
  }
  emitSnapshot();
  auto parked = deps_.updates->SwapBinary(exe, *staged);
  // When the swap fails, the staged file is removed and any removal error is ignored.
  if (!parked) {
    std::error_code ignored;
    std::filesystem::remove(*staged, ignored);
    return failed(parked.error());
  }
  log_->Ok("update", "Đã cập nhật lên v{} — đang khởi động lại ứng dụng...", rec.LatestVersion);

  // 10-11. Free the tray and the single-instance name for the new process.
  std::shared_ptr<SystemTray> tray;
  std::function<void()> release_, webQuit;
  bool desktop;
  HostContext ctx;
  {
    std::lock_guard lock(mu_);
    // The tray is moved out under mu_ and closed outside it, since mu_ is never held across other
    // calls.
    tray = std::move(tray_);
    tray_.reset();
    release_ = releaseMutex_;
    desktop = desktopMode_;
    ctx = ctx_;
    webQuit = webQuit_;
  }
  if (tray) tray->Close();
  // Frees the single-instance name before StartProcess, so the new process can take it.
  if (release_) release_();

  // 12. Restart in the same mode.
  std::vector<std::string> args;
  // Desktop mode restarts with no arguments, and web mode with "--web".
  if (!desktop) args.push_back("--web");
  // A failed restart is only logged; the process still quits below.
  if (util::Error err = deps_.launcher->StartProcess(util::PathText(exe), args))
    log_->Error("update", "Đã thay file mới nhưng không tự mở lại được ({}) — hãy mở lại file .exe",
                err);

  // 13. Quit shortly after, so that this answer reaches the page.
  auto launcher = deps_.launcher;
  auto shell = deps_.shell;
  // The task captures copies of the launcher, shell and quit hook, so it reads nothing under mu_;
  // desktop mode quits through the shell when a host context exists, and otherwise through
  // webQuit.
  spawn([launcher, shell, desktop, ctx, webQuit] {
    std::this_thread::sleep_for(kQuitDelay);
    if (desktop && ctx && shell) {
      shell->Quit(ctx);
    } else if (webQuit) {
      webQuit();
    }
    std::this_thread::sleep_for(kExitDelay);
    launcher->ExitProcess(0);
  });

  // Answers with a fresh snapshot and no error while the spawned task waits out kQuitDelay.
  return finish(util::Error());
}

}  // namespace dovrelinth::app
