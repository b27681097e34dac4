#pragma once
// The process entry: start-up log, one instance, the Controller, and the
// user-interface host.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace dovrelinth::entry {

// "startup.log" in the data folder: emptied at every start, one line per
// call, each written by opening the file for appending and closing it.
class StartupLog {
 public:
  explicit StartupLog(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& Path() const { return path_; }
  // Empties the file (creating the folder and the file when missing).
  void Reset() const;
  // "[YYYY-MM-DD HH:MM:SS] message\n"; a line that cannot be written is dropped.
  void Append(const std::string& message) const;
  template <typename... Args>
  void Appendf(fmt::format_string<Args...> f, Args&&... args) const {
    Append(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::filesystem::path path_;
};

// Any argument after the program path that is "--web" (trimmed, any case).
bool hasWebFlag(const std::vector<std::string>& args);
// Likewise for "--no-window" and "--help"/"-h".
bool hasFlag(const std::vector<std::string>& args, const std::string& flag);

// A list the way the start line shows it: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// The text the last-resort handler writes: "PANIC: <what>\n<stack>".
std::string PanicText(const std::string& what, const std::string& stack);

// The whole entry; returns the process exit code.
int Main(const std::vector<std::string>& args);

}  // namespace dovrelinth::entry
