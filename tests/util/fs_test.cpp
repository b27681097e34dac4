#include "util/fs.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace u = dovrelinth::util;

// Permission bits: on Windows the folder's access list protects the file.
TEST(Fs, AtomicWriteIsTheOwnersAlone) {
  fs::path dir = fs::temp_directory_path() / ("dvfs-mode-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_FALSE(u::MakeDirs(dir));
  ASSERT_FALSE(u::WriteFileAtomic(dir / "f.json", "one"));
  EXPECT_EQ(fs::status(dir / "f.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

TEST(Fs, AtomicWriteReplacesAndLeavesNoTemp) {
  fs::path dir = fs::temp_directory_path() / ("dvfs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_FALSE(u::MakeDirs(dir / "a" / "b"));
  fs::path p = dir / "a" / "b" / "f.json";
  ASSERT_FALSE(u::WriteFileAtomic(p, "one"));
  ASSERT_FALSE(u::WriteFileAtomic(p, "two"));
  auto r = u::ReadFile(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "two");
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  auto missing = u::ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is("not_found"));
  // Writing into a missing folder fails without creating anything.
  EXPECT_TRUE(u::WriteFileAtomic(dir / "nofolder" / "x", "x"));
  fs::remove_all(dir);
}

// A path that exists but cannot be read as a file (a folder where the file
// should be) is an error value, never an exception.
TEST(Fs, ReadingAFolderIsAnError) {
  fs::path dir = fs::temp_directory_path() / ("dvfs-dir-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_FALSE(u::MakeDirs(dir / "state.json"));
  u::Result<std::string> r = std::string();
  EXPECT_NO_THROW(r = u::ReadFile(dir / "state.json"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is("not_found"));
  EXPECT_NE(r.error().Message().find("state.json"), std::string::npos) << r.error();
  fs::remove_all(dir);
}
