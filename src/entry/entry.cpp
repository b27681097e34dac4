#include "entry/entry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>

#include "app/controller.h"
#include "app/production.h"
#include "entry/controller_host.h"
#include "config/store.h"
#include "platform/desktop.h"
#include "platform/elevation.h"
#include "platform/exe.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "util/build_info.h"
#include "util/format.h"
#include "util/fs.h"
#include "util/time.h"
#include "webui/assets.h"
#include "webui/launcher.h"

namespace dovrelinth::entry {

namespace fs = std::filesystem;

void StartupLog::Reset() const {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  std::ofstream(path_, std::ios::trunc);
}

void StartupLog::Append(const std::string& message) const {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  std::ofstream out(path_, std::ios::app | std::ios::binary);
  if (!out) return;
  out << "[" << util::LocalDateTime() << "] " << message << "\n";
}

bool hasFlag(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (util::EqualFold(util::TrimSpace(args[i]), flag)) return true;
  return false;
}

bool hasWebFlag(const std::vector<std::string>& args) { return hasFlag(args, "--web"); }

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

std::string PanicText(const std::string& what, const std::string& stack) {
  return "PANIC: " + what + "\n" + stack;
}

namespace {

constexpr const char* kBoxTitle = "Orvantix Dovrelinth · Lỗi khởi động";

constexpr const char* kHelp =
    "Usage: dovrelinth [--web] [--no-window] [--help]\n"
    "\n"
    "  --web        serve the interface from a local web server and open it in an\n"
    "               Edge or Chrome app window (the only mode on this platform)\n"
    "  --no-window  do not open any window or message box; the web interface's\n"
    "               address is printed on standard output and in startup.log\n"
    "  --help       show this text\n"
    "\n"
    "Environment: DOVRELINTH_UPDATE_URL overrides the update manifest address;\n"
    "LOCALAPPDATA locates the data folder.\n";

// What the last-resort handler needs; set once the entry has it.
struct PanicState {
  std::mutex mu;
  const StartupLog* log = nullptr;
  std::function<void()> release;
  bool quiet = false;
};
PanicState& Panic() {
  static PanicState s;
  return s;
}

[[noreturn]] void OnTerminate() {
  std::string what = "unknown failure";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  PanicState& p = Panic();
  // The release action was arranged after this handler, so it runs first.
  if (p.release) p.release();
  const std::string text = PanicText(what, platform::CallStack());
  if (p.log) {
    p.log->Append(text);
    if (!p.quiet)
      platform::ShowMessageBox(kBoxTitle,
                               "Ứng dụng gặp lỗi khi khởi động:\n" + what +
                                   "\n\nXem chi tiết tại:\n" +
                                   util::PathText(fs::absolute(p.log->Path())),
                               true);
  }
  std::_Exit(1);
}

// The one-shot release of the single-instance lock.
class ReleaseAction {
 public:
  explicit ReleaseAction(std::unique_ptr<platform::SingleInstanceLock> h) : handle_(std::move(h)) {}
  void operator()() {
    std::call_once(once_, [this] {
      if (handle_) handle_->Release();
      handle_.reset();
    });
  }

