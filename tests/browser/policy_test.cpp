/*
 * Drives the browser policy manager against an in-memory registry that logs each set and delete,
 * can refuse the machine hive, and can fail writes of a named value. An apply snapshots the proxy
 * values present into a backup, writes the Edge ProxySettings JSON or the Chrome ProxyMode and
 * ProxyPacUrl pair, then deletes the other proxy values. A clear restores that backup or, given
 * none, sweeps only values pointing at the local proxy, and a backup's scope decides the hive
 * later calls use.
 */
#include "browser/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mem_registry.h"

namespace dovrelinth::browser {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kEdge = kEdgePolicyKey;
constexpr std::string_view kChrome = kChromePolicyKey;
const std::string kEdgeAllJSON =
    R"({"ProxyMode":"pac_script","ProxyPacUrl":"http://127.0.0.1:40000/orvantix-proxy.pac?mode=all\u0026v=7","ProxyPacMandatory":false})";
// The same URL unescaped, as Chrome's ProxyPacUrl value holds it.
const std::string kPacURL = "http://127.0.0.1:40000/orvantix-proxy.pac?mode=all&v=7";

class PolicyTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemRegistry> reg = std::make_shared<testing::MemRegistry>();
  // The clock lambda returns 7, which becomes v=7 in the PAC URLs.
  PolicyManager pm{reg, [] { return std::int64_t{7}; }};
  RoutingSpec all{"all", 40000};
};

TEST_F(PolicyTest, PreferredScopeFollowsMachineHiveAccess) {
  EXPECT_EQ(pm.PreferredScope(), "HKCU");
  reg->SetHKLMWritable(true);
  EXPECT_EQ(pm.PreferredScope(), "HKLM");
}

TEST_F(PolicyTest, EdgeApplyOnEmptyKeyThenClearRemovesEverything) {
  auto r = pm.ApplyEdge(all, std::nullopt);
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(r.UsedScope, "HKCU");
  ASSERT_TRUE(r.Backup.has_value());
  // The key was empty, so the backup holds only its scope and no values.
  EXPECT_EQ(*r.Backup, RegistryBackup{"HKCU"});
  // The settings are written first, and the four other proxy values are then deleted even though
  // none of them exist.
  EXPECT_THAT(reg->Log(), ElementsAre("set HKCU ProxySettings=" + kEdgeAllJSON,
                                      "del HKCU ProxyMode", "del HKCU ProxyServer",
                                      "del HKCU ProxyBypassList", "del HKCU ProxyPacUrl"));
  EXPECT_TRUE(pm.InspectEdge().Active);

  // Restoring a backup with no values removes ProxySettings and leaves the key empty.
  EXPECT_FALSE(pm.ClearEdge(r.Backup));
  EXPECT_THAT(reg->Dump("HKCU", kEdge), IsEmpty());
  EXPECT_FALSE(pm.InspectEdge().Active);
}

TEST_F(PolicyTest, EdgeRoundTripRestoresForeignValuesExactly) {
  reg->SetHKLMWritable(true);
  reg->Put("HKLM", kEdge, "ProxySettings", R"({"ProxyMode":"system"})");
  reg->Put("HKLM", kEdge, "ProxyServer", "corp-proxy:3128");
  reg->Put("HKLM", kEdge, "ProxyPacUrl", "");
  reg->Put("HKLM", kEdge, "Unrelated", "keep me");
  // Unrelated is neither captured nor touched, so this dump is exactly what clear must bring back.
  const auto before = reg->Dump("HKLM", kEdge);

  auto r = pm.ApplyEdge(all, std::nullopt);
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(r.UsedScope, "HKLM");
  RegistryBackup want{"HKLM"};
  want.HasProxySettings = true;
  want.ProxySettings = R"({"ProxyMode":"system"})";
  want.HasProxyServer = true;
  want.ProxyServer = "corp-proxy:3128";
  want.HasProxyPacURL = true;  // present, though empty
  EXPECT_EQ(*r.Backup, want);
  EXPECT_THAT(reg->Dump("HKLM", kEdge),
              ElementsAre("ProxySettings=" + kEdgeAllJSON, "Unrelated=keep me"));

  // A later apply reuses the backup instead of capturing our own values.
  auto again = pm.ApplyEdgeDirectOnly(r.Backup);
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(*again.Backup, want);
  EXPECT_EQ(reg->Get("HKLM", kEdge, "ProxySettings"), R"({"ProxyMode":"direct"})");

  EXPECT_FALSE(pm.ClearEdge(again.Backup));
  // Restore rewrites every captured value, the empty ProxyPacUrl included, giving back the exact
  // dump from before.
  EXPECT_EQ(reg->Dump("HKLM", kEdge), before);
}

