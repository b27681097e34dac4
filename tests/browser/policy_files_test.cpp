// The browsers' managed-policy folders on Linux as the policy manager's
// registry, in a folder tree of the test's own.
#include "platform/linux/policy_files.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "browser/policy.h"
#include "test_env.h"
#include "util/fs.h"
#include "util/json.h"

namespace dovrelinth::platform::linux_impl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using util::Json;

// The Chrome key covers both the chrome and chromium folders; the Edge key covers only the edge
// folder.
constexpr std::string_view kEdgeKey = browser::kEdgePolicyKey;
constexpr std::string_view kChromeKey = browser::kChromePolicyKey;

// Every regular file under a folder with its content: what a browser sees.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // Keys are paths relative to root, and only regular files appear, never folders.
  std::map<std::string, std::string> out;
  // A root that was never created yields an empty map, so tests can assert that nothing was
  // written.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = *util::ReadFile(e.path());
  return out;
}

// A missing or unparsable file gives JSON null, so comparing it against an expected object fails
// the check instead of aborting the test.
Json ReadJSON(const fs::path& file) {
  auto text = util::ReadFile(file);
  if (!text) return nullptr;
  auto j = util::ParseJSON(*text);
  return j ? *j : Json(nullptr);
}

// Parent folders are created first, so tests can plant files where the backend has made none yet;
// an existing file is overwritten.
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class PolicyFilesTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // Members initialise in declaration order: root reads dir and reg reads root, so these lines
  // must stay below dir.
  fs::path root = dir.path();
  fs::path chrome = root / "etc/opt/chrome/policies/managed";
  fs::path chromium = root / "etc/chromium/policies/managed";
  fs::path edge = root / "etc/opt/edge/policies/managed";
  std::shared_ptr<PolicyFileRegBackend> reg = std::make_shared<PolicyFileRegBackend>(root);

  // An error counts as a test failure and becomes nullopt, so callers compare the result straight
  // against a value or nullopt.
  std::optional<std::string> get(std::string_view scope, std::string_view key,
                                 std::string_view name) {
    auto v = reg->GetString(scope, key, name);
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() ? *v : std::nullopt;
  }
};

