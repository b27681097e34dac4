/*
 * Finds an installed Edge or Chrome, builds its command line and starts it without waiting.
 * LaunchBrowser runs the steps in order: FindBrowserExe, then creating the profile folder
 * (isolated launches only), then BuildLaunchArgs, then the detached start. In the isolated branch,
 * traffic goes through the PAC URL from the PAC builder or, when that fails, straight through the
 * local SOCKS5 port.
 */
#include "browser/launcher.h"

#include <fmt/format.h>

#include "platform/process.h"
#include "util/fs.h"

namespace dovrelinth::browser {

BrowserExe FindBrowserExe(const BrowserKind& kind) {
  // Other kinds are refused before the platform is asked, so an unknown kind never reaches the
  // installation search.
  if (kind != kEdge && kind != kChrome) return {};
  std::string path = platform::FindBrowserExecutable(kind);
  if (path.empty()) return {};
  return {std::move(path), true};
}

std::filesystem::path IsolatedProfileDir(const std::filesystem::path& data_dir,
                                         const BrowserKind& kind) {
  return data_dir / fmt::format("{}-1111-profile", kind);
}

std::vector<std::string> BuildLaunchArgs(const LaunchSetup& setup, const BrowserKind& kind,
                                         bool isolated, const std::string& start_url,
                                         const RoutingSpec& spec, const NanoClock& now) {
  std::vector<std::string> args;
  if (isolated) {
    args.push_back("--user-data-dir=" + util::PathText(IsolatedProfileDir(setup.DataDir, kind)));
    args.push_back("--no-first-run");
    args.push_back("--no-default-browser-check");
    // Settings that give no PAC script still get a working window: the
    // whole browser goes through the local SOCKS5 proxy.
    if (auto pac = BuildPACHTTPURL(spec, now)) {
      args.push_back("--proxy-pac-url=" + *pac);
    } else {
      // This branch also runs when the PAC build fails, for example mode "domains" with no usable
      // entries; that error is dropped rather than reported.
      args.push_back(
          fmt::format("--proxy-server=socks5://127.0.0.1:{}", EffectivePort(spec.WarpPort)));
      args.push_back("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1");
    }
  }
  args.push_back(start_url.empty() ? setup.TracePage : start_url);
  return args;
}

util::Error LaunchBrowser(const LaunchSetup& setup, const BrowserKind& kind, bool isolated,
                          const std::string& start_url, const RoutingSpec& spec) {
  const BrowserExe exe = FindBrowserExe(kind);
  if (!exe.Found) return util::Errorf("không tìm thấy trình duyệt {} trên máy", kind);
  if (isolated) {
    // The folder is created before the start so the browser gets an existing directory; on failure
    // the file system's error is returned unchanged and nothing is launched.
    if (auto err = util::MakeDirs(IsolatedProfileDir(setup.DataDir, kind))) return err;
  }
  // No clock is passed, so each launch takes the system time and gets a fresh v= stamp in its PAC
  // URL.
  const auto args = BuildLaunchArgs(setup, kind, isolated, start_url, spec);
  if (auto err = platform::StartDetached(exe.Path, args))
    return util::Error::WrapText(fmt::format("không mở được {}: {}", kind, err.Message()), err);
  return {};
}

}  // namespace dovrelinth::browser
