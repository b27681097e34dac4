/*
 * Gives each test a unique folder made by mkdtemp under the system temp path and removes it
 * recursively on destruction, ignoring errors; copying is disabled so only one owner removes it.
 */
#pragma once
// A fresh temporary folder per test, removed afterwards.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace dovrelinth::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dvtest-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dovrelinth::testing