TEST_F(PolicyFilesTest, KeysMapToEachBrowsersFolderWithRegistrySemantics) {
  // An administrator's policies, which must never change.
  Write(chromium / "admin.json", R"({"HomepageLocation": "https://intranet.example/"})");
  Write(edge / "zz-admin.json", R"({"HomepageLocation": "https://intranet.example/"})");
  const auto before = Tree(root);

  // The Error returned by SetString and DeleteValue tests true only on failure, and deleting a
  // missing value succeeds.
  EXPECT_EQ(get("HKLM", kChromeKey, "ProxyMode"), std::nullopt);
  EXPECT_FALSE(reg->DeleteValue("HKLM", kChromeKey, "ProxyMode"));
  EXPECT_FALSE(fs::exists(chrome)) << "reads and deletes create nothing";

  ASSERT_FALSE(reg->SetString("HKLM", kChromeKey, "ProxyMode", "pac_script"));
  ASSERT_FALSE(
      reg->SetString("HKLM", kChromeKey, "ProxyPacUrl", "http://127.0.0.1:40000/x?a=1&b=2"));
  const Json want = {{"ProxyMode", "pac_script"},
                     {"ProxyPacUrl", "http://127.0.0.1:40000/x?a=1&b=2"}};
  // Chrome and Chromium share the key; Edge has its own.
  EXPECT_EQ(ReadJSON(chrome / kPolicyFileName), want);
  // The managed file sits beside admin.json, which must keep its bytes.
  EXPECT_EQ(ReadJSON(chromium / kPolicyFileName), want);
  EXPECT_FALSE(fs::exists(edge / kPolicyFileName));
  // Names match without regard to case; the stored spelling stays.
  EXPECT_EQ(get("HKLM", "software\\policies\\GOOGLE\\chrome", "proxymode"), "pac_script");
  ASSERT_FALSE(reg->SetString("HKLM", kChromeKey, "PROXYMODE", "direct"));
  // PROXYMODE overwrote the existing ProxyMode entry instead of adding a second spelling.
  EXPECT_EQ(ReadJSON(chrome / kPolicyFileName)["ProxyMode"], "direct");

  // Readable by every user's browser, written whole with no copy left over
  // where the browsers look.
  struct stat st {};
  ASSERT_EQ(::stat((chrome / kPolicyFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(chrome.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // chrome.parent_path() is the policies folder, so exactly one file there means no temporary copy
  // was left beside or inside managed.
  EXPECT_EQ(Tree(chrome.parent_path()).size(), 1u);

  // The last value gone, the file goes too: the folders are as they were.
  ASSERT_FALSE(reg->DeleteValue("HKLM", kChromeKey, "proxymode"));
  EXPECT_EQ(get("HKLM", kChromeKey, "ProxyMode"), std::nullopt);
  EXPECT_EQ(get("HKLM", kChromeKey, "ProxyPacUrl"), "http://127.0.0.1:40000/x?a=1&b=2");
  ASSERT_FALSE(reg->DeleteValue("HKLM", kChromeKey, "ProxyPacUrl"));
  // Tree lists files only, so this checks that both managed files are gone and the administrator
  // files are unchanged.
  EXPECT_EQ(Tree(root), before);
}

TEST_F(PolicyFilesTest, EdgeProxySettingsIsAnObjectInTheFile) {
  const std::string text =
      R"({"ProxyMode":"pac_script","ProxyPacUrl":"http://127.0.0.1:40000/orvantix-proxy.pac?mode=all\u0026v=7","ProxyPacMandatory":false})";
  ASSERT_FALSE(reg->SetString("HKLM", kEdgeKey, "ProxySettings", text));
  const Json file = ReadJSON(edge / kPolicyFileName);
  ASSERT_TRUE(file["ProxySettings"].is_object()) << file.dump();
  EXPECT_EQ(file["ProxySettings"]["ProxyPacUrl"],
            "http://127.0.0.1:40000/orvantix-proxy.pac?mode=all&v=7");
  EXPECT_EQ(get("HKLM", kEdgeKey, "ProxySettings"), text);
  // A text that is no JSON object stays a text, as the registry held it.
  ASSERT_FALSE(reg->SetString("HKLM", kEdgeKey, "ProxySettings", "not json"));
  EXPECT_EQ(ReadJSON(edge / kPolicyFileName)["ProxySettings"], "not json");
  EXPECT_EQ(get("HKLM", kEdgeKey, "ProxySettings"), "not json");
}

TEST_F(PolicyFilesTest, NoPerUserPolicyAndUnknownKeys) {
  // The user scope has no folder: reads find nothing and deletes succeed, but writes fail.
  EXPECT_EQ(get("HKCU", kEdgeKey, "ProxySettings"), std::nullopt);
  EXPECT_FALSE(reg->DeleteValue("HKCU", kEdgeKey, "ProxySettings"));
  util::Error err = reg->SetString("HKCU", kEdgeKey, "ProxySettings", "{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), kErrNoUserPolicy);
  // A key that maps to no browser folder is an error and writes nothing.
  EXPECT_TRUE(reg->SetString("HKLM", "SOFTWARE\\Policies\\Mozilla\\Firefox", "ProxyMode", "x"));
  EXPECT_TRUE(Tree(root).empty());
}

TEST_F(PolicyFilesTest, AnotherFilesProxyPolicyRefusesOursAndChangesNothing) {
  Write(chromium / "corp.json", R"({"ProxyMode": "fixed_servers", "ProxyServer": "corp:3128"})");
  const auto before = Tree(root);
  // The Chrome key also writes the chromium folder, where corp.json already sets ProxyMode, so the
  // write is refused.
  util::Error err = reg->SetString("HKLM", kChromeKey, "ProxyMode", "pac_script");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr((chromium / "corp.json").string() + ": ProxyMode"));
  EXPECT_EQ(Tree(root), before);
  // Other policies are not affected, and a damaged file is skipped as the
  // browsers skip it.
  EXPECT_FALSE(reg->SetString("HKLM", kChromeKey, "HomepageLocation", "https://a.example/"));
  Write(edge / "broken.json", "{");
  EXPECT_FALSE(reg->SetString("HKLM", kEdgeKey, "ProxySettings", R"({"ProxyMode":"direct"})"));
}

TEST_F(PolicyFilesTest, ValueLeftInOneFolderIsSeenAndRemoved) {
  // A run that stopped between the two folders of the Chrome key.
  Write(chromium / kPolicyFileName, R"({"ProxyMode": "pac_script"})");
  // A value found in either folder of the Chrome key is reported.
  EXPECT_EQ(get("HKLM", kChromeKey, "ProxyMode"), "pac_script");
  ASSERT_FALSE(reg->DeleteValue("HKLM", kChromeKey, "ProxyMode"));
  EXPECT_TRUE(Tree(root).empty());
}

TEST_F(PolicyFilesTest, DamagedFileOfOursIsAnErrorAndKept) {
  Write(edge / kPolicyFileName, "{\"ProxySettings\": ");
  // Our own file that does not parse makes reads, writes and deletes fail, and its bytes stay as
  // they were.
  EXPECT_FALSE(reg->GetString("HKLM", kEdgeKey, "ProxySettings").ok());
  EXPECT_TRUE(reg->SetString("HKLM", kEdgeKey, "ProxySettings", "{}"));
  EXPECT_TRUE(reg->DeleteValue("HKLM", kEdgeKey, "ProxySettings"));
  EXPECT_EQ(*util::ReadFile(edge / kPolicyFileName), "{\"ProxySettings\": ");
  Write(edge / kPolicyFileName, R"({"ProxyMode": 3})");
  EXPECT_FALSE(reg->GetString("HKLM", kEdgeKey, "ProxyMode").ok()) << "not a string";
}

TEST_F(PolicyFilesTest, MachineFoldersWritable) {
  struct Case {
    const char* what;
    fs::path root;
    bool want;
  } cases[] = {
      {"folders that do not exist yet but can be made", root / "fresh", true},
      {"a file where a folder is needed", root / "blocked", false},
      {"a file where a folder's parent is needed", root / "blocked-deeper", false},
  };
  // A regular file named etc stops the etc folder from being made.
  Write(root / "blocked" / "etc", "x");
  // The file at etc/opt/edge/policies leaves etc, opt and edge as folders but stops policies from
  // being one.
  Write(root / "blocked-deeper" / "etc/opt/edge/policies", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The backend's CanWriteHKLM and the free CanWritePolicyFolders must agree; a root that does
    // not exist yet still counts as writable.
    EXPECT_EQ(PolicyFileRegBackend(c.root).CanWriteHKLM(), c.want);
    EXPECT_EQ(CanWritePolicyFolders(c.root), c.want);
  }
}

// The policy manager over the folders: apply, inspect, clear, with the
// administrator's own files in place throughout.
TEST_F(PolicyFilesTest, PolicyManagerRoundTripLeavesFoldersAsTheyWere) {
  Write(chromium / "admin.json", R"({"HomepageLocation": "https://intranet.example/"})");
  // These empty folders exist beforehand, but Tree records files only, so before holds just
  // admin.json.
  fs::create_directories(chrome);
  fs::create_directories(edge);
  const auto before = Tree(root);
  // The clock lambda returns 7, matching v=7 in the expected PAC URL.
  browser::PolicyManager pm(reg, [] { return std::int64_t{7}; });
  const browser::RoutingSpec all{"all", 40000};
  const std::string pac = "http://127.0.0.1:40000/orvantix-proxy.pac?mode=all&v=7";
  EXPECT_EQ(pm.PreferredScope(), "HKLM");

  auto e = pm.ApplyEdge(all, std::nullopt);
  ASSERT_FALSE(e.Err) << e.Err;
  EXPECT_EQ(e.UsedScope, "HKLM");
  EXPECT_EQ(ReadJSON(edge / kPolicyFileName)["ProxySettings"]["ProxyPacUrl"], pac);
  auto c = pm.ApplyChrome(all, std::nullopt);
  ASSERT_FALSE(c.Err) << c.Err;
  for (const fs::path& f : {chrome, chromium})
    EXPECT_EQ(ReadJSON(f / kPolicyFileName),
              (Json{{"ProxyMode", "pac_script"}, {"ProxyPacUrl", pac}}));
  // Inspection reads the values back through the backend and reports the machine scope.
  EXPECT_EQ(pm.InspectEdge(),
            (browser::PolicyInspection{true, "HKLM", "all_pac", "1.1.1.1 (Auto-Failover)"}));
  EXPECT_EQ(pm.InspectChrome(),
            (browser::PolicyInspection{true, "HKLM", "all_pac", "1.1.1.1 (Auto-Failover)"}));

  EXPECT_FALSE(pm.ClearEdge(e.Backup));
  EXPECT_FALSE(pm.ClearChrome(c.Backup));
  EXPECT_EQ(Tree(root), before);
  EXPECT_FALSE(pm.InspectEdge().Active);

  // Leftovers without a backup (a crash) are swept too.
  ASSERT_FALSE(pm.ApplyEdge(all, std::nullopt).Err);
  ASSERT_FALSE(pm.ApplyChrome(all, std::nullopt).Err);
  EXPECT_FALSE(pm.ClearEdge(std::nullopt));
  EXPECT_FALSE(pm.ClearChrome(std::nullopt));
  EXPECT_EQ(Tree(root), before);
}

TEST_F(PolicyFilesTest, WithoutRightsTheApplyRefusesWithWhatIsNeeded) {
  // A file named etc blocks every managed folder, so the machine scope is unwritable and the user
  // scope is preferred.
  Write(root / "etc", "not a folder");
  browser::PolicyManager pm(reg, [] { return std::int64_t{7}; });
  EXPECT_EQ(pm.PreferredScope(), "HKCU");
  auto r = pm.ApplyChrome(browser::RoutingSpec{"all", 40000}, std::nullopt);
  ASSERT_TRUE(r.Err);
  // The manager puts its own text, naming browser, value and scope, in front of the backend's
  // kErrNoUserPolicy message.
  EXPECT_EQ(r.Err.Message(), std::string("ghi Chrome ProxyMode (HKCU): ") + kErrNoUserPolicy);
  EXPECT_FALSE(pm.InspectChrome().Active);
}

}  // namespace
}  // namespace dovrelinth::platform::linux_impl
