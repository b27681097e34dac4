#include "util/fs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace u = dovrelinth::util;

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
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto missing = u::ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is("not_found"));
  // Writing into a missing folder fails without creating anything.
  EXPECT_TRUE(u::WriteFileAtomic(dir / "nofolder" / "x", "x"));
  fs::remove_all(dir);
}