 private:
  std::once_flag once_;
  std::unique_ptr<platform::SingleInstanceLock> handle_;
};

// How long the end after the host may take: the Controller's own tasks
// (the silent update check, say) and the operations the web server gave up
// on have been cancelled and end at once; a call stuck in the system does
// not hold the process past this.
constexpr auto kTeardownBound = std::chrono::seconds(2);

// The normal end after the host has returned: the lock released, then the
// Controller and the engine under it closed (they cancel what they still
// run and wait for it) on the blocking pool, so that the wait is bounded,
// then the runtime stopped. Returns the exit code; ends the process itself
// only when something outlived the bound.
int EndAfterHost(const std::function<void()>& release, runtime::Runtime& rt,
                 std::unique_ptr<ControllerHost> host, std::shared_ptr<app::Controller> ctrl) {
  release();
  std::fflush(stdout);
  std::fflush(stderr);
  const auto deadline = std::chrono::steady_clock::now() + kTeardownBound;
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  const bool posted =
      rt.Blocking().Post([host = std::move(host), ctrl = std::move(ctrl), closed]() mutable {
        host.reset();
        ctrl.reset();
        closed->set_value();
      });
  bool clean = posted && done.wait_until(deadline) == std::future_status::ready;
  clean = clean && rt.Stop(std::max<std::chrono::steady_clock::duration>(
                       deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1)));
  if (!clean) {
    // Threads still inside the system cannot be joined, and unwinding the
    // process under them is not safe: end here, as a normal exit.
    {
      std::lock_guard lk(Panic().mu);
      if (Panic().log)
        Panic().log->Append("Shutdown: work still running at the deadline was left behind");
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  platform::PrepareProcess();
  if (hasFlag(args, "--help") || hasFlag(args, "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const bool noWindow = hasFlag(args, "--no-window");

  // 1. Data folder and a fresh start-up log.
  const fs::path dataDir = config::DefaultDataDir();
  (void)util::MakeDirs(dataDir);
  static StartupLog slog(dataDir / "startup.log");
  slog.Reset();

  // 2. Last-resort handler for failures escaping this thread.
  {
    std::lock_guard lk(Panic().mu);
    Panic().log = &slog;
    Panic().quiet = noWindow;
  }
  std::set_terminate(OnTerminate);

  // 3. Facts for the start line.
  slog.Appendf("Start v{} | OS={} | Elevated={} | RDP={} | Args={}", kVersion,
               platform::WindowsVersionString(), util::FormatBool(platform::IsProcessElevated()),
               util::FormatBool(platform::IsRemoteSession()), FormatList(args));

  // 4. One instance.
  auto inst = platform::AcquireSingleInstanceMutex(platform::kSingleInstanceName);
  if (!inst.Err && !inst.Acquired) {
    slog.Append("Existing instance detected — notifying and exiting");
    platform::NotifyExistingInstance();
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (inst.Err) slog.Appendf("Single-instance lock unavailable: {}", inst.Err.Message());

  // 5. The Controller and the release action.
  auto release = std::make_shared<ReleaseAction>(std::move(inst.Handle));
  auto releaseFn = [release] { (*release)(); };
  {
    std::lock_guard lk(Panic().mu);
    Panic().release = releaseFn;
  }
  // The one runtime every module runs on.
  runtime::Runtime rt;
  std::shared_ptr<app::Controller> ctrl = app::NewController(rt);
  ctrl->SetReleaseMutex(releaseFn);

  // 6. WebView2 probe and the mode.
  const auto wv = platform::IsWebView2Installed();
  const std::string legacy = platform::HasLegacyWebView2RegKey();
  const bool forceWeb = hasWebFlag(args);
  slog.Appendf("WebView2 probe: ok={} ver={} legacyClientsKey={} forceWeb={}",
               util::FormatBool(wv.Installed), util::Quote(wv.Version), util::Quote(legacy),
               util::FormatBool(forceWeb));

  auto host = std::make_unique<ControllerHost>(ctrl);
  webui::RunOptions opts;
  opts.runtime = &rt;
  opts.openWindow = !noWindow;
  opts.dataDir = dataDir;
  opts.onURL = [](const std::string& url) {
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    slog.Appendf("Web UI listening at {}", url);
  };
  auto runWeb = [&] { return webui::Run(*host, webui::EmbeddedFiles(), opts); };

  if (forceWeb || !wv.Installed) {
    slog.Append("Launching Web UI fallback mode (standalone --app window + System Tray)");
    if (util::Error err = runWeb()) {
      slog.Appendf("Web UI fallback error: {}", err.Message());
      if (!noWindow)
        platform::ShowMessageBox(
            kBoxTitle, "Không khởi chạy được giao diện web cục bộ:\n" + err.Message(), true);
      std::fflush(stdout);
      std::_Exit(1);
    }
    return EndAfterHost(releaseFn, rt, std::move(host), std::move(ctrl));
  }

  // Desktop mode needs the WebView2 desktop shell, which this build does
  // not carry: it counts as a shell failure and web mode follows.
  const util::Error desktopErr = util::Error::New("the desktop shell is not part of this build");
  slog.Appendf("Desktop shell returned an error ({}); switching to Web UI mode",
               desktopErr.Message());
  if (util::Error err = runWeb()) {
    slog.Appendf("Web UI fallback fatal error: {}", err.Message());
    if (!noWindow)
      platform::ShowMessageBox(kBoxTitle,
                               "Không mở được cửa sổ ứng dụng:\nDesktop: " + desktopErr.Message() +
                                   "\nWeb UI: " + err.Message(),
                               true);
    std::fflush(stdout);
    std::_Exit(1);
  }
  return EndAfterHost(releaseFn, rt, std::move(host), std::move(ctrl));
}

}  // namespace dovrelinth::entry
