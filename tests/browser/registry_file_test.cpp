// The Linux file-backed registry, alone and under two policy managers.
#include "platform/linux/registry_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "browser/policy.h"
#include "util/fs.h"
#include "util/json.h"

namespace dovrelinth::platform::linux_impl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kKey = "SOFTWARE\\Policies\\Microsoft\\Edge";

// Each test gets a fresh temporary root with separate machine and user registry folders under it.
// The folders are not created here, so tests can check whether the backend creates them.
class FileRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dv-registry-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place and creates the folder, so it needs the
    // writable buffer from data(); a null return means no folder was made, and the assertion ends
    // SetUp.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    machine = root / "machine" / "registry";
    user = root / "user" / "registry";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload, so a missing or partly removed tree never throws during teardown.
    fs::remove_all(root, ec);
  }
  std::shared_ptr<FileRegBackend> backend() {
    // Each call builds a new backend over the same two folders; tests use this to show that state
    // lives only in the files.
    return std::make_shared<FileRegBackend>(machine, user);
  }
  // Fails the current test on an error result but still returns nullopt, so callers can compare a
  // read against nullopt without unwrapping the error.
  static std::optional<std::string> get(RegBackend& r, std::string_view scope, std::string_view key,
                                        std::string_view name) {
    auto v = r.GetString(scope, key, name);
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() ? *v : std::nullopt;
  }

  fs::path root, machine, user;
};

