#pragma once
// Test helpers: fake executables that record their arguments, environment
// overrides restored after the test, and waiting on files with a deadline.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/fs.h"

namespace dovrelinth::testing {

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes an executable script at path that stores its arguments, one per
// line, in record (through a temporary file and a rename, so that a reader
// sees all or nothing), then exits with exit_code.
inline void WriteRecorder(const std::filesystem::path& path, const std::filesystem::path& record,
                          int exit_code = 0) {
  std::ofstream(path) << "#!/bin/sh\n"
                      << "printf '%s\\n' \"$@\" > '" << record.string() << ".part'\n"
                      << "if read -r line; then echo \"stdin:$line\" >> '" << record.string()
                      << ".part'; fi\n"
                      << "/bin/mv '" << record.string() << ".part' '" << record.string() << "'\n"
                      << "exit " << exit_code << "\n";
  ::chmod(path.c_str(), 0755);
}

// Waits (generously) until path exists, then gives its lines.
inline std::optional<std::vector<std::string>> WaitForLines(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Children of this process that have ended but were not reaped.
inline int ZombieChildren() {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") ++n;
  }
  return n;
}

}  // namespace dovrelinth::testing