TEST_F(PolicyTest, ChromeApplyOverUsersProxyServerAndRestore) {
  reg->Put("HKCU", kChrome, "ProxyServer", "user-proxy:8080");
  reg->Put("HKCU", kChrome, "ProxySettings", "chrome ignores this");

  auto r = pm.ApplyChrome(all, std::nullopt);
  ASSERT_FALSE(r.Err) << r.Err;
  // Chrome writes ProxyMode before ProxyPacUrl, then deletes ProxyServer and ProxyBypassList;
  // ProxySettings is never deleted.
  EXPECT_THAT(reg->Log(),
              ElementsAre("set HKCU ProxyMode=pac_script", "set HKCU ProxyPacUrl=" + kPacURL,
                          "del HKCU ProxyServer", "del HKCU ProxyBypassList"));
  EXPECT_TRUE(r.Backup->HasProxyServer);
  EXPECT_EQ(r.Backup->ProxyServer, "user-proxy:8080");
  // ProxySettings is still captured in the backup, although the Chrome apply leaves it alone.
  EXPECT_TRUE(r.Backup->HasProxySettings);
  EXPECT_EQ(pm.InspectChrome(),
            (PolicyInspection{true, "HKCU", "all_pac", "1.1.1.1 (Auto-Failover)"}));

  EXPECT_FALSE(pm.ClearChrome(r.Backup));
  // The user's ProxyServer is back, and ProxyMode and ProxyPacUrl are gone, since the backup held
  // neither.
  EXPECT_THAT(reg->Dump("HKCU", kChrome),
              ElementsAre("ProxyServer=user-proxy:8080", "ProxySettings=chrome ignores this"));
}

TEST_F(PolicyTest, ChromeDirectOnly) {
  reg->Put("HKCU", kChrome, "ProxyPacUrl", "http://corp/pac");
  auto r = pm.ApplyChromeDirectOnly(std::nullopt);
  ASSERT_FALSE(r.Err);
  // Direct-only writes ProxyMode=direct and deletes the other three values, ProxyPacUrl included.
  EXPECT_THAT(reg->Log(), ElementsAre("set HKCU ProxyMode=direct", "del HKCU ProxyServer",
                                      "del HKCU ProxyBypassList", "del HKCU ProxyPacUrl"));
  EXPECT_FALSE(pm.InspectChrome().Active);
  EXPECT_FALSE(pm.ClearChrome(r.Backup));
  // Clear restores the PAC URL the backup captured and drops ProxyMode.
  EXPECT_THAT(reg->Dump("HKCU", kChrome), ElementsAre("ProxyPacUrl=http://corp/pac"));
}