TEST_F(FileRegistryTest, StringValuesWithRegistrySemantics) {
  auto reg = backend();
  // Absent hive, key or value: not an error, on read or delete.
  EXPECT_EQ(get(*reg, "HKCU", kKey, "ProxyMode"), std::nullopt);
  // The error object is false on success: deleting from a hive that does not exist succeeds and,
  // as the next line checks, creates no folder.
  EXPECT_FALSE(reg->DeleteValue("HKCU", kKey, "ProxyMode"));
  EXPECT_FALSE(fs::exists(user));

  // Values go under two keys in the user hive and one in the machine hive, so later reads show
  // they stay apart. The URL's &, < and > check that text comes back byte for byte.
  ASSERT_FALSE(reg->SetString("HKCU", kKey, "ProxyMode", "pac_script"));
  ASSERT_FALSE(reg->SetString("HKCU", kKey, "ProxyPacUrl", "http://a/?x=1&y=<2>"));
  ASSERT_FALSE(reg->SetString("HKCU", "SOFTWARE\\Other", "ProxyMode", "other"));
  ASSERT_FALSE(reg->SetString("HKLM", kKey, "ProxyMode", "machine"));
  EXPECT_EQ(get(*reg, "HKCU", kKey, "ProxyPacUrl"), "http://a/?x=1&y=<2>");
  // Scopes other than exactly "HKLM" are the user's hive.
  EXPECT_EQ(get(*reg, "hkcu", kKey, "ProxyMode"), "pac_script");
  EXPECT_EQ(get(*reg, "HKLM", kKey, "ProxyMode"), "machine");
  // Keys and names match without regard to case; the stored spelling stays.
  EXPECT_EQ(get(*reg, "HKCU", "software\\policies\\microsoft\\EDGE", "proxymode"), "pac_script");
  // Writing with a different spelling of both the key and the name replaces the existing value
  // instead of adding a second entry, so the original spelling then reads "direct".
  ASSERT_FALSE(
      reg->SetString("HKCU", "Software\\Policies\\Microsoft\\Edge", "PROXYMODE", "direct"));
  EXPECT_EQ(get(*reg, "HKCU", kKey, "ProxyMode"), "direct");

  // Deleting by a name in another case removes only that value; the sibling value and the other
  // key survive.
  ASSERT_FALSE(reg->DeleteValue("HKCU", kKey, "proxymode"));
  EXPECT_EQ(get(*reg, "HKCU", kKey, "ProxyMode"), std::nullopt);
  EXPECT_EQ(get(*reg, "HKCU", kKey, "ProxyPacUrl"), "http://a/?x=1&y=<2>");
  EXPECT_EQ(get(*reg, "HKCU", "SOFTWARE\\Other", "ProxyMode"), "other");

  // A fresh backend sees the same files; the user's hive is private.
  EXPECT_EQ(get(*backend(), "HKCU", kKey, "ProxyPacUrl"), "http://a/?x=1&y=<2>");
  // Both hive files now exist: the user hive must be mode 0600 and the machine hive 0644, and no
  // temporary file may remain after the writes.
  struct stat st {};
  ASSERT_EQ(::stat((user / kUserHiveFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((machine / kMachineHiveFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(user / (std::string(kUserHiveFile) + ".tmp")));

  // A value name with an embedded NUL (three bytes: a, NUL, b) is rejected with an error.
  EXPECT_TRUE(reg->SetString("HKCU", kKey, std::string("a\0b", 3), "x"));
}

TEST_F(FileRegistryTest, ForeignTypesAndDamagedFiles) {
  auto reg = backend();
  ASSERT_FALSE(util::MakeDirs(user));
  const fs::path hive = user / kUserHiveFile;
  // Seeds the hive directly with a number for ProxyMode, as if another writer had stored a
  // non-string value.
  ASSERT_FALSE(util::WriteFileAtomic(
      hive, R"({"SOFTWARE\\Policies\\Microsoft\\Edge": {"ProxyMode": 1, "Keep": "k"}})"));
  auto v = reg->GetString("HKCU", kKey, "ProxyMode");
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.error().Message(), HasSubstr("is not a string"));
  // A write still replaces the number, and the unrelated value Keep is carried over unchanged.
  ASSERT_FALSE(reg->SetString("HKCU", kKey, "ProxyMode", "direct"));
  EXPECT_EQ(get(*reg, "HKCU", kKey, "ProxyMode"), "direct");
  EXPECT_EQ(get(*reg, "HKCU", kKey, "Keep"), "k");

  // A hive that cannot be read is reported and never overwritten.
  const std::string damaged = R"({"SOFTWARE": )";
  // Truncated JSON: the read fails, the write fails with "is damaged", and the delete returns an
  // error too. The file bytes stay exactly as written.
  ASSERT_FALSE(util::WriteFileAtomic(hive, damaged));
  EXPECT_FALSE(reg->GetString("HKCU", kKey, "Keep").ok());
  util::Error err = reg->SetString("HKCU", kKey, "ProxyMode", "x");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("is damaged"));
  EXPECT_TRUE(reg->DeleteValue("HKCU", kKey, "Keep"));
  EXPECT_EQ(*util::ReadFile(hive), damaged);
}

TEST_F(FileRegistryTest, LeftoverTemporaryFileFromACrashIsHarmless) {
  auto reg = backend();
  ASSERT_FALSE(reg->SetString("HKCU", kKey, "Keep", "k"));
  // A write that died before its rename leaves a partial temporary file.
  const fs::path tmp = user / (std::string(kUserHiveFile) + ".tmp");
  // The partial text is written to a scratch file and renamed onto the temporary name, so the real
  // hive stays whole.
  ASSERT_FALSE(util::WriteFileAtomic(user / "scratch", "{\"SOFTWARE"));
  fs::rename(user / "scratch", tmp);
  // Reads look only at the hive file and ignore the leftover.
  EXPECT_EQ(get(*reg, "HKCU", kKey, "Keep"), "k");
  ASSERT_FALSE(reg->SetString("HKCU", kKey, "ProxyMode", "direct"));
  // The next write replaces the leftover, so no .tmp file remains afterwards.
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(get(*reg, "HKCU", kKey, "Keep"), "k");
  EXPECT_EQ(get(*reg, "HKCU", kKey, "ProxyMode"), "direct");
}

TEST_F(FileRegistryTest, ProcessKilledWhileWritingLeavesAWholeHive) {
  auto reg = backend();
  ASSERT_FALSE(reg->SetString("HKCU", kKey, "Keep", "k"));
  const fs::path hive = user / kUserHiveFile;
  // Three rounds, each starting from whatever hive the previous kill left.
  for (int round = 0; round < 3; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child writes forever, alternating an increasing counter and up to 50 padding values of
    // 200 to 499 bytes (i = 7 writes Pad7 with 207 x's). This keeps the hive large so the kill
    // likely lands mid-write. Any write error exits with status 3, which the parent sees as a
    // normal exit rather than a signal.
    if (pid == 0) {
      FileRegBackend child(machine, user);
      for (long i = 0;; ++i) {
        if (child.SetString("HKCU", kKey, "Counter", std::to_string(i))) ::_exit(3);
        if (child.SetString("HKCU", "SOFTWARE\\Churn", "Pad" + std::to_string(i % 50),
                            std::string(200 + i % 300, 'x')))
          ::_exit(3);
      }
    }
    // Wait until the child is busy writing, then kill it at an arbitrary point.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Last counter value seen above 5, or -1 if none appears within 60 s.
    long seen = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      auto c = reg->GetString("HKCU", kKey, "Counter");
      ASSERT_TRUE(c.ok()) << c.error();
      // The threshold of 5 also tells the new child's writes apart from the "0" the parent wrote
      // at the end of the previous round.
      if (c->has_value() && std::stol(**c) > 5) {
        seen = std::stol(**c);
        break;
      }
      std::this_thread::yield();
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed to write, status " << status;
    ASSERT_GE(seen, 0) << "child made no progress";

    auto text = util::ReadFile(hive);
    ASSERT_TRUE(text.ok());
    // The file left by the kill must still parse as JSON, and the counter may only have moved
    // forward from the value seen.
    ASSERT_TRUE(util::ParseJSON(*text).ok()) << *text;
    EXPECT_EQ(get(*reg, "HKCU", kKey, "Keep"), "k");
    auto counter = get(*reg, "HKCU", kKey, "Counter");
    ASSERT_TRUE(counter.has_value());
    EXPECT_GE(std::stol(*counter), seen);
    // The next write goes through whatever the kill left behind.
    ASSERT_FALSE(reg->SetString("HKCU", kKey, "Counter", "0"));
  }
}

TEST_F(FileRegistryTest, ConcurrentWritersInOneProcessLoseNothing) {
  constexpr int kPerThread = 30;
  auto writer = [&](char tag) {
    // Each thread's 30 names differ from the other thread's, so all 60 values can be present only
    // if neither thread's read-modify-write dropped the other's additions.
    auto reg = backend();  // a backend of its own over the same file
    for (int i = 0; i < kPerThread; ++i)
      EXPECT_FALSE(reg->SetString("HKCU", kKey, fmt::format("{}{}", tag, i), "v"));
  };
  std::thread a(writer, 'A'), b(writer, 'B');
  a.join();
  b.join();
  auto reg = backend();
  for (char tag : {'A', 'B'})
    for (int i = 0; i < kPerThread; ++i)
      EXPECT_EQ(get(*reg, "HKCU", kKey, fmt::format("{}{}", tag, i)), "v") << tag << i;
}

TEST_F(FileRegistryTest, TwoPolicyManagersApplyAndRestoreConcurrently) {
  using browser::PolicyManager;
  // Seeds values under both policy keys so that each restore has something of its own to put back
  // and something of the other browser's to keep.
  auto seed = backend();
  ASSERT_FALSE(seed->SetString("HKCU", browser::kEdgePolicyKey, "ProxyServer", "corp:3128"));
  ASSERT_FALSE(seed->SetString("HKCU", browser::kChromePolicyKey, "ProxyMode", "system"));
  ASSERT_FALSE(seed->SetString("HKCU", browser::kChromePolicyKey, "ProxyBypassList", "<local>"));
  // Raw text of the hive before any manager runs, compared at the end after parsing.
  const std::string before = *util::ReadFile(user / kUserHiveFile);

  const browser::RoutingSpec spec{"all", 40000};
  auto run = [&](bool edge) {
    PolicyManager pm(backend());
    for (int i = 0; i < 15; ++i) {
      // Each manager runs 15 cycles on its own backend: apply, confirm it reads as active, then
      // clear with the Backup that the apply returned.
      auto r = edge ? pm.ApplyEdge(spec, std::nullopt) : pm.ApplyChrome(spec, std::nullopt);
      ASSERT_FALSE(r.Err) << r.Err;
      ASSERT_TRUE(edge ? pm.InspectEdge().Active : pm.InspectChrome().Active);
      ASSERT_FALSE(edge ? pm.ClearEdge(r.Backup) : pm.ClearChrome(r.Backup));
    }
  };
  std::thread edge(run, true), chrome(run, false);
  edge.join();
  chrome.join();

  // Each restore put back exactly what was there; nothing of the other
  // browser's values was lost on the way.
  auto reg = backend();
  EXPECT_EQ(get(*reg, "HKCU", browser::kEdgePolicyKey, "ProxyServer"), "corp:3128");
  EXPECT_EQ(get(*reg, "HKCU", browser::kEdgePolicyKey, "ProxySettings"), std::nullopt);
  EXPECT_EQ(get(*reg, "HKCU", browser::kChromePolicyKey, "ProxyMode"), "system");
  EXPECT_EQ(get(*reg, "HKCU", browser::kChromePolicyKey, "ProxyBypassList"), "<local>");
  EXPECT_EQ(get(*reg, "HKCU", browser::kChromePolicyKey, "ProxyPacUrl"), std::nullopt);
  // Compared as parsed JSON rather than as text, so formatting and key order do not matter, only
  // the content.
  auto hive = util::ParseJSON(*util::ReadFile(user / kUserHiveFile));
  ASSERT_TRUE(hive.ok());
  EXPECT_EQ(*hive, *util::ParseJSON(before));
}

TEST_F(FileRegistryTest, MachineHiveNeedsRights) {
  // Without root, a machine folder under /proc cannot be created, so CanWriteHKLM reports false
  // and the test skips the rest.
  if (::geteuid() != 0) {
    // Only root may create folders under a root-owned tree such as /var/lib.
    FileRegBackend reg("/proc/dv-no-such-dir/registry", user);
    EXPECT_FALSE(reg.CanWriteHKLM());
    GTEST_SKIP() << "the rest needs root";
  }
  auto reg = backend();
  EXPECT_TRUE(reg->CanWriteHKLM());
  // By the time CanWriteHKLM has returned true, the machine folder exists.
  ASSERT_TRUE(fs::is_directory(machine));
  ASSERT_FALSE(reg->SetString("HKLM", kKey, "ProxySettings", "{}"));
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "machine").c_str(), 0755);

  // An ordinary user reads the machine hive but may not change it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child drops to group and user 65534 with its own user folder. Exit codes 10 to 14 name
    // which check failed; 0 means all passed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    FileRegBackend asUser(machine, root / "nobody");
    if (asUser.CanWriteHKLM()) ::_exit(11);
    auto v = asUser.GetString("HKLM", kKey, "ProxySettings");
    if (!v.ok() || *v != std::optional<std::string>("{}")) ::_exit(12);
    // SetString returns a truthy error when the write is refused.
    if (!asUser.SetString("HKLM", kKey, "ProxySettings", "x")) ::_exit(13);
    // A machine folder that does not exist yet would have to be created inside a root-owned tree,
    // so this user cannot write it.
    FileRegBackend elsewhere(root / "machine" / "other", root / "nobody");
    if (elsewhere.CanWriteHKLM()) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused write left the machine value unchanged.
  EXPECT_EQ(get(*reg, "HKLM", kKey, "ProxySettings"), "{}");
}

}  // namespace
}  // namespace dovrelinth::platform::linux_impl
