/*
 * Tests, on Windows, the platform helpers that name the running executable, write and create files
 * with error codes, and turn a Unix time into a local calendar date. Each test reads back what it
 * wrote through slurp, so the checks depend on the bytes on disk rather than on any result the
 * helper reports.
 */
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/exe.h"
#include "platform/file.h"
#include "win_test_util.h"

namespace dovrelinth::platform {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WindowsBase, ExecutableStartsWithItsPlatformMagic) {
  const fs::path exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.extension(), ".exe");
  EXPECT_EQ(ExecutableMagic(), "MZ");
  EXPECT_EQ(slurp(exe).substr(0, 2), ExecutableMagic());
}

// The second, shorter write must replace the first text entirely; without truncation "short" would
// be followed by the rest of the longer text.
TEST(WindowsBase, WriteFileSyncedCreatesAndTruncates) {
  TempDir dir;
  const fs::path p = dir.path / "state.json";
  ASSERT_FALSE(
      WriteFileSynced(p, "a longer first text", fs::perms::owner_read | fs::perms::owner_write));
  ASSERT_FALSE(WriteFileSynced(p, "short", fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_EQ(slurp(p), "short");
  // A missing parent folder must fail with an error that carries a nonzero code.
  auto err = WriteFileSynced(dir.path / "missing" / "x", "x", fs::perms::owner_all);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Code());
}

TEST(WindowsBase, CreateFileForWriteReportsAccessDenied) {
  TempDir dir;
  const fs::path p = dir.path / "app.exe.new";
  auto f = CreateFileForWrite(p, fs::perms::owner_all);
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(std::fwrite("MZ..", 1, 4, *f), 4u);
  EXPECT_FALSE(SyncFile(*f));
  std::fclose(*f);
  EXPECT_EQ(slurp(p), "MZ..");

  // A folder cannot be opened as a file: that is "access denied" (a
  // read-only file would do on Windows, but Wine running as root ignores it).
  auto denied = CreateFileForWrite(dir.path, fs::perms::owner_all);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(kPermissionDenied)) << denied.error();

  // A missing path must not be reported as a permission error, so callers can tell the two apart.
  auto missing = CreateFileForWrite(dir.path / "no" / "such", fs::perms::owner_all);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(kPermissionDenied));
}

TEST(WindowsBase, LocalTimeGivesTheCalendarDate) {
  // 2023-11-14 22:13:20 UTC: the same date in every time zone within ±1 h.
  const std::tm tm = LocalTime(1700000000);
  // tm_year counts from 1900 and tm_mon from zero: 123 is 2023 and 10 is November.
  EXPECT_EQ(tm.tm_year, 123);
  EXPECT_EQ(tm.tm_mon, 10);
  EXPECT_EQ(tm.tm_mday, 14);
}

}  // namespace
}  // namespace dovrelinth::platform