TEST_F(PolicyTest, MachineBackupWithoutRights) {
  RegistryBackup hklm{"HKLM"};
  hklm.HasProxyMode = true;
  hklm.ProxyMode = "system";

  // Apply falls back to the user's hive; clear refuses and touches nothing.
  auto r = pm.ApplyEdge(all, hklm);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.UsedScope, "HKCU");
  EXPECT_EQ(*r.Backup, hklm);
  reg->ClearLog();
  // Pairs each clear member function with the key suffix its error message must end with.
  const std::pair<util::Error (PolicyManager::*)(const std::optional<RegistryBackup>&), const char*>
      clears[] = {{&PolicyManager::ClearEdge, "Microsoft\\Edge"},
                  {&PolicyManager::ClearChrome, "Google\\Chrome"}};
  for (const auto& [clear, key] : clears) {
    // A machine backup without rights fails without any set or delete, as the empty log checks.
    util::Error err = (pm.*clear)(hklm);
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Message(), std::string("cần quyền Administrator để khôi phục policy "
                                         "HKLM\\SOFTWARE\\Policies\\") +
                                 key);
  }
  EXPECT_THAT(reg->Log(), IsEmpty());

  // With rights the machine backup is honoured; a user backup always stays
  // in the user's hive.
  reg->SetHKLMWritable(true);
  // With rights, a machine backup pins the machine hive and a user backup the user hive, while a
  // backup without scope falls to the preferred hive.
  EXPECT_EQ(pm.ApplyChrome(all, hklm).UsedScope, "HKLM");
  EXPECT_EQ(pm.ApplyChrome(all, RegistryBackup{"HKCU"}).UsedScope, "HKCU");
  EXPECT_EQ(pm.ApplyChrome(all, RegistryBackup{}).UsedScope, "HKLM");
}

TEST_F(PolicyTest, WriteFailuresReportScopeAndKeepBackup) {
  struct Case {
    const char* failing;
    std::function<PolicyApplyResult(PolicyManager&)> apply;
    std::string want;
  };
  const RoutingSpec spec = all;
  // Each case fails one named write and expects the manager's prefix naming browser, value, any
  // direct variant and scope.
  const Case cases[] = {
      {"ProxySettings", [&](PolicyManager& m) { return m.ApplyEdge(spec, std::nullopt); },
       "ghi Edge ProxySettings (HKCU): Access is denied (ProxySettings)"},
      {"ProxySettings", [](PolicyManager& m) { return m.ApplyEdgeDirectOnly(std::nullopt); },
       "ghi Edge ProxySettings direct (HKCU): Access is denied (ProxySettings)"},
      {"ProxyMode", [&](PolicyManager& m) { return m.ApplyChrome(spec, std::nullopt); },
       "ghi Chrome ProxyMode (HKCU): Access is denied (ProxyMode)"},
      {"ProxyPacUrl", [&](PolicyManager& m) { return m.ApplyChrome(spec, std::nullopt); },
       "ghi Chrome ProxyPacUrl (HKCU): Access is denied (ProxyPacUrl)"},
      {"ProxyMode", [](PolicyManager& m) { return m.ApplyChromeDirectOnly(std::nullopt); },
       "ghi Chrome ProxyMode direct (HKCU): Access is denied (ProxyMode)"},
  };
  for (const auto& c : cases) {
    // A fresh registry per case, with a ProxyServer in both keys that an apply would delete only
    // after a successful write.
    auto reg = std::make_shared<testing::MemRegistry>();
    reg->Put("HKCU", kEdge, "ProxyServer", "old:1");
    reg->Put("HKCU", kChrome, "ProxyServer", "old:1");
    reg->FailWritesOf(c.failing);
    PolicyManager m(reg);
    auto r = c.apply(m);
    ASSERT_TRUE(r.Err) << c.want;
    EXPECT_EQ(r.Err.Message(), c.want);
    // The registry's own error is kept as the cause beneath the prefixed message.
    ASSERT_NE(r.Err.Cause(), nullptr);
    EXPECT_EQ(r.Err.Cause()->Message(), std::string("Access is denied (") + c.failing + ")");
    EXPECT_EQ(r.UsedScope, "HKCU");
    // The backup is returned even on failure, holding the value seen before the write.
    ASSERT_TRUE(r.Backup.has_value()) << c.want;
    EXPECT_EQ(r.Backup->ProxyServer, "old:1");
    // Nothing was removed after the failed write.
    EXPECT_EQ(reg->Get("HKCU", kEdge, "ProxyServer"), "old:1");
    EXPECT_EQ(reg->Get("HKCU", kChrome, "ProxyServer"), "old:1");
  }

  // ProxyMode written before a failed ProxyPacUrl stays.
  auto reg2 = std::make_shared<testing::MemRegistry>();
  reg2->FailWritesOf("ProxyPacUrl");
  PolicyManager m2(reg2);
  EXPECT_TRUE(m2.ApplyChrome(all, std::nullopt).Err);
  // There is no rollback: the earlier write stays, leaving a half-applied key.
  EXPECT_EQ(reg2->Get("HKCU", kChrome, "ProxyMode"), "pac_script");
}

