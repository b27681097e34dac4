#pragma once
// Finding Edge or Chrome and starting it, plainly or in an isolated profile
// bound to the local proxy.
#include <filesystem>
#include <string>
#include <vector>

#include "browser/pac.h"
#include "browser/types.h"
#include "util/error.h"

namespace dovrelinth::browser {

// What a launch takes from the program around it.
struct LaunchSetup {
  std::filesystem::path DataDir;  // the application's data folder: isolated profiles go in it
  std::string TracePage;          // the public trace page: the start page when none is given
};

struct BrowserExe {
  std::string Path;  // full path of an existing executable file
  bool Found = false;
};

// Where the browser of this kind ("edge" or "chrome") is installed. Any other
// kind is not found.
BrowserExe FindBrowserExe(const BrowserKind& kind);

// The isolated profile folder of a kind: "<kind>-1111-profile" in data_dir.
std::filesystem::path IsolatedProfileDir(const std::filesystem::path& data_dir,
                                         const BrowserKind& kind);

// The command-line arguments of a launch of kind, start URL last (the
// setup's trace page when empty). Isolated: own profile folder in the
// setup's data folder, no first-run pages, and the PAC URL of spec, or the
// local SOCKS5 proxy when spec gives no PAC URL.
std::vector<std::string> BuildLaunchArgs(const LaunchSetup& setup, const BrowserKind& kind,
                                         bool isolated, const std::string& start_url,
                                         const RoutingSpec& spec, const NanoClock& now = {});

// Finds and starts the browser without waiting for it. Fails with "không
// tìm thấy trình duyệt %s trên máy", "không mở được %s: %w", or the file
// system's error when the profile folder cannot be created.
util::Error LaunchBrowser(const LaunchSetup& setup, const BrowserKind& kind, bool isolated,
                          const std::string& start_url, const RoutingSpec& spec);

}  // namespace dovrelinth::browser
