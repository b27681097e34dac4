#include "util/asio.h"

#include "webui/launcher.h"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>

#include "browser/launcher.h"
#include "platform/desktop.h"
#include "platform/end_notice.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "util/fs.h"

namespace dovrelinth::webui {

namespace fs = std::filesystem;

std::vector<std::string> AppWindowArgs(const std::string& baseURL, const std::string& profileDir,
                                       bool disableGPU) {
  std::vector<std::string> args = {"--app=" + baseURL + "?app=1",   "--window-size=436,690",
                                   "--user-data-dir=" + profileDir, "--no-first-run",
                                   "--no-default-browser-check",    "--disable-extensions"};
  if (disableGPU) args.push_back("--disable-gpu");
  return args;
}

AppWindowDeps RealAppWindowDeps(const fs::path& dataDir) {
  AppWindowDeps d;
  d.dataDir = dataDir;
  d.find = [](const std::string& kind) {
    const auto exe = browser::FindBrowserExe(kind);
    return exe.Found ? exe.Path : std::string();
  };
  d.start = platform::StartDetached;
  d.openLocalURL = platform::OpenLocalURL;
  d.infoBox = [](const std::string& title, const std::string& text) {
    platform::ShowMessageBox(title, text, false);
  };
  d.disableGPU = platform::ShouldDisableWebViewGPU();
  return d;
}

std::pair<std::string, util::Error> openWebUIWindow(const std::string& baseURL,
                                                    const fs::path& dataDir) {
  return openWebUIWindowWith(baseURL, RealAppWindowDeps(dataDir));
}

std::pair<std::string, util::Error> openWebUIWindowWith(const std::string& baseURL,
                                                        const AppWindowDeps& deps) {
  const fs::path profile = deps.dataDir / "webui-app-profile";
  std::error_code ec;
  fs::create_directories(profile, ec);  // a failure here is not fatal
  const auto args = AppWindowArgs(baseURL, util::PathText(profile), deps.disableGPU);
  for (const char* kind : {"edge", "chrome"}) {
    const std::string exe = deps.find(kind);
    if (exe.empty()) continue;
    if (!deps.start(exe, args)) return {exe, {}};
  }
  util::Error err = deps.openLocalURL(baseURL);
  deps.infoBox(
      "Orvantix Dovrelinth · 1.1.1.1",
      "Ứng dụng đang chạy giao diện web tại:\n" + baseURL +
          "\n\nMáy Windows Server này chưa cài Edge WebView2 Runtime cũng như Microsoft Edge / "
          "Google Chrome (Internet Explorer 11 không hỗ trợ giao diện hiện đại).\n\nHãy cài "
          "Microsoft Edge, Google Chrome hoặc WebView2 Runtime rồi mở địa chỉ trên (hoặc bấm "
          "icon Orvantix ở góc khay hệ thống).");
  return {"default-browser", err};
}

util::Error Run(WebHost& ctrl, const FileTree& files, RunOptions opts) {
  // Made before the server and gone after it: the server serves on it.
  std::optional<runtime::Runtime> ownRuntime;
  runtime::Runtime& rt =
      opts.runtime ? *opts.runtime : ownRuntime.emplace(runtime::Runtime::Options{2, {}});
  auto built = Server::NewServer(ctrl, files, rt, opts.server);
  if (!built) return built.error();
  std::unique_ptr<Server> server = std::move(*built);
  auto url = server->Start();
  if (!url) return url.error();
  const std::string base = *url;

  // Interrupt and termination end the wait as the shutdown signal does.
  // Listening from here on means a stop asked for during start-up is not
  // lost either.
  std::stop_source stop;
  std::stop_callback serverStop(server->ShutdownSignal(), [&stop] { stop.request_stop(); });
  // Handlers of the signal set run on the runtime; it is used from here only
  // through its strand.
  auto sigStrand = asio::make_strand(rt.Io());
  asio::signal_set signals(sigStrand, SIGINT, SIGTERM);
  signals.async_wait([&stop](const boost::system::error_code& ec, int) {
    if (!ec) stop.request_stop();
  });
  // The end of the session too; the system holds it until clean-up is done.
  auto sessionEnd = platform::WatchSessionEnd([&stop] { stop.request_stop(); });
  if (opts.onURL) opts.onURL(base);

  auto openWindow = opts.openWindowFn;
  if (!openWindow)
    openWindow = [dataDir = opts.dataDir](const std::string& url) {
      return openWebUIWindow(url, dataDir);
    };
  const bool windows = opts.openWindow;
  ctrl.SetWebOpen([openWindow, base, windows] {
    if (windows) (void)openWindow(base);
  });

  std::stop_source run;
  ctrl.StartupWebMode(run.get_token(), base);
  if (windows) (void)openWindow(base);

  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, stop.get_token(), [] { return false; });
  }

  ctrl.Shutdown(run.get_token());
  util::Error result = server->Close(std::chrono::seconds(3));
  // Stop watching and wait until the handler can no longer run: it refers
  // to this frame.
  std::promise<void> unwatched;
  asio::post(sigStrand, [&] {
    boost::system::error_code ignored;
    signals.cancel(ignored);
    signals.clear(ignored);
    asio::post(sigStrand, [&] { unwatched.set_value(); });
  });
  unwatched.get_future().wait();
  run.request_stop();
  sessionEnd->Finished();
  return result;
}

}  // namespace dovrelinth::webui