TEST_F(PolicyTest, InvalidSpecFailsUnchangedWithoutWriting) {
  // Domains mode with only a blank entry has no usable link or domain.
  const RoutingSpec bad{"domains", 40000, {" "}};
  for (auto r : {pm.ApplyEdge(bad, std::nullopt), pm.ApplyChrome(bad, std::nullopt)}) {
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err.Message(), "hãy nhập ít nhất 1 link hoặc tên miền cho chế độ Theo link");
    EXPECT_EQ(r.Err.Cause(), nullptr);
    // A backup is still returned, although the log shows no set or delete.
    EXPECT_TRUE(r.Backup.has_value());
  }
  EXPECT_THAT(reg->Log(), IsEmpty());
}

TEST_F(PolicyTest, RemovalErrorsIgnoredOnApplyButReportedOnClear) {
  reg->Put("HKCU", kEdge, "ProxyServer", "old:1");
  reg->Put("HKCU", kEdge, "ProxyMode", "system");
  // FailWritesOf also makes the delete of ProxyServer fail; apply ignores that and goes on to
  // delete ProxyMode.
  reg->FailWritesOf("ProxyServer");
  auto r = pm.ApplyEdge(all, std::nullopt);
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_FALSE(reg->Get("HKCU", kEdge, "ProxyMode").has_value());

  // Restoring attempts every value and returns the first error.
  reg->FailWritesOf("ProxySettings");
  util::Error err = pm.ClearEdge(r.Backup);
  ASSERT_TRUE(err);
  // Clear reports the registry error itself, without the prefix that apply adds, and ProxyMode is
  // still restored.
  EXPECT_EQ(err.Message(), "Access is denied (ProxySettings)");
  EXPECT_EQ(reg->Get("HKCU", kEdge, "ProxyMode"), "system");
}

TEST_F(PolicyTest, SnapshotTreatsNonStringValuesAsAbsent) {
  // A value that is not a string is left out of the backup, while the string ProxyBypassList
  // beside it is captured.
  reg->PutNonString("HKCU", kEdge, "ProxyMode");
  reg->Put("HKCU", kEdge, "ProxyBypassList", "<local>");
  auto r = pm.ApplyEdge(all, std::nullopt);
  ASSERT_FALSE(r.Err);
  EXPECT_FALSE(r.Backup->HasProxyMode);
  EXPECT_TRUE(r.Backup->HasProxyBypass);
  EXPECT_EQ(r.Backup->ProxyBypass, "<local>");
}

