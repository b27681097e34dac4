#pragma once
// Helpers for tests that build their own network namespaces: entering a
// fresh namespace, running commands and background processes, waiting for
// them to be ready. Linux only (test code).
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace dovrelinth::e2e {

// Directory of the e2e helper scripts (dnsd.py, httpd.py, wgpeer.py).
std::string ScriptDir();

// Moves the whole process into a new, empty network namespace (only "lo",
// brought up). Call before any thread starts; the result is remembered, so
// later calls return the first answer. Empty on success, else why not.
std::string EnterPrivateNetns();

// Runs argv, waits, returns the exit status (-1 when it cannot start).
// Output goes to *out when given, else to the test's stderr.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr);
// Runs argv and fails the current test (ADD_FAILURE) when it does not exit 0.
bool MustRun(const std::vector<std::string>& argv);

// Whether an executable is on PATH.
bool HaveTool(const std::string& name);

// A background process, stopped (SIGTERM, then SIGKILL) when destroyed.
class Process {
 public:
  Process() = default;
  // Output goes to log_path (appended), or nowhere when it is empty.
  explicit Process(const std::vector<std::string>& argv, const std::string& log_path = {});
  ~Process();
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Waits until path exists (true) or the timeout passes (false).
bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout);

// A fresh temporary directory, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace dovrelinth::e2e
