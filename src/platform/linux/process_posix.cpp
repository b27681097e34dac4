#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/process.h"

extern char** environ;

namespace dovrelinth::platform {
namespace {

class SpawnAttr {
 public:
  explicit SpawnAttr(bool new_session) {
    posix_spawnattr_init(&attr_);
    // The child starts with default signal handling and an empty mask,
    // whatever this process ignores or blocks (a browser needs SIGPIPE).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A detached program gets a session of its own, so that an interrupt
    // meant for this program does not reach it.
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

util::Result<pid_t> spawn(const std::string& exe, const std::vector<std::string>& args,
                          bool new_session) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SpawnAttr attr(new_session);
  // The child never reads this program's input.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec (missing file, no permission)
  // as its result, so a program that cannot run is an error here.
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::error_code ec(rc, std::generic_category());
    return util::Error::FromCode(ec, fmt::format("start {}: {}", exe, ec.message()));
  }
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

util::Error StartDetached(const std::string& exe, const std::vector<std::string>& args) {
  auto pid = spawn(exe, args, true);
  if (!pid) return pid.error();
  // Reaps the child whenever it ends, so that no zombie stays behind.
  std::thread([p = *pid] { waitFor(p); }).detach();
  return {};
}

util::Result<int> RunAndWait(const std::string& exe, const std::vector<std::string>& args) {
  auto pid = spawn(exe, args, false);
  if (!pid) return pid.error();
  return waitFor(*pid);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string FindInPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (!path.empty()) {
    const auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // Relative entries (and the empty one, meaning ".") would make the
    // result depend on the current folder; only absolute folders count.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

void PrepareProcess() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace dovrelinth::platform