TEST_F(PolicyTest, EdgeSweepRemovesOnlyOwnValues) {
  const std::string foreignFixed =
      R"({"ProxyMode":"fixed_servers","ProxyServer":"socks5://10.0.0.1:1080"})";
  const std::string direct(kEdgeDirectOnlySettings);
  reg->Put("HKLM", kEdge, "ProxySettings", kEdgeAllJSON);
  reg->Put("HKLM", kEdge, "ProxyMode", "leftover");
  reg->Put("HKCU", kEdge, "ProxySettings", foreignFixed);

  // Without rights the machine hive is skipped.
  EXPECT_FALSE(pm.ClearEdge(std::nullopt));
  // Our settings stay in HKLM, and the foreign HKCU value is never ours to remove.
  EXPECT_EQ(reg->Get("HKLM", kEdge, "ProxySettings"), kEdgeAllJSON);
  EXPECT_EQ(reg->Get("HKCU", kEdge, "ProxySettings"), foreignFixed);

  reg->SetHKLMWritable(true);
  EXPECT_FALSE(pm.ClearEdge(RegistryBackup{}));  // a backup without scope sweeps too
  // The sweep deletes only our ProxySettings; the leftover ProxyMode is kept.
  EXPECT_THAT(reg->Dump("HKLM", kEdge), ElementsAre("ProxyMode=leftover"));
  EXPECT_EQ(reg->Get("HKCU", kEdge, "ProxySettings"), foreignFixed);

  reg->Put("HKCU", kEdge, "ProxySettings", direct);
  EXPECT_FALSE(pm.ClearEdge(std::nullopt));
  // Direct-only settings do not count as ours for the sweep, so they stay.
  EXPECT_EQ(reg->Get("HKCU", kEdge, "ProxySettings"), direct);

  const std::string ownFixed =
      R"({"ProxyMode":"fixed_servers","ProxyServer":"socks5://127.0.0.1:40000"})";
  reg->Put("HKCU", kEdge, "ProxySettings", ownFixed);
  reg->FailWritesOf("ProxySettings");
  EXPECT_EQ(pm.ClearEdge(std::nullopt).Message(), "Access is denied (ProxySettings)");
}

TEST_F(PolicyTest, ChromeSweepRemovesOnlyOwnKeys) {
  reg->Put("HKCU", kChrome, "ProxyMode", "system");
  // This local ProxyServer makes the HKCU key ours, so ProxyMode and ProxyBypassList go with it
  // even though ProxyMode is system.
  reg->Put("HKCU", kChrome, "ProxyServer", "socks5://127.0.0.1:40000");
  reg->Put("HKCU", kChrome, "ProxyBypassList", "<local>");
  reg->Put("HKCU", kChrome, "ProxySettings", "x");
  reg->Put("HKLM", kChrome, "ProxyMode", "pac_script");
  reg->Put("HKLM", kChrome, "ProxyPacUrl", kPacURL);
  reg->SetHKLMWritable(true);
  EXPECT_FALSE(pm.ClearChrome(std::nullopt));
  // ProxySettings is not a Chrome value, so the sweep keeps it.
  EXPECT_THAT(reg->Dump("HKCU", kChrome), ElementsAre("ProxySettings=x"));
  EXPECT_THAT(reg->Dump("HKLM", kChrome), IsEmpty());

  // A foreign key stays as it is.
  reg->Put("HKCU", kChrome, "ProxyMode", "pac_script");
  reg->Put("HKCU", kChrome, "ProxyPacUrl", "http://127.0.0.1:40000/other.pac");
  reg->Put("HKCU", kChrome, "ProxyServer", "socks5://10.0.0.1:1080");
  // The PAC URL is local but names another file, and the server is remote, so the sweep leaves all
  // of it.
  const auto before = reg->Dump("HKCU", kChrome);
  EXPECT_FALSE(pm.ClearChrome(std::nullopt));
  EXPECT_EQ(reg->Dump("HKCU", kChrome), before);
}

