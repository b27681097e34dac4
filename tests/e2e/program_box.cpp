#include "program_box.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "util/fs.h"

extern char** environ;

namespace dovrelinth::e2e {
namespace fs = std::filesystem;

namespace {

// A stand-in for a browser (or xdg-open): it records its arguments, one a
// line, and a blank line after them, and opens nothing.
std::string RecorderScript(const fs::path& log) {
  return fmt::format(
      "#!/bin/sh\n"
      "{{ printf '%s\\n' \"$0\" \"$@\"; printf '\\n'; }} >> '{}'\n",
      log.string());
}

std::string RunOut(const std::vector<std::string>& argv) {
  std::string out;
  const int rc = Run(argv, &out);
  return rc == 0 ? std::string() : fmt::format("{} failed ({}): {}", argv[0], rc, out);
}

}  // namespace

std::string ProgramBox::Start() {
  const fs::path root = dir_.Path();
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);

  // 1. The program's own network: a veth pair into the simulated service's
  // namespace (where this thread is now), a default route through it.
  const int simNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (simNs < 0) return std::string("cannot open the service's namespace: ") + std::strerror(errno);
  const std::string simNsPath = fmt::format("/proc/{}/fd/{}", ::getpid(), simNs);
  std::string why;
  if (::unshare(CLONE_NEWNET) != 0) why = std::string("unshare: ") + std::strerror(errno);
  auto inSim = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", "--net=" + simNsPath});
    return argv;
  };
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", kProgramIface, "type", "veth", "peer", "name", "dvsvc0", "netns",
       simNsPath},
      inSim({"ip", "addr", "add", std::string(kGateway) + "/24", "dev", "dvsvc0"}),
      inSim({"ip", "addr", "add", std::string(kOtherGateway) + "/24", "dev", "dvsvc0"}),
      inSim({"ip", "link", "set", "dvsvc0", "up"}),
      {"ip", "addr", "add", "10.77.0.2/24", "dev", kProgramIface},
      {"ip", "link", "set", kProgramIface, "up"},
      {"ip", "route", "add", "default", "via", kGateway, "dev", kProgramIface},
  };
  for (const auto& step : steps) {
    if (!why.empty()) break;
    why = RunOut(step);
  }
  ::close(simNs);
  if (!why.empty()) return why;

  // 2. A machine-wide hive of our own: /var/lib seen by this process and
  // its children is an empty folder.
  if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0)
    return std::string("cannot mount over /var/lib: ") + std::strerror(errno);
  varLibMounted_ = true;

  // 3. Browsers: the names the program looks for on PATH are recorders, and
  // so is every browser or opener at a fixed path it could fall back to.
  const fs::path log = root / "browser-starts.log";
  for (const char* name : {"microsoft-edge", "google-chrome", "xdg-open", "zenity"}) {
    const fs::path p = bin / name;
    std::ofstream(p) << RecorderScript(log);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  for (const char* file : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/xdg-open",
                           "/usr/bin/zenity", "/usr/bin/microsoft-edge", "/usr/bin/google-chrome",
                           "/usr/bin/google-chrome-stable", "/usr/bin/microsoft-edge-stable"}) {
    if (!fs::exists(file)) continue;
    const fs::path stand = bin / "microsoft-edge";
    if (::mount(stand.c_str(), file, nullptr, MS_BIND, nullptr) != 0)
      return fmt::format("cannot cover {}: {}", file, std::strerror(errno));
    mounts_.push_back(file);
  }
  for (const char* folder : {"/usr/lib/chromium", "/opt/google", "/opt/microsoft"}) {
    if (!fs::is_directory(folder)) continue;
    if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0)
      return fmt::format("cannot cover {}: {}", folder, std::strerror(errno));
    mounts_.push_back(folder);
  }
  return {};
}

ProgramBox::~ProgramBox() {
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  if (varLibMounted_) ::umount2("/var/lib", MNT_DETACH);
}

ProgramBox::Instance ProgramBox::NewInstance(const std::string& name) const {
  Instance inst{fs::path(dir_.Path()) / name};
  fs::create_directories(inst.root / "local");
  fs::create_directories(inst.root / "home");
  return inst;
}

std::vector<std::string> ProgramBox::Env(const Instance& inst, const std::string& updateURL) const {
  static const char* dropped[] = {"DISPLAY",
                                  "WAYLAND_DISPLAY",
                                  "http_proxy",
                                  "https_proxy",
                                  "HTTP_PROXY",
                                  "HTTPS_PROXY",
                                  "all_proxy",
                                  "ALL_PROXY",
                                  "no_proxy",
                                  "NO_PROXY",
                                  "PATH",
                                  "HOME",
                                  "LOCALAPPDATA",
                                  "XDG_RUNTIME_DIR",
                                  "DOVRELINTH_UPDATE_URL",
                                  "SSH_CONNECTION",
                                  "SSH_CLIENT",
                                  "SSH_TTY"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const char* d : dropped) drop = drop || key == d;
    if (!drop) env.push_back(kv);
  }
  const fs::path root = dir_.Path();
  env.push_back("PATH=" + (root / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
  env.push_back("HOME=" + (inst.root / "home").string());
  env.push_back("LOCALAPPDATA=" + (inst.root / "local").string());
  env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  // Nothing listens on port 9: the silent check at start fails at once and
  // stays on loopback.
  env.push_back("DOVRELINTH_UPDATE_URL=" +
                (updateURL.empty() ? "https://127.0.0.1:9/dovrelinth-latest.json" : updateURL));
  return env;
}

std::vector<std::vector<std::string>> ProgramBox::BrowserStarts() const {
  std::vector<std::vector<std::string>> starts;
  std::ifstream in(fs::path(dir_.Path()) / "browser-starts.log");
  std::vector<std::string> cur;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!cur.empty()) starts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(line);
    }
  }
  return starts;
}

fs::path ProgramBox::MachineHive() const { return "/var/lib/dovrelinth/registry/hklm.json"; }

bool ProgramBox::MoveDefaultRoute(const std::string& gateway) {
  return Run({"ip", "route", "replace", "default", "via", gateway, "dev", kProgramIface}) == 0;
}

util::Json ReadJSONFile(const fs::path& path) {
  auto text = util::ReadFile(path);
  if (!text) return nullptr;
  auto j = util::ParseJSON(*text);
  return j ? *j : util::Json(nullptr);
}

void WriteJSONFile(const fs::path& path, const util::Json& value) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << value.dump(2) << "\n";
}

}  // namespace dovrelinth::e2e
