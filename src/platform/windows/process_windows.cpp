// Starting programs with CreateProcessW (never through a shell), and
// finding the browsers through App Paths and their usual install folders.
#include <windows.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/registry_windows.h"
#include "platform/windows/win_util.h"

namespace dovrelinth::platform {
namespace {

namespace fs = std::filesystem;

struct ProcessInfo {
  PROCESS_INFORMATION pi{};
  ~ProcessInfo() {
    if (pi.hThread != nullptr) ::CloseHandle(pi.hThread);
    if (pi.hProcess != nullptr) ::CloseHandle(pi.hProcess);
  }
};

util::Error start(const std::string& exe, const std::vector<std::string>& args, bool detached,
                  ProcessInfo& out) {
  auto app = win::Utf16(exe);
  if (!app) return app.error();
  auto cmd = win::Utf16(BuildCommandLine(exe, args));
  if (!cmd) return cmd.error();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // A detached program gets a process group of its own, so that an
  // interrupt meant for this program does not reach it; no handle of ours
  // is inherited.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (detached ? CREATE_NEW_PROCESS_GROUP : 0);
  if (!::CreateProcessW(app->c_str(), cmd->data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &si, &out.pi))
    return util::Error::Wrap(fmt::format("start {}", exe), win::LastError());
  return {};
}

std::string envOrEmpty(const char* name) {
  auto w = win::Utf16(name);
  if (!w) return {};
  const DWORD n = ::GetEnvironmentVariableW(w->c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(w->c_str(), buf.data(), n);
  if (got == 0 || got >= n) return {};
  return win::Utf8(buf.c_str(), static_cast<int>(got));
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(fs::u8path(path), ec);
}

struct Where {
  std::string_view kind;
  std::string_view app_paths_key;
  std::array<const char*, 3> env;  // folder candidates, in order
  std::string_view suffix;         // the path below each folder
};

constexpr std::array<Where, 2> kWhere = {{
    {"edge",
     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe",
     {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"},
     "Microsoft\\Edge\\Application\\msedge.exe"},
    {"chrome",
     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe",
     {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"},
     "Google\\Chrome\\Application\\chrome.exe"},
}};

}  // namespace

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped;
    // elsewhere they stand for themselves.
    if (c == '"')
      out.append(slashes * 2 + 1, '\\');
    else
      out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string BuildCommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string out = QuoteWindowsArg(exe);
  for (const auto& a : args) {
    out += ' ';
    out += QuoteWindowsArg(a);
  }
  return out;
}

util::Error StartDetached(const std::string& exe, const std::vector<std::string>& args) {
  ProcessInfo p;
  return start(exe, args, true, p);
}

util::Result<int> RunAndWait(const std::string& exe, const std::vector<std::string>& args) {
  ProcessInfo p;
  if (auto err = start(exe, args, false, p)) return err;
  ::WaitForSingleObject(p.pi.hProcess, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(p.pi.hProcess, &code)) return win::LastError();
  return static_cast<int>(code);
}

bool IsExecutableFile(const std::string& path) { return fileExists(path); }

std::string FindInPath(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return {};
  // Only folders of PATH, never the current folder; the name as given, then
  // with the executable extension.
  std::string_view path = envOrEmpty("PATH");
  const std::string env = std::string(path);
  path = env;
  while (!path.empty()) {
    const auto semi = path.find(';');
    std::string_view dir = path.substr(0, semi);
    path = semi == std::string_view::npos ? std::string_view() : path.substr(semi + 1);
    if (dir.empty() || !fs::u8path(std::string(dir)).is_absolute()) continue;
    for (std::string_view ext : {"", ".exe"}) {
      std::string candidate = std::string(dir) + "\\" + std::string(name) + std::string(ext);
      if (fileExists(candidate)) return candidate;
    }
  }
  return {};
}

std::string findBrowserExeWith(std::string_view kind, RegBackend& reg,
                               const std::function<std::string(const char*)>& getenv) {
  for (const auto& w : kWhere) {
    if (w.kind != kind) continue;
    // The App Paths value is used as stored: a quoted value names no file.
    for (std::string_view scope : {kScopeHKLM, kScopeHKCU}) {
      auto v = reg.GetString(scope, w.app_paths_key, "");
      if (v && v->has_value() && !(*v)->empty() && fileExists(**v)) return **v;
    }
    for (const char* var : w.env) {
      const std::string base = getenv(var);
      if (base.empty()) continue;
      std::string p = base;
      if (p.back() != '\\' && p.back() != '/') p += '\\';
      p += w.suffix;
      if (fileExists(p)) return p;
    }
  }
  return {};
}

std::string FindBrowserExecutable(std::string_view kind) {
  WindowsRegBackend reg;
  return findBrowserExeWith(kind, reg, envOrEmpty);
}

// Windows has no signal for a write to a closed pipe: such a write fails.
void PrepareProcess() {}

}  // namespace dovrelinth::platform
