#include "platform/linux/browser_find.h"

#include <array>

#include "platform/process.h"

namespace dovrelinth::platform {
namespace linux_impl {
namespace {

struct Where {
  std::string_view kind;
  std::array<std::string_view, 3> names;    // looked up on the search path, in order
  std::array<std::string_view, 6> folders;  // then these files, in order
};

// Debian's and the vendors' packages put their launchers in /usr/bin and the
// browsers themselves under /opt; Chromium stands in for Chrome.
constexpr std::array<Where, 2> kWhere = {{
    {"edge",
     {"microsoft-edge", "microsoft-edge-stable", ""},
     {"/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable",
      "/opt/microsoft/msedge/microsoft-edge", "/opt/microsoft/msedge/msedge", "", ""}},
    {"chrome",
     {"google-chrome", "google-chrome-stable", "chromium"},
     {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/opt/google/chrome/google-chrome",
      "/opt/google/chrome/chrome", "/usr/bin/chromium", "/usr/lib/chromium/chromium"}},
}};

}  // namespace

std::string FindBrowserExecutableIn(std::string_view kind, std::string_view root) {
  for (const auto& w : kWhere) {
    if (w.kind != kind) continue;
    for (auto name : w.names) {
      if (name.empty()) continue;
      if (std::string p = FindInPath(name); !p.empty()) return p;
    }
    for (auto file : w.folders) {
      if (file.empty()) continue;
      std::string p = std::string(root) + std::string(file);
      if (IsExecutableFile(p)) return p;
    }
  }
  return {};
}

}  // namespace linux_impl

std::string FindBrowserExecutable(std::string_view kind) {
  return linux_impl::FindBrowserExecutableIn(kind, "");
}

}  // namespace dovrelinth::platform
