// The browser's command line and profile folder: rules only.
#include <filesystem>
#include <gtest/gtest.h>

#include "browser/launcher.h"
#include "routing_spec.h"

namespace dovrelinth::browser {
namespace {

// The profile folder as the system joins paths ("\\" on Windows).
std::string ProfileArg(const char* dataDir, const char* profile) {
  return "--user-data-dir=" + (std::filesystem::path(dataDir) / profile).string();
}

TEST(BuildLaunchArgs, Table) {
  const NanoClock clock = [] { return std::int64_t{1700000000123456789}; };
  const LaunchSetup setup{"/data/Orvantix/1111-orvantix", "https://trace.test/cdn-cgi/trace"};
  const std::string start = "https://example.com/start page";
  const std::vector<std::string> isolated = {
      ProfileArg("/data/Orvantix/1111-orvantix", "edge-1111-profile"), "--no-first-run",
      "--no-default-browser-check"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = isolated;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const std::string fallback_rules = "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1";
  RoutingSpec no_enabled_rule = spec("rules", 40000);
  no_enabled_rule.Rules.push_back({"r1", "example.com", "warp", "", false});

  struct Case {
    const char* what;
    bool isolated;
    std::string start;
    RoutingSpec spec;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", false, start, spec("all", 40000), {start}},
      {"plain without start URL", false, "", spec("all", 40000), {setup.TracePage}},
      {"plain ignores an invalid spec", false, start, spec("domains", 40000), {start}},
      {"isolated with PAC", true, start, spec("all", 41000),
       with({"--proxy-pac-url=http://127.0.0.1:41000/orvantix-proxy.pac?mode=all&v="
             "1700000000123456789",
             start})},
      {"isolated with PAC, empty mode, port out of range", true, "", spec("", 80),
       with({"--proxy-pac-url=http://127.0.0.1:40000/orvantix-proxy.pac?mode=all&v="
             "1700000000123456789",
             setup.TracePage})},
      {"isolated, domains mode without domains", true, start, spec("domains", 41000, {"  "}),
       with({"--proxy-server=socks5://127.0.0.1:41000", fallback_rules, start})},
      {"isolated, rules mode without an enabled rule, port 1024", true, "",
       [&] {
         auto s = no_enabled_rule;
         s.WarpPort = 1024;
         return s;
       }(),
       with({"--proxy-server=socks5://127.0.0.1:40000", fallback_rules, setup.TracePage})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BuildLaunchArgs(setup, "edge", c.isolated, c.start, c.spec, clock), c.want);
  }
}

TEST(BuildLaunchArgs, IsolatedProfileOfTheKindInTheDataFolder) {
  const LaunchSetup setup{"/d", "https://trace.test/cdn-cgi/trace"};
  EXPECT_EQ(BuildLaunchArgs(setup, "chrome", true, "", spec("all", 40000)).front(),
            ProfileArg("/d", "chrome-1111-profile"));
  EXPECT_EQ(BuildLaunchArgs(setup, "edge", true, "", spec("all", 40000)).front(),
            ProfileArg("/d", "edge-1111-profile"));
}

TEST(IsolatedProfileDir, NamedAfterTheKind) {
  EXPECT_EQ(IsolatedProfileDir("/d", "edge"), std::filesystem::path("/d/edge-1111-profile"));
  EXPECT_EQ(IsolatedProfileDir("/d", "chrome"), std::filesystem::path("/d/chrome-1111-profile"));
}

}  // namespace
}  // namespace dovrelinth::browser
