#pragma once
// A throw-away Wine prefix for tests that run Windows executables (Linux
// side; the tests of tests/package).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace dovrelinth::testsupport {

// A throw-away Wine prefix set to Windows 10 with no graphics driver; its
// wineserver is stopped and the folder removed at the end.
class WinePrefix {
 public:
  ~WinePrefix() {
    if (dir_.empty()) return;
    e2e::Run(Cmd({"wineserver", "-k"}), nullptr);
    e2e::Run(Cmd({"wineserver", "-w"}), nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Create(const std::filesystem::path& dir) {
    dir_ = dir;
    std::filesystem::create_directories(dir_);
    const std::filesystem::path setup = dir_.parent_path() / "prefix-setup.reg";
    std::ofstream(setup) << "Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_CURRENT_USER\\Software\\Wine]\n\"Version\"=\"win10\"\n\n"
                            "[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\n\"Graphics\"=\"null\"\n";
    std::string out;
    if (e2e::Run(Cmd({Binary(), "reg", "import", "Z:" + setup.string()}), &out) != 0)
      return "cannot create a Wine prefix: " + out;
    return {};
  }
  // Wine reads the Linux environment as UTF-8 and gives programs the legacy
  // code page 1252 unless their manifest asks for UTF-8, so that text outside
  // 1252 shows whether the manifest took effect.
  std::vector<std::pair<std::string, std::string>> Env() const {
    return {{"WINEPREFIX", dir_.string()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"}};
  }
  std::vector<std::string> Cmd(std::vector<std::string> argv) const {
    std::vector<std::string> full = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    for (const auto& [k, v] : Env()) full.push_back(k + "=" + v);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  // The program's data folder inside the prefix (Wine sets LOCALAPPDATA).
  std::filesystem::path DataDir() const {
    std::error_code ec;
    for (const auto& u : std::filesystem::directory_iterator(dir_ / "drive_c" / "users", ec)) {
      const std::filesystem::path d = u.path() / "AppData" / "Local" / "Orvantix" / "1111-orvantix";
      if (std::filesystem::is_directory(d)) return d;
    }
    return {};
  }
  static std::string Binary() {
    for (const char* p : {"/usr/bin/wine64", "/usr/bin/wine"})
      if (::access(p, X_OK) == 0) return p;
    return "wine";
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace dovrelinth::testsupport
