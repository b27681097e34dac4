#pragma once
// Small helpers for the Windows tests.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace dovrelinth::platform {

// A fresh folder below the temp folder, removed with its content.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("dv-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A registry key path below HKCU\Software unique to this test run, deleted
// with everything below it.
struct TempRegKey {
  std::string path;
  TempRegKey() {
    static std::atomic<int> n{0};
    path = "Software\\DovrelinthTest\\" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(n++);
  }
  ~TempRegKey() {
    const std::wstring w(path.begin(), path.end());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, w.c_str());
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, w.c_str());
  }
};

}  // namespace dovrelinth::platform