TEST_F(PolicyTest, InspectEdgeOrderAndModes) {
  EXPECT_EQ(pm.InspectEdge(), PolicyInspection{});
  const std::string rulesJSON =
      R"({"ProxyMode":"pac_script","ProxyPacUrl":"http://127.0.0.1:41000/orvantix-proxy.pac?mode=rules\u0026v=1"})";
  reg->Put("HKCU", kEdge, "ProxySettings", rulesJSON);
  // A local PAC URL with mode=rules on another port is reported as pac_script with the label PAC
  // Rules.
  EXPECT_EQ(pm.InspectEdge(), (PolicyInspection{true, "HKCU", "pac_script", "PAC Rules"}));

  // The machine hive is read (and wins) even when it is not writable.
  reg->Put("HKLM", kEdge, "ProxySettings", kEdgeAllJSON);
  EXPECT_EQ(pm.InspectEdge(),
            (PolicyInspection{true, "HKLM", "all_pac", "1.1.1.1 (Auto-Failover)"}));

  // Values that are not ours, or unreadable, fall through to the next hive.
  for (const std::string& hklm :
       {std::string(kEdgeDirectOnlySettings), std::string("not json"),
        std::string(R"({"ProxyMode":"fixed_servers","ProxyServer":"socks5://10.1.1.1:1"})")}) {
    reg->Put("HKLM", kEdge, "ProxySettings", hklm);
    EXPECT_EQ(pm.InspectEdge().FoundScope, "HKCU") << hklm;
  }
  reg->PutNonString("HKLM", kEdge, "ProxySettings");
  EXPECT_EQ(pm.InspectEdge().FoundScope, "HKCU");

  reg->Put("HKLM", kEdge, "ProxySettings",
           R"({"ProxyMode":"fixed_servers","ProxyServer":"socks5://127.0.0.1:40000"})");
  // Our fixed server is reported with the server itself as the detail.
  EXPECT_EQ(pm.InspectEdge(),
            (PolicyInspection{true, "HKLM", "fixed_servers", "socks5://127.0.0.1:40000"}));
}

TEST_F(PolicyTest, InspectChromeOrderAndModes) {
  EXPECT_EQ(pm.InspectChrome(), PolicyInspection{});
  reg->Put("HKCU", kChrome, "ProxyMode", "fixed_servers");
  reg->Put("HKCU", kChrome, "ProxyServer", "socks5://127.0.0.1:40000");
  EXPECT_EQ(pm.InspectChrome(),
            (PolicyInspection{true, "HKCU", "fixed_servers", "socks5://127.0.0.1:40000"}));

  reg->Put("HKLM", kChrome, "ProxyMode", "pac_script");
  reg->Put("HKLM", kChrome, "ProxyPacUrl",
           "http://127.0.0.1:40000/orvantix-proxy.pac?mode=domains&v=1");
  // mode=domains also gets the PAC Rules label, while mode=all gave all_pac.
  EXPECT_EQ(pm.InspectChrome(), (PolicyInspection{true, "HKLM", "pac_script", "PAC Rules"}));

  reg->Put("HKLM", kChrome, "ProxyPacUrl", "http://corp.example/proxy.pac");
  // A foreign PAC URL in HKLM makes the lookup fall through to HKCU.
  EXPECT_EQ(pm.InspectChrome().FoundScope, "HKCU");
  reg->Put("HKCU", kChrome, "ProxyMode", "direct");
  EXPECT_FALSE(pm.InspectChrome().Active);
}

// Whether the values in place may be put back from a backup: only when
// they differ from it the way an apply of ours changes them.
TEST_F(PolicyTest, SinceBackupTellsOurChangesFromForeignOnes) {
  RegistryBackup edgeBackup{"HKCU"};
  edgeBackup.HasProxySettings = true;
  edgeBackup.ProxySettings = R"({"ProxyMode":"system"})";
  RegistryBackup chromeBackup{"HKCU"};
  chromeBackup.HasProxyMode = true;
  chromeBackup.ProxyMode = "fixed_servers";
  chromeBackup.HasProxyServer = true;
  chromeBackup.ProxyServer = "corp:8080";
  using Values = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    bool chrome;
    Values values;  // in HKCU
    SinceBackup want;
  };
  // Ours means the values match what an apply or a direct-only apply writes; Foreign covers
  // anything else, including an extra value an apply would have deleted, or a value removed since.
  const Case cases[] = {
      {"edge unchanged",
       false,
       {{"ProxySettings", R"({"ProxyMode":"system"})"}},
       SinceBackup::Unchanged},
      {"edge ours", false, {{"ProxySettings", kEdgeAllJSON}}, SinceBackup::Ours},
      {"edge pinned direct",
       false,
       {{"ProxySettings", std::string(kEdgeDirectOnlySettings)}},
       SinceBackup::Ours},
      {"edge set by the user since",
       false,
       {{"ProxySettings", R"({"ProxyMode":"fixed_servers","ProxyServer":"p:1"})"}},
       SinceBackup::Foreign},
      {"edge ours plus a foreign value",
       false,
       {{"ProxySettings", kEdgeAllJSON}, {"ProxyServer", "p:1"}},
       SinceBackup::Foreign},
      {"edge removed since", false, {}, SinceBackup::Foreign},
      {"chrome unchanged",
       true,
       {{"ProxyMode", "fixed_servers"}, {"ProxyServer", "corp:8080"}},
       SinceBackup::Unchanged},
      {"chrome ours",
       true,
       {{"ProxyMode", "pac_script"}, {"ProxyPacUrl", kPacURL}},
       SinceBackup::Ours},
      {"chrome half applied",
       true,
       {{"ProxyMode", "pac_script"}, {"ProxyServer", "corp:8080"}},
       SinceBackup::Ours},
      {"chrome pinned direct", true, {{"ProxyMode", "direct"}}, SinceBackup::Ours},
      {"chrome set by the user since",
       true,
       {{"ProxyMode", "fixed_servers"}, {"ProxyServer", "newproxy:3128"}},
       SinceBackup::Foreign},
      {"chrome foreign PAC",
       true,
       {{"ProxyMode", "pac_script"}, {"ProxyPacUrl", "http://corp/p.pac"}},
       SinceBackup::Foreign},
  };
  // chrome half applied mirrors a failed ProxyPacUrl write: ProxyMode is ours while the old
  // ProxyServer was not yet deleted, and that still counts as Ours.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Reassigning the fixture's reg gives each case an empty registry, and m reads only from it.
    reg = std::make_shared<testing::MemRegistry>();
    PolicyManager m{reg, [] { return std::int64_t{7}; }};
    for (const auto& [name, value] : tc.values)
      reg->Put("HKCU", tc.chrome ? kChrome : kEdge, name, value);
    // Chrome cases compare against a backup of fixed_servers at corp:8080, and Edge cases against
    // one holding system settings.
    EXPECT_EQ(tc.chrome ? m.ChromeSinceBackup(chromeBackup) : m.EdgeSinceBackup(edgeBackup),
              tc.want);
  }
}

TEST(IsManagedEdgeSettings, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  // Names match regardless of case and port 1 is accepted like 40000, but localhost is refused as
  // a host, direct and system modes do not count, and empty or unparsable text is false.
  const Case cases[] = {
      {R"({"ProxyMode":"pac_script","ProxyPacUrl":"http://127.0.0.1:40000/orvantix-proxy.pac?mode=rules"})",
       true},
      {R"({"proxymode":"pac_script","proxypacurl":"http://127.0.0.1:1/orvantix-proxy.pac"})", true},
      {R"({"ProxyMode":"fixed_servers","ProxyServer":"socks5://127.0.0.1:40000"})", true},
      {R"({"ProxyMode":"fixed_servers","ProxyServer":"socks5://10.0.0.1:40000"})", false},
      {R"({"ProxyMode":"pac_script","ProxyPacUrl":"http://localhost:40000/orvantix-proxy.pac"})",
       false},
      {R"({"ProxyMode":"direct"})", false},
      {R"({"ProxyMode":"system","ProxyServer":"socks5://127.0.0.1:40000"})", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isManagedEdgeSettings(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace dovrelinth::browser
