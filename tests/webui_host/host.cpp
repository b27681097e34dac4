// A test-only web host: the real web UI server over a real Controller whose
// engine, registry, system proxy, route, browsers, diagnostics, tray,
// updates and launcher are in-memory substitutes. Nothing here touches the
// machine or opens a window; the only socket is the server's loopback port.
//
// Usage: webui_host [--dist DIR] [--data DIR]
//   --dist: the built page to serve (default: the embedded one).
//   --data: an existing folder for the state file, left in place (default: a
//   temporary folder of its own, removed at the end).
//   Prints the base URL as the first line of standard output, then reads
//   commands from standard input, one a line, answering each with one JSON
//   line. Ends on SIGINT/SIGTERM or when standard input closes.
//
// Commands:
//   hold connect|install|check|download     the operation waits at that point
//   release connect|install|check|download  lets it go on
//   engine missing                   the engine is not installed (the next
//                                    switch-on installs it, reporting 0 %)
//   fail connect TEXT                Connect fails with TEXT (no TEXT: succeeds)
//   update VERSION | update none     what the update check finds
//   tray toggle                      the tray's switch entry
//   route GATEWAY                    the default route moves to GATEWAY
//   log LEVEL MODULE MESSAGE         a log entry from the back-end
//   mark ID                          sends the event "host:mark" with ID, so a
//                                    test knows the events before it arrived
//   calls                            what the launcher was asked to do
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../app/fakes.h"
#include "app/controller.h"
#include "entry/controller_host.h"
#include "webui/assets.h"
#include "webui/launcher.h"

namespace fs = std::filesystem;
using namespace dovrelinth;
using namespace std::chrono_literals;

namespace {

// A point where an operation can be made to wait, so that the page's busy,
// checking and downloading states stay on screen until the test lets go.
class Gate {
 public:
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  util::Error Pass(const std::stop_token& stop) {
    std::unique_lock l(mu_);
    while (held_) {
      if (stop.stop_requested()) return util::CanceledError();
      cv_.wait_for(l, 50ms);
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The engine of the Controller tests, which can also be missing.
class Engine : public app::fakes::Engine {
 public:
  explicit Engine(Gate& install) : install_(install) {}
  util::Result<warp::InstallInfo> Detect(std::stop_token ctx) override {
    if (missing) return warp::InstallInfo{};
    return app::fakes::Engine::Detect(ctx);
  }
  util::Error Install(std::stop_token ctx, warp::ProgressFunc progress) override {
    if (progress) progress({"download", 0, "Đang tải lõi WireGuard 1.1.1.1..."});
    if (util::Error err = install_.Pass(ctx)) return err;
    missing = false;
    if (progress) progress({"done", 100, "Lõi WireGuard 1.1.1.1 đã sẵn sàng"});
    return {};
  }
  std::atomic<bool> missing{false};

 private:
  Gate& install_;
};

class Updates : public app::UpdateService {
 public:
  explicit Updates(Gate& check, Gate& download) : check_(check), download_(download) {}
  std::string EffectiveManifestURL() override {
    return "https://updates.example/downloads/dovrelinth-latest.json";
  }
  std::pair<updater::Status, util::Error> Check(std::stop_token ctx, const std::string& current,
                                                const std::string& url) override {
    updater::Status s;
    s.CurrentVersion = current;
    s.ManifestURL = url;
    if (util::Error err = check_.Pass(ctx)) return {s, err};
    std::string latest = Latest();
    s.CheckedAt = "12:00:00";
    if (latest.empty()) {
      s.LatestVersion = current;
      s.Message = "Bạn đang dùng bản mới nhất (v" + current + ")";
      return {s, {}};
    }
    s.LatestVersion = latest;
    s.Available = true;
    s.Message = "Có bản mới v" + latest;
    s.Notes = "Sửa lỗi kết nối lại sau khi máy ngủ";
    s.DownloadURL = "https://updates.example/downloads/dovrelinth-" + latest + ".exe";
    s.SHA256 = std::string(64, 'a');
    return {s, {}};
  }
  void CleanupOldBinary(std::stop_token, const fs::path&) override {}
  // Reports some progress, waits at the gate, then fails: the page's
  // downloading state and its error strip, never a swap.
  util::Result<fs::path> DownloadAndStage(std::stop_token ctx, const fs::path&,
                                          const updater::ProgressFunc& progress,
                                          const updater::Manifest&) override {
    if (progress) progress(42, "Đang tải 42%");
    if (util::Error err = download_.Pass(ctx)) return err;
    return util::Error::New("không tải được bản cập nhật: máy chủ thử không có tệp");
  }
  void SetLatest(std::string v) {
    std::lock_guard l(mu_);
    latest_ = std::move(v);
  }

 private:
  std::string Latest() {
    std::lock_guard l(mu_);
    return latest_;
  }
  Gate& check_;
  Gate& download_;
  std::mutex mu_;
  std::string latest_;
};

// Records what would have been started; starts nothing.
class Launcher : public app::Launcher {
 public:
  util::Error LaunchBrowser(const browser::BrowserKind& kind, bool isolated, const std::string& url,
                            const browser::RoutingSpec&) override {
    add(util::Json{{"op", "browser"}, {"kind", kind}, {"isolated", isolated}, {"url", url}});
    return {};
  }
  util::Error OpenHTTPSURL(const std::string& url) override {
    add(util::Json{{"op", "url"}, {"url", url}});
    return {};
  }
  util::Error StartProcess(const std::string& exe, const std::vector<std::string>& args) override {
    add(util::Json{{"op", "start"}, {"exe", exe}, {"args", args}});
    return {};
  }
  void ExitProcess(int code) override { add(util::Json{{"op", "exit"}, {"code", code}}); }
  util::Json Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void add(util::Json j) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(j));
  }
  std::mutex mu_;
  util::Json calls_ = util::Json::array();
};

// The Controller as web mode drives it, keeping the quit hook so that the
// closing of standard input can end the run the way the tray's quit does.
class Host : public entry::ControllerHost {
 public:
  using ControllerHost::ControllerHost;
  void SetWebQuit(std::function<void()> quit) override {
    {
      std::lock_guard l(mu_);
      quit_ = quit;
    }
    ControllerHost::SetWebQuit(std::move(quit));
  }
  void Quit() {
    std::function<void()> q;
    {
      std::lock_guard l(mu_);
      q = quit_;
    }
    if (q) q();
  }

