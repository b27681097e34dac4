#pragma once
// Web mode: the local web UI server, the Controller started in web mode, a
// browser app window, and a wait until something asks the process to stop.
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "util/error.h"
#include "webui/assets.h"
#include "webui/server.h"

namespace dovrelinth::runtime {
class Runtime;
}

namespace dovrelinth::webui {

// The Controller as web mode drives it.
class WebHost : public Backend {
 public:
  // A callback the tray's show entry calls in web mode.
  virtual void SetWebOpen(std::function<void()> open) = 0;
  // Records web mode and runs the common start-up; returns when it is done.
  // stop stops when the run ends.
  virtual void StartupWebMode(std::stop_token stop, const std::string& url) = 0;
  virtual void Shutdown(std::stop_token stop) = 0;
};

struct RunOptions {
  // The process's runtime; the server serves on it and signals are watched
  // on it. Without one (tests), Run makes a small one of its own for the run.
  runtime::Runtime* runtime = nullptr;
  // false: never open a browser window or a message box (servers without a
  // desktop); the address still reaches onURL.
  bool openWindow = true;
  // Told the base URL once the server listens.
  std::function<void(const std::string&)> onURL;
  ServerOptions server;
  // The data folder; the app window's browser profile lives in it.
  std::filesystem::path dataDir;
  // Opens the app window; openWebUIWindow unless a test replaces it.
  std::function<std::pair<std::string, util::Error>(const std::string&)> openWindowFn;
};

// Runs web mode until an interrupt/termination signal or the server's
// shutdown signal. Returns the failure of building or starting the server,
// or of the final server shutdown.
util::Error Run(WebHost& ctrl, const FileTree& files, RunOptions opts = {});

// Opens the page in an Edge or Chrome app window; gives the executable
// started, or "default-browser" (with that attempt's error) when neither
// could be started.
std::pair<std::string, util::Error> openWebUIWindow(const std::string& baseURL,
                                                    const std::filesystem::path& dataDir);

// The machine services openWebUIWindow uses; tests replace them.
struct AppWindowDeps {
  std::function<std::string(const std::string& kind)> find;  // "" when not installed
  std::function<util::Error(const std::string&, const std::vector<std::string>&)> start;
  std::function<util::Error(const std::string&)> openLocalURL;
  std::function<void(const std::string&, const std::string&)> infoBox;
  bool disableGPU = false;
  // The folder that holds the profile folder "webui-app-profile".
  std::filesystem::path dataDir;
};
AppWindowDeps RealAppWindowDeps(const std::filesystem::path& dataDir);
std::pair<std::string, util::Error> openWebUIWindowWith(const std::string& baseURL,
                                                        const AppWindowDeps& deps);

// The app window's command line, "--disable-gpu" last when asked for.
std::vector<std::string> AppWindowArgs(const std::string& baseURL, const std::string& profileDir,
                                       bool disableGPU);

}  // namespace dovrelinth::webui
