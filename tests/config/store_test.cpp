/*
 * Tests the config store: the default data folder chosen from the environment, NormalizeState's
 * repair of out-of-range fields, loading state files (missing, partial, case-varied, broken or
 * unreadable), and saving against golden files with checks on permissions and failures. StoreTest
 * gives each test its own temporary folder, and LoadText writes raw text there before loading it
 * through a fresh Store. Load returns the state paired with an error, and every failure case
 * expects the complete defaults rather than a partly filled state. FullState sets fields away from
 * their defaults so that the golden file and the round trip cover them.
 */
#include "config/store.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_env.h"
#include "util/fs.h"

namespace fs = std::filesystem;
namespace c = dovrelinth::config;
namespace u = dovrelinth::util;
namespace ts = dovrelinth::testsupport;

namespace {

// Reads an expected-output file from the test data folder; if it cannot be read the test fails
// here and an empty string is returned, so the later comparison fails as well.
std::string Golden(const char* name) {
  auto r = u::ReadFile(fs::path(DV_TEST_DATA_DIR) / name);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::string();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so parallel test processes and
    // separate tests never share a folder; it is removed first in case an earlier run left it
    // behind.
    dir_ = fs::temp_directory_path() /
           ("dvcfg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes text as the state file and loads it back.
  std::pair<c::State, u::Error> LoadText(const std::string& text) {
    EXPECT_FALSE(u::MakeDirs(dir_));
    EXPECT_FALSE(u::WriteFileAtomic(path(), text));
    // A new Store for each call, so nothing carries over from an earlier load or save.
    c::Store store(path());
    return store.Load();
  }
  fs::path path() const { return dir_ / "state.json"; }

  fs::path dir_;
};

// Domains include &, < and > to show the text is stored and read back unescaped; the backup's
// HasProxyServer flag is set while its text stays empty, so the flag must be kept apart from the
// text.
c::State FullState() {
  c::State s;
  s.ProxyPort = 40123;
  s.EnableEdge = false;
  s.EnableChrome = true;
  s.Theme = "dark";
  s.Language = "en";
  s.RoutingMode = "rules";
  s.Domains = {"a.example", "x<y>&z"};
  s.Rules = {{"r1", "https://site.example/path", "proxy", "socks5://10.0.0.1:1080", true},
             {"r2", "b.example", "direct", "", false}};
  s.DefaultAction = "warp";
  s.Active = true;
  s.AppliedPort = 40123;
  c::RegistryBackup edge;
  edge.Scope = "HKCU";
  edge.HasProxySettings = true;
  edge.ProxySettings = R"({"ProxyMode":"direct"})";
  edge.HasProxyServer = true;  // existed, empty text
  s.EdgeBackup = edge;
  s.WinINetBackup = c::WinINetBackup{5, "http://corp.example/proxy.pac?a=1&b=2"};
  return s;
}

}  // namespace

// A non-empty LOCALAPPDATA decides the folder; once it is empty, HOME with AppData/Local appended
// is used instead, and a default-constructed Store puts state.json inside that folder.
TEST(DataDir, FollowsLocalAppDataThenHome) {
  {
    ts::ScopedEnv local("LOCALAPPDATA", "/x/local");
    EXPECT_EQ(c::DefaultDataDir(), fs::path("/x/local/Orvantix/1111-orvantix"));
  }
  ts::ScopedEnv local("LOCALAPPDATA", "");
  ts::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(c::DefaultDataDir(), fs::path("/home/u/AppData/Local/Orvantix/1111-orvantix"));
  EXPECT_EQ(c::Store().Path(), fs::path("/home/u/AppData/Local/Orvantix/1111-orvantix/state.json"));
}

// The cases mark the range edges: ports 1024 and 65536 fall back to 40000 while 1025 and 65535
// stay, so the kept range is 1025..65535. Theme matching is exact ("Dark" becomes "light"), an
// unknown language becomes "vi", "rule" becomes "all", and " warp" with its leading space becomes
// "direct".
TEST(Normalize, Table) {
  struct Case {
    const char* name;
    void (*mutate)(c::State&);
    void (*expect)(const c::State&);
  };
  const Case cases[] = {
      {"port 1024", [](c::State& s) { s.ProxyPort = 1024; },
       [](const c::State& s) { EXPECT_EQ(s.ProxyPort, 40000); }},
      {"port 65536", [](c::State& s) { s.ProxyPort = 65536; },
       [](const c::State& s) { EXPECT_EQ(s.ProxyPort, 40000); }},
      {"port 1025", [](c::State& s) { s.ProxyPort = 1025; },
       [](const c::State& s) { EXPECT_EQ(s.ProxyPort, 1025); }},
      {"port 65535", [](c::State& s) { s.ProxyPort = 65535; },
       [](const c::State& s) { EXPECT_EQ(s.ProxyPort, 65535); }},
      {"theme Dark", [](c::State& s) { s.Theme = "Dark"; },
       [](const c::State& s) { EXPECT_EQ(s.Theme, "light"); }},
      {"theme dark", [](c::State& s) { s.Theme = "dark"; },
       [](const c::State& s) { EXPECT_EQ(s.Theme, "dark"); }},
      {"language fr", [](c::State& s) { s.Language = "fr"; },
       [](const c::State& s) { EXPECT_EQ(s.Language, "vi"); }},
      {"language en", [](c::State& s) { s.Language = "en"; },
       [](const c::State& s) { EXPECT_EQ(s.Language, "en"); }},
      {"mode rule", [](c::State& s) { s.RoutingMode = "rule"; },
       [](const c::State& s) { EXPECT_EQ(s.RoutingMode, "all"); }},
      {"mode domains", [](c::State& s) { s.RoutingMode = "domains"; },
       [](const c::State& s) { EXPECT_EQ(s.RoutingMode, "domains"); }},
      {"action ' warp'", [](c::State& s) { s.DefaultAction = " warp"; },
       [](const c::State& s) { EXPECT_EQ(s.DefaultAction, "direct"); }},
      {"action warp", [](c::State& s) { s.DefaultAction = "warp"; },
       [](const c::State& s) { EXPECT_EQ(s.DefaultAction, "warp"); }},
      {"others unchanged",
       [](c::State& s) {
         // NormalizeState leaves these fields as given, even an AppliedPort of 80 that would fail
         // the ProxyPort range and a domain containing a space.
         s.Active = true;
         s.AppliedPort = 80;
         s.Domains = {"BAD DOMAIN"};
       },
       [](const c::State& s) {
         EXPECT_TRUE(s.Active);
         EXPECT_EQ(s.AppliedPort, 80);
         EXPECT_EQ(s.Domains, std::vector<std::string>{"BAD DOMAIN"});
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from the defaults, so only the one mutated field differs.
    c::State s;
    tc.mutate(s);
    tc.expect(c::NormalizeState(s));
  }
}

TEST_F(StoreTest, MissingFileGivesDefaultsWithoutError) {
  c::Store store(path());
  auto [s, err] = store.Load();
  EXPECT_FALSE(err);
  EXPECT_EQ(s, c::State{});
}

// Fields the file leaves out keep their defaults; EnableEdge and CleanupOnExit are both true by
// default.
TEST_F(StoreTest, PartialFileKeepsDefaults) {
  auto [s, err] = LoadText(R"({"enable_chrome": true})");
  ASSERT_FALSE(err) << err;
  c::State want;
  want.EnableChrome = true;
  EXPECT_EQ(s, want);
  EXPECT_TRUE(s.EnableEdge);
  EXPECT_TRUE(s.CleanupOnExit);
}

TEST_F(StoreTest, LoadingRules) {
  struct Case {
    const char* text;
    void (*check)(const c::State&);
  };
  // Loading applies the same normalisation as NormalizeState. A null list reads as empty, a rule
  // missing a field gets an empty string, and a null backup stays absent.
  const Case cases[] = {
      {R"({"proxy_port": 1024})", [](const c::State& s) { EXPECT_EQ(s.ProxyPort, 40000); }},
      {R"({"proxy_port": 65536})", [](const c::State& s) { EXPECT_EQ(s.ProxyPort, 40000); }},
      {R"({"proxy_port": 1025})", [](const c::State& s) { EXPECT_EQ(s.ProxyPort, 1025); }},
      {R"({"proxy_port": 65535})", [](const c::State& s) { EXPECT_EQ(s.ProxyPort, 65535); }},
      {R"({"theme": "Dark"})", [](const c::State& s) { EXPECT_EQ(s.Theme, "light"); }},
      {R"({"routing_mode": "rule"})", [](const c::State& s) { EXPECT_EQ(s.RoutingMode, "all"); }},
      {R"({"domains": null, "rules": null})",
       [](const c::State& s) {
         EXPECT_TRUE(s.Domains.empty());
         EXPECT_TRUE(s.Rules.empty());
       }},
      // Keys match without regard to case; unknown keys are ignored.
      {R"({"Proxy_Port": 41000, "ENABLE_EDGE": false, "nonsense": [1,2]})",
       [](const c::State& s) {
         EXPECT_EQ(s.ProxyPort, 41000);
         EXPECT_FALSE(s.EnableEdge);
       }},
      {R"({"rules": [{"ID": "a", "pattern": "x.example", "action": "warp", "enabled": true}],
           "wininet_backup": {"flags": 1}, "chrome_backup": null})",
       [](const c::State& s) {
         ASSERT_EQ(s.Rules.size(), 1u);
         EXPECT_EQ(s.Rules[0], (c::RoutingRule{"a", "x.example", "warp", "", true}));
         ASSERT_TRUE(s.WinINetBackup);
         EXPECT_EQ(s.WinINetBackup->Flags, 1u);
         EXPECT_FALSE(s.ChromeBackup);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto [s, err] = LoadText(tc.text);
    ASSERT_FALSE(err) << err;
    tc.check(s);
  }
}

// Every kind of failure gives the complete defaults: the first text already names theme "dark",
// yet the state that comes back still equals State{}. A negative flags value counts as out of
// range, and a top-level array counts as a failure.
TEST_F(StoreTest, BrokenFilesGiveCompleteDefaultsAndTheError) {
  const char* texts[] = {
      R"({"enable_chrome": true, "theme": "dark",)",            // syntax error
      R"({"enable_chrome": true, "proxy_port": "40000"})",      // wrong type
      R"({"theme": "dark", "rules": [{"enabled": "yes"}]})",    // wrong type, nested
      R"({"theme": "dark", "wininet_backup": {"flags": -1}})",  // out of range
      R"([1, 2])",                                              // not an object
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto [s, err] = LoadText(text);
    EXPECT_TRUE(err);
    EXPECT_EQ(s, c::State{});
  }
}

// A state file that exists but cannot be read (here a folder in its place)
// gives the defaults and the error, like a syntax error.
TEST_F(StoreTest, UnreadableFileGivesDefaultsAndTheError) {
  // A folder sits where the state file should be; Load must report this through its error value
  // and must not throw.
  ASSERT_FALSE(u::MakeDirs(path()));
  c::Store store(path());
  std::pair<c::State, u::Error> loaded;
  EXPECT_NO_THROW(loaded = store.Load());
  EXPECT_TRUE(loaded.second);
  EXPECT_EQ(loaded.first, c::State{});
}

// Saving must produce exactly the golden bytes, leave no .tmp file next to the state file, and
// load back equal to what was saved; the default state has its own golden file.
TEST_F(StoreTest, WrittenFormMatchesGoldenFiles) {
  c::Store store(path());
  // Saving creates the missing folder.
  ASSERT_FALSE(store.Save(FullState()));
  auto written = u::ReadFile(path());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, Golden("state_full.golden.json"));
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));