 private:
  std::mutex mu_;
  std::function<void()> quit_;
};

// The files of a built front-end folder, as the embedded tree holds them.
struct DiskTree {
  std::map<std::string, std::string> contents;
  webui::FileTree tree;
};

bool LoadDist(const fs::path& dir, DiskTree& out) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "index.html", ec)) return false;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    out.contents["frontend/dist/" + fs::relative(it->path(), dir).generic_string()] = data.str();
  }
  for (const auto& [path, data] : out.contents) out.tree.emplace(path, data);
  return !ec;
}

std::string Reply(bool ok, util::Json extra = util::Json::object(), const std::string& err = "") {
  util::Json j = util::Json::object();
  j["ok"] = ok;
  if (!err.empty()) j["error"] = err;
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j.dump();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path distDir, dataDir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dist" && i + 1 < argc) {
      distDir = argv[++i];
    } else if (a == "--data" && i + 1 < argc) {
      dataDir = argv[++i];
    } else {
      std::cerr << "usage: webui_host [--dist DIR] [--data DIR]\n";
      return 2;
    }
  }
  DiskTree disk;
  if (!distDir.empty() && !LoadDist(distDir, disk)) {
    std::cerr << "no built page in " << distDir << "\n";
    return 2;
  }
  const webui::FileTree& files = distDir.empty() ? webui::EmbeddedFiles() : disk.tree;

  const bool ownData = dataDir.empty();
  if (ownData) {
    std::string tmpl = (fs::temp_directory_path() / "dv-webui-host-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dataDir = tmpl;
  }

  Gate connectGate, installGate, checkGate, downloadGate;
  auto engine = std::make_shared<Engine>(installGate);
  std::mutex connectMu;
  std::string connectFailure;
  engine->onConnect = [&](std::stop_token ctx) {
    if (util::Error err = connectGate.Pass(ctx)) return err;
    std::lock_guard l(connectMu);
    return connectFailure.empty() ? util::Error() : util::Error::New(connectFailure);
  };
  auto route = std::make_shared<app::fakes::Route>();
  route->Set(app::fakes::Route::Ethernet("192.0.2.1"));
  auto browsers = std::make_shared<app::fakes::Browsers>();
  browsers->Set({{"edge", "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"},
                 {"chrome", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"}});
  auto trays = std::make_shared<app::fakes::TrayMaker>();
  auto process = std::make_shared<app::fakes::Process>();
  process->exe = dataDir / "dovrelinth";
  auto updates = std::make_shared<Updates>(checkGate, downloadGate);
  auto launcher = std::make_shared<Launcher>();

  app::Deps deps;
  deps.route = route;
  deps.browsers = browsers;
  deps.diag = std::make_shared<app::fakes::Diag>();
  deps.tray = trays;
  deps.process = process;
  deps.updates = updates;
  deps.launcher = launcher;
  // Quick enough that a moved route shows within a test's patience.
  deps.timing.guardPeriod = 300ms;
  deps.timing.updateCheckDelay = 100ms;
  deps.timing.disableSettle = 1ms;

  auto log = std::make_shared<logging::RingLogger>();
  auto store = std::make_shared<config::Store>(dataDir / "state.json");
  auto policy = std::make_shared<browser::PolicyManager>(std::make_shared<app::fakes::Registry>());
  auto ctrl = app::NewControllerWithDeps(store, engine, policy, log, deps);
  ctrl->SetSystemProxyBackend(std::make_shared<app::fakes::SysProxy>());
  Host host(ctrl);

  // Commands arrive on standard input once the address is out; its end
  // stops the run.
  auto commands = [&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string cmd, arg;
      in >> cmd >> arg;
      std::string rest;
      std::getline(in >> std::ws, rest);
      std::string out;
      auto gate = [&]() -> Gate* {
        if (arg == "connect") return &connectGate;
        if (arg == "install") return &installGate;
        if (arg == "check") return &checkGate;
        if (arg == "download") return &downloadGate;
        return nullptr;
      };
      if ((cmd == "hold" || cmd == "release") && gate()) {
        cmd == "hold" ? gate()->Hold() : gate()->Release();
        out = Reply(true);
      } else if (cmd == "engine" && arg == "missing") {
        engine->missing = true;
        out = Reply(true);
      } else if (cmd == "fail" && arg == "connect") {
        std::lock_guard l(connectMu);
        connectFailure = rest;
        out = Reply(true);
      } else if (cmd == "update" && !arg.empty()) {
        updates->SetLatest(arg == "none" ? "" : arg);
        out = Reply(true);
      } else if (cmd == "tray" && arg == "toggle" && trays->tray && trays->tray->cb.OnToggle) {
        std::thread(trays->tray->cb.OnToggle).detach();
        out = Reply(true);
      } else if (cmd == "route" && !arg.empty()) {
        route->Set(app::fakes::Route::Ethernet(arg));
        out = Reply(true);
      } else if (cmd == "log" && !arg.empty()) {
        std::istringstream r(rest);
        std::string module, message;
        r >> module;
        std::getline(r >> std::ws, message);
        log->Add(arg, module, message);
        out = Reply(true);
      } else if (cmd == "mark" && !arg.empty()) {
        ctrl->emitEvent("host:mark", arg);
        out = Reply(true);
      } else if (cmd == "calls") {
        out = Reply(true, util::Json{{"launcher", launcher->Calls()}});
      } else {
        out = Reply(false, util::Json::object(), "unknown command: " + line);
      }
      std::cout << out << std::endl;
    }
    host.Quit();
  };

  webui::RunOptions opts;
  opts.openWindow = false;
  opts.openWindowFn = [](const std::string&) {
    return std::pair<std::string, util::Error>("none", util::Error());
  };
  opts.onURL = [&commands](const std::string& url) {
    std::cout << url << std::endl;
    std::thread(commands).detach();
  };
  util::Error err = webui::Run(host, files, opts);

  std::error_code ec;
  if (ownData) fs::remove_all(dataDir, ec);
  if (err) std::cerr << "web host: " << err << "\n";
  // The command reader may still be blocked on standard input and uses
  // what main owns: end without running destructors under it.
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}
