/*
 * Builds the program's view of the machine. The calling thread moves into a new network namespace
 * that a veth pair wires to the simulated service's namespace. tmpfs is mounted over the browser
 * policy roots, and a script that does nothing is bind-mounted over browser and opener paths. Each
 * mount is recorded in mounts_ as soon as it succeeds, and the destructor undoes them in reverse
 * order. UncoverChromium takes entries out early. The policy helpers act on the folders that Start
 * set up.
 */
#include "program_box.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "util/fs.h"

namespace dovrelinth::e2e {
namespace fs = std::filesystem;

namespace {

// Where the browsers' policy folders live (see PolicyFolders).
constexpr const char* kPolicyRoots[] = {"/etc/opt", "/etc/chromium"};

std::string RunOut(const std::vector<std::string>& argv) {
  std::string out;
  const int rc = Run(argv, &out);
  // An empty string means success. Otherwise the text names the command, its status and its
  // output.
  return rc == 0 ? std::string() : fmt::format("{} failed ({}): {}", argv[0], rc, out);
}

}  // namespace

std::string ProgramBox::Start() {
  const fs::path root = dir_.Path();

  // 1. The program's own network: a veth pair into the simulated service's
  // namespace (where this thread is now), a default route through it.
  const int simNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (simNs < 0) return std::string("cannot open the service's namespace: ") + std::strerror(errno);
  // A path through /proc/<pid>/fd keeps the old namespace reachable by nsenter and ip after this
  // thread has left it.
  const std::string simNsPath = fmt::format("/proc/{}/fd/{}", ::getpid(), simNs);
  std::string why;
  // A failure here is stored in why, so the loop below skips every step while simNs is still
  // closed.
  if (::unshare(CLONE_NEWNET) != 0) why = std::string("unshare: ") + std::strerror(errno);
  // The lambda prefixes nsenter, so the command runs in the service's namespace.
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
    // The steps stop at the first failure.
    if (!why.empty()) break;
    why = RunOut(step);
  }
  ::close(simNs);
  if (!why.empty()) return why;

  // 2. Policy folders of our own. The memory file systems are checked
  // before anything is written: a test must never change the machine's.
  for (const char* folder : kPolicyRoots) {
    if (!fs::is_directory(folder))
      return fmt::format("{} does not exist (is chromium installed?)", folder);
    if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0)
      return fmt::format("cannot mount over {}: {}", folder, std::strerror(errno));
    // The mount is recorded before it is verified, so the destructor removes it even when the
    // check below fails.
    mounts_.push_back(folder);
    struct statfs st {};
    // statfs confirms that the path now resolves to a tmpfs (TMPFS_MAGIC), not to the disk
    // underneath.
    if (::statfs(folder, &st) != 0 || st.f_type != TMPFS_MAGIC)
      return fmt::format("{} is not a private memory file system", folder);
  }
  // The managed folders are created inside the fresh tmpfs roots.
  for (const auto& folder : PolicyFolders()) fs::create_directories(folder);

  // 3. Browsers and openers at fixed paths open nothing.
  const fs::path noop = root / "opens-nothing";
  // The temporary ofstream closes at the end of the statement, before the permissions change.
  std::ofstream(noop) << "#!/bin/sh\nexit 0\n";
  // This gives mode 0744, so the script can be executed.
  fs::permissions(noop, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  for (const char* file : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/xdg-open",
                           "/usr/bin/zenity", "/usr/bin/microsoft-edge", "/usr/bin/google-chrome",
                           "/usr/bin/google-chrome-stable", "/usr/bin/microsoft-edge-stable"}) {
    // A bind mount needs an existing target, so absent files are skipped.
    if (!fs::exists(file)) continue;
    if (::mount(noop.c_str(), file, nullptr, MS_BIND, nullptr) != 0)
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
  // Unmounting in reverse undoes inner mounts before outer ones. MNT_DETACH detaches even a mount
  // that is busy.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

// This only joins the path; nothing is created.
fs::path ProgramBox::Root(const std::string& name) const { return fs::path(dir_.Path()) / name; }

std::vector<fs::path> ProgramBox::PolicyFolders() {
  return {"/etc/opt/chrome/policies/managed", "/etc/chromium/policies/managed",
          "/etc/opt/edge/policies/managed"};
}

util::Json ProgramBox::ReadPolicies() const {
  util::Json out = util::Json::object();
  for (const auto& folder : PolicyFolders()) {
    util::Json files = util::Json::object();
    std::error_code ec;
    // For a folder that is missing, ec is set and the loop runs zero times, so the folder maps to
    // {}.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      auto text = util::ReadFile(e.path());
      auto j = text ? util::ParseJSON(*text) : util::Result<util::Json>(util::Json(nullptr));
      // A file whose text does not parse as JSON is stored as its text.
      files[e.path().filename().string()] = j ? *j : util::Json(text.value_or("?"));
    }
    out[folder.string()] = files;
  }
  return out;
}

void ProgramBox::WritePolicies(const util::Json& policies) const {
  // The outer keys are folder paths and the inner keys are file names. Named files are overwritten
  // and others are left alone.
  for (const auto& [folder, files] : policies.items())
    for (const auto& [name, content] : files.items())
      WriteJSONFile(fs::path(folder) / name, content);
}

bool ProgramBox::SetPoliciesWritable(bool writable) {
  const unsigned long flags = MS_REMOUNT | (writable ? 0 : MS_RDONLY);
  // Stops at the first failure, which leaves earlier roots already remounted.
  for (const char* folder : kPolicyRoots)
    if (::mount(nullptr, folder, nullptr, flags, "mode=0755") != 0) return false;
  return true;
}

void ProgramBox::UncoverChromium() {
  // Only paths that Start recorded are unmounted, so a repeated call finds nothing and does
  // nothing.
  for (const char* path : {"/usr/bin/chromium", "/usr/lib/chromium"}) {
    auto it = std::find(mounts_.begin(), mounts_.end(), path);
    if (it == mounts_.end()) continue;
    ::umount2(path, MNT_DETACH);
    mounts_.erase(it);
  }
}

bool ProgramBox::MoveDefaultRoute(const std::string& gateway) {
  // replace is used instead of add because Start already installed a default route. The command
  // acts in the calling thread's namespace.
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
  // The JSON is written with an indent of 2, followed by a trailing newline.
  std::ofstream(path) << value.dump(2) << "\n";
}

}  // namespace dovrelinth::e2e