  auto [back, err] = store.Load();
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(back, FullState());

  ASSERT_FALSE(store.Save(c::State{}));
  written = u::ReadFile(path());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, Golden("state_default.golden.json"));
}

// Permission bits: on Windows the folder's access list protects the file.
TEST_F(StoreTest, SavedFileIsTheOwnersAlone) {
  c::Store store(path());
  ASSERT_FALSE(store.Save(FullState()));
  // The saved file has mode 0600, with no group or other access.
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Save normalises before writing: port 80 comes back as 40000 and the unknown theme "blue" as
// "light".
TEST_F(StoreTest, SaveNormalises) {
  c::Store store(path());
  c::State s;
  s.ProxyPort = 80;
  s.Theme = "blue";
  ASSERT_FALSE(store.Save(s));
  auto [back, err] = store.Load();
  ASSERT_FALSE(err);
  EXPECT_EQ(back.ProxyPort, 40000);
  EXPECT_EQ(back.Theme, "light");
}

TEST_F(StoreTest, SaveIntoUncreatableFolderFails) {
  ASSERT_FALSE(u::MakeDirs(dir_));
  ASSERT_FALSE(u::WriteFileAtomic(dir_ / "file", "x"));
  // "file" is a regular file, so no folder can be created beneath it, and Save must return an
  // error.
  c::Store store(dir_ / "file" / "sub" / "state.json");
  EXPECT_TRUE(store.Save(c::State{}));
}
