#include "browser/pac.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace dovrelinth::browser {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kTS = 1765880000123456789;
const NanoClock kFixed = [] { return kTS; };

// Lines 1 to 9 of every script, for the given printed mode and port.
std::string head(const std::string& mode, int port) {
  return "/* Orvantix-1111 */\n"
         "/* mode=" +
         mode + " port=" + std::to_string(port) + " ts=1765880000123456789 */\n" +
         R"(function FindProxyForURL(url, host) {
  host = host.toLowerCase();
  if (isPlainHostName(host) || host === "localhost" || host === "127.0.0.1" || host === "::1" ||
      shExpMatch(host, "10.*") || shExpMatch(host, "192.168.*") ||
      shExpMatch(host, "172.1[6-9].*") || shExpMatch(host, "172.2[0-9].*") || shExpMatch(host, "172.3[0-1].*")) {
    return "DIRECT";
  }
)";
}

RoutingRule rule(std::string pattern, std::string action, std::string proxy = "",
                 bool enabled = true) {
  return RoutingRule{"id", std::move(pattern), std::move(action), std::move(proxy), enabled};
}

std::string errorOf(const util::Result<std::string>& r) {
  return r.ok() ? "<ok: " + *r + ">" : r.error().Message();
}

TEST(NormalizeHostPattern, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://Sub.Example.com:8443/path/page?q=1#frag", "sub.example.com"},
      {"  example.com  ", "example.com"},
      {"*.example.com", "example.com"},
      {"https://*.example.com/", "example.com"},
      {"example.com:8080/x", "example.com"},
      {".example.com.", "example.com"},
      {"example.com/path?x#y", "example.com"},
      {"http://user:pass@Host.example:80/", "host.example"},
      {"http://[2001:db8::1]:8080/x", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"HTTP://EXAMPLE.COM", "example.com"},
      {"socks5://proxy.example:1080", "proxy.example"},
      {"\u00a0example.com\u3000", "example.com"},  // pasted no-break / ideographic spaces
      {"https://vi.wikipedia.org/wiki/Việt Nam", "vi.wikipedia.org"},  // as pasted by hand
      {"https://shop.example/s?f[color]=red", "shop.example"},
      {"http://host.example:0080/", "host.example"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeHostPattern(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(NormalizeHostPattern, Errors) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "tên miền hoặc link trống"},
      {"\u00a0\u3000", "tên miền hoặc link trống"},
      {"\u200bexample.com", "tên miền không hợp lệ: \"\\u200bexample.com\""},
      {" \t\n", "tên miền hoặc link trống"},
      {"exa mple.com", "tên miền không hợp lệ: \"exa mple.com\""},
      {" bad_host.com ", "tên miền không hợp lệ: \" bad_host.com \""},
      {"*.", "tên miền không hợp lệ: \"*.\""},
      {"[::1]", "tên miền không hợp lệ: \"[::1]\""},
      {"ví-dụ.vn", "tên miền không hợp lệ: \"ví-dụ.vn\""},
      {"http://", "link không hợp lệ: \"http://\""},
      {"http://exa mple.com/", "link không hợp lệ: \"http://exa mple.com/\""},
      {"://example.com", "link không hợp lệ: \"://example.com\""},
      {"http://:80/x", "link không hợp lệ: \"http://:80/x\""},
      {"http://example.com\n/x", "link không hợp lệ: \"http://example.com\\n/x\""},
      // An empty authority names no host ("path" is the path).
      {"http:///path", "link không hợp lệ: \"http:///path\""},
      {"http://host.com:99999/", "link không hợp lệ: \"http://host.com:99999/\""},
      // Browsers read the backslash as "/" and open evil.com.
      {"http://evil.com\\@127.0.0.1/", "link không hợp lệ: \"http://evil.com\\\\@127.0.0.1/\""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeHostPattern(c.in);
    ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(FormatPACProxyTarget, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"192.0.2.10:8080", "PROXY 192.0.2.10:8080"},
      {" Proxy.Example:3128 ", "PROXY proxy.example:3128"},
      {"http://192.0.2.10:8080", "PROXY 192.0.2.10:8080"},
      {"HTTPS://10.0.0.5:443/ignored?x=1", "HTTPS 10.0.0.5:443"},
      {"socks://10.0.0.5:1080", "SOCKS5 10.0.0.5:1080"},
      {"socks5://10.0.0.5:1080", "SOCKS5 10.0.0.5:1080"},
      {"socks5h://10.0.0.5:1080", "SOCKS5 10.0.0.5:1080"},
      {"socks5://user:secret@10.0.0.5:1080", "SOCKS5 10.0.0.5:1080"},
      // IPv6 keeps its brackets, or no PAC reader can tell host from port.
      {"socks5://[2001:db8::5]:1080", "SOCKS5 [2001:db8::5]:1080"},
      {"[2001:db8::5]:3128", "PROXY [2001:db8::5]:3128"},
      {"[::1]:8080", "PROXY [::1]:8080"},
      {"http://[::1]:8080/", "PROXY [::1]:8080"},
      {"10.0.0.5:65535", "PROXY 10.0.0.5:65535"},
      {"10.0.0.5:08080", "PROXY 10.0.0.5:8080"},
      {"\u00a010.0.0.5:8080\u2003", "PROXY 10.0.0.5:8080"},
  };
  for (const auto& c : cases) {
    auto got = FormatPACProxyTarget(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(FormatPACProxyTarget, Errors) {
  const std::string fmtMsg =
      "định dạng proxy phải là IP:Port (ví dụ 192.0.2.10:8080 hoặc socks5://1.2.3.4:1080)";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  ", "chưa nhập địa chỉ IP:Port proxy"},
      {"ftp://10.0.0.5:21", "giao thức proxy không hỗ trợ (ftp); dùng http:// hoặc socks5://"},
      {"FTP://10.0.0.5:21", "giao thức proxy không hỗ trợ (ftp); dùng http:// hoặc socks5://"},
      {"10.0.0.5", fmtMsg},
      {"10.0.0.5:", fmtMsg},
      {":8080", fmtMsg},
      {"socks5://10.0.0.5", fmtMsg},
      {"socks5://:1080", fmtMsg},
      {"a:b:c", fmtMsg},
      {"10.0.0.5:0", "cổng proxy không hợp lệ: \"0\""},
      {"10.0.0.5:65536", "cổng proxy không hợp lệ: \"65536\""},
      {"10.0.0.5:http", "cổng proxy không hợp lệ: \"http\""},
      {"socks5://10.0.0.5:0", "cổng proxy không hợp lệ: \"0\""},
      {"socks5://10.0.0.5:99999", "cổng proxy không hợp lệ: \"99999\""},
      {"http://10.0.0.5:65536/", "cổng proxy không hợp lệ: \"65536\""},
      {"ftp://10.0.0.5:99999", "giao thức proxy không hỗ trợ (ftp); dùng http:// hoặc socks5://"},
      {"10.0.0.5:99999", "cổng proxy không hợp lệ: \"99999\""},
      {"10.0.0.5:+8080", "cổng proxy không hợp lệ: \"+8080\""},
      {"10.0.0.5:-1", "cổng proxy không hợp lệ: \"-1\""},
      {"10.0.0.5: 8080", "cổng proxy không hợp lệ: \" 8080\""},
      {"socks5://10.0.0.5:+1080", "địa chỉ proxy không hợp lệ: \"socks5://10.0.0.5:+1080\""},
      {"http://evil\\@10.0.0.5:8080",
       "địa chỉ proxy không hợp lệ: \"http://evil\\\\@10.0.0.5:8080\""},
      {"2001:db8::5:3128", fmtMsg},
      {"[2001:db8::5]", fmtMsg},
      {"socks5://10.0.0.5:abc", "địa chỉ proxy không hợp lệ: \"socks5://10.0.0.5:abc\""},
      {"http://bad host:80", "địa chỉ proxy không hợp lệ: \"http://bad host:80\""},
      {"Bad_Host:80", "host proxy không hợp lệ: \"bad_host\""},
  };
  for (const auto& c : cases) {
    auto got = FormatPACProxyTarget(c.in);
    ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(BuildPACScript, AllModeGolden) {
  RoutingSpec spec{"all", 40000};
  auto got = BuildPACScript(spec, kFixed);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, head("all", 40000) + "  return \"SOCKS5 127.0.0.1:40000; DIRECT\";\n}\n");

  // An empty or unknown mode builds the same body, printed as "all".
  for (const char* mode : {"", "everything"}) {
    spec.Mode = mode;
    auto same = BuildPACScript(spec, kFixed);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, *got) << mode;
  }
}

TEST(BuildPACScript, DomainsModeGolden) {
  RoutingSpec spec{"domains",
                   40123,
                   {"https://Sub.Example.com/page?x=1", "  ", "*.example.org", "sub.example.com"}};
  auto got = BuildPACScript(spec, kFixed);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(
      *got,
      head("domains", 40123) +
          R"(  if (host === "sub.example.com" || dnsDomainIs(host, ".sub.example.com")) return "SOCKS5 127.0.0.1:40123; DIRECT";
  if (host === "example.org" || dnsDomainIs(host, ".example.org")) return "SOCKS5 127.0.0.1:40123; DIRECT";
  if (host === "sub.example.com" || dnsDomainIs(host, ".sub.example.com")) return "SOCKS5 127.0.0.1:40123; DIRECT";
  return "DIRECT";
}
)");
}

TEST(BuildPACScript, RulesModeGolden) {
  RoutingSpec spec{"rules",
                   1024,
                   {},
                   {
                       rule("https://a.example.com/x", "warp"),
                       rule("b.example.com", "direct"),
                       rule("c.example.com", "proxy", "socks5h://10.0.0.5:1080"),
                       rule("d.example.com", "proxy", "192.0.2.10:8080"),
                       rule("f.example.com", "proxy", "[::1]:8080"),
                       rule("bad host", "proxy", "ftp://x:1", false),  // disabled: ignored
                       rule("   ", "warp"),                            // blank: ignored
                       rule("e.example.com", "something"),
                   },
                   "warp"};
  auto got = BuildPACScript(spec, kFixed);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(
      *got,
      head("rules", 40000) +
          R"(  if (host === "a.example.com" || dnsDomainIs(host, ".a.example.com")) return "SOCKS5 127.0.0.1:40000; DIRECT";
  if (host === "b.example.com" || dnsDomainIs(host, ".b.example.com")) return "DIRECT";
  if (host === "c.example.com" || dnsDomainIs(host, ".c.example.com")) return "SOCKS5 10.0.0.5:1080";
  if (host === "d.example.com" || dnsDomainIs(host, ".d.example.com")) return "PROXY 192.0.2.10:8080";
  if (host === "f.example.com" || dnsDomainIs(host, ".f.example.com")) return "PROXY [::1]:8080";
  if (host === "e.example.com" || dnsDomainIs(host, ".e.example.com")) return "SOCKS5 127.0.0.1:40000; DIRECT";
  return "SOCKS5 127.0.0.1:40000; DIRECT";
}
)");

  // Any default action other than exactly "warp" goes direct.
  for (const char* action : {"direct", "WARP", ""}) {
    spec.DefaultAction = action;
    auto direct = BuildPACScript(spec, kFixed);
    ASSERT_TRUE(direct.ok());
    EXPECT_THAT(*direct, testing::EndsWith("\n  return \"DIRECT\";\n}\n")) << action;
  }
}

TEST(BuildPACScript, PortFallsBackOutsideRange) {
  for (int port : {0, -1, 1024, 65536}) {
    auto got = BuildPACScript(RoutingSpec{"all", port}, kFixed);
    ASSERT_TRUE(got.ok());
    EXPECT_THAT(*got, HasSubstr("port=40000 "));
    EXPECT_THAT(*got, HasSubstr("SOCKS5 127.0.0.1:40000; DIRECT"));
    auto url = BuildPACHTTPURL(RoutingSpec{"all", port}, kFixed);
    ASSERT_TRUE(url.ok());
    EXPECT_THAT(*url, StartsWith("http://127.0.0.1:40000/"));
  }
  auto edge = BuildPACScript(RoutingSpec{"all", 1025}, kFixed);
  ASSERT_TRUE(edge.ok());
  EXPECT_THAT(*edge, HasSubstr("SOCKS5 127.0.0.1:1025; DIRECT"));
}

TEST(BuildPACScript, Errors) {
  struct Case {
    const char* name;
    RoutingSpec spec;
    std::string want;
  };
  const Case cases[] = {
      {"domains none",
       {"domains", 40000, {}},
       "hãy nhập ít nhất 1 link hoặc tên miền cho chế độ Theo link"},
      {"domains blank",
       {"domains", 40000, {" ", ""}},
       "hãy nhập ít nhất 1 link hoặc tên miền cho chế độ Theo link"},
      {"domains bad entry",
       {"domains", 40000, {"good.example", "bad entry"}},
       "tên miền không hợp lệ: \"bad entry\""},
      {"rules none", {"rules", 40000, {}, {}}, "hãy thêm và bật ít nhất 1 luật Link -> IP/Proxy"},
      {"rules disabled only",
       {"rules", 40000, {}, {rule("a.example", "warp", "", false)}},
       "hãy thêm và bật ít nhất 1 luật Link -> IP/Proxy"},
      {"rules bad pattern",
       {"rules", 40000, {}, {rule("http://", "warp")}},
       "link không hợp lệ: \"http://\""},
      {"rules bad proxy",
       {"rules", 40000, {}, {rule(" A.example ", "proxy", "10.0.0.5")}},
       "luật \" A.example \": định dạng proxy phải là IP:Port (ví dụ 192.0.2.10:8080 hoặc "
       "socks5://1.2.3.4:1080)"},
      {"rules empty proxy",
       {"rules", 40000, {}, {rule("a.example", "proxy", "")}},
       "luật \"a.example\": chưa nhập địa chỉ IP:Port proxy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(BuildPACScript(c.spec, kFixed)), c.want) << c.name;
    // The URL and the Edge value fail exactly when the script does.
    EXPECT_EQ(errorOf(BuildPACHTTPURL(c.spec, kFixed)), c.want) << c.name;
    EXPECT_EQ(errorOf(BuildEdgeProxySettingsJSON(c.spec, kFixed)), c.want) << c.name;
  }
}

TEST(BuildPACScript, RuleProxyErrorKeepsCause) {
  auto got =
      BuildPACScript(RoutingSpec{"rules", 40000, {}, {rule("a.example", "proxy", "ftp://h:1")}});
  ASSERT_FALSE(got.ok());
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->Message(),
            "giao thức proxy không hỗ trợ (ftp); dùng http:// hoặc socks5://");
}

TEST(BuildPACScript, UsesCurrentTimeByDefault) {
  const std::int64_t before = UnixNanoNow();
  auto got = BuildPACScript(RoutingSpec{});
  const std::int64_t after = UnixNanoNow();
  ASSERT_TRUE(got.ok());
  const auto pos = got->find("ts=");
  ASSERT_NE(pos, std::string::npos);
  const std::int64_t ts = std::stoll(got->substr(pos + 3));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST(BuildPACHTTPURL, Form) {
  auto url = BuildPACHTTPURL(RoutingSpec{"rules", 40000, {}, {rule("a.example", "warp")}}, kFixed);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, "http://127.0.0.1:40000/orvantix-proxy.pac?mode=rules&v=1765880000123456789");

  auto empty = BuildPACHTTPURL(RoutingSpec{"", 41000}, kFixed);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "http://127.0.0.1:41000/orvantix-proxy.pac?mode=all&v=1765880000123456789");

  // Two URLs built for the same spec differ.
  auto a = BuildPACHTTPURL(RoutingSpec{});
  auto b = BuildPACHTTPURL(RoutingSpec{});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

std::string dataURL(const std::string& script) {
  std::string b64(sodium_base64_ENCODED_LEN(script.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(script.data()),
                    script.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating NUL
  return "data:application/x-ns-proxy-autoconfig;base64," + b64;
}

TEST(InspectManagedPAC, Table) {
  auto all = BuildPACScript(RoutingSpec{"all", 40000}, kFixed);
  auto rules = BuildPACScript(RoutingSpec{"rules", 40000, {}, {rule("a.example", "warp")}}, kFixed);
  ASSERT_TRUE(all.ok() && rules.ok());

  struct Case {
    std::string url;
    ManagedPAC want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:40000/orvantix-proxy.pac", {true, true}},
      {"http://127.0.0.1:40000/orvantix-proxy.pac?mode=all&v=1", {true, true}},
      {"http://127.0.0.1:40000/orvantix-proxy.pac?mode=&v=1", {true, true}},
      {"http://127.0.0.1:40000/orvantix-proxy.pac?v=1", {true, true}},
      {"http://127.0.0.1:40000/orvantix-proxy.pac?mode=domains", {true, false}},
      {"http://127.0.0.1:40000/orvantix-proxy.pac?mode=rules&mode=all", {true, false}},
      {"http://127.0.0.1:40000/orvantix-proxy.pac?mode=ALL", {true, false}},
      {"http://127.0.0.1:1234/orvantix-proxy.pac?mode=all", {true, true}},
      {"http://127.0.0.1:40000/orvantix%2Dproxy.pac", {false, false}},
      {"http://localhost:40000/orvantix-proxy.pac", {false, false}},
      {"https://127.0.0.1:40000/orvantix-proxy.pac", {false, false}},
      {"http://127.0.0.1:40000/a/orvantix-proxy.pac", {false, false}},
      {"http://127.0.0.1:40000/x/../orvantix-proxy.pac", {false, false}},
      {"http://127.0.0.1:40000/orvantix-proxy.pac.bak", {false, false}},
      {"http://127.0.0.1:4x/orvantix-proxy.pac", {false, false}},
      {"http://127.0.0.1:", {false, false}},
      {"", {false, false}},
      {dataURL(*all), {true, true}},
      {dataURL(*rules), {true, false}},
      {dataURL("function FindProxyForURL(u, h) { return \"DIRECT\"; } // mode=all "),
       {false, false}},
      {"data:application/x-ns-proxy-autoconfig;base64,%%%notbase64", {false, false}},
      {dataURL(*all).substr(0, dataURL(*all).size() - 3), {false, false}},
  };
  for (const auto& c : cases) {
    const ManagedPAC got = InspectManagedPAC(c.url);
    EXPECT_EQ(got.Managed, c.want.Managed) << c.url;
    EXPECT_EQ(got.AllMode, c.want.AllMode) << c.url;
  }
}

TEST(BuildEdgeProxySettingsJSON, CompactAndEscaped) {
  auto got = BuildEdgeProxySettingsJSON(RoutingSpec{"all", 40000}, kFixed);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(
      *got,
      R"({"ProxyMode":"pac_script","ProxyPacUrl":"http://127.0.0.1:40000/orvantix-proxy.pac?mode=all\u0026v=1765880000123456789","ProxyPacMandatory":false})");
  EXPECT_EQ(got->find('&'), std::string::npos);

  // Encoding leaves empty optional fields out and escapes < > &.
  EdgeProxySettingsJSON v;
  v.ProxyMode = "fixed_servers";
  v.ProxyServer = "socks5://127.0.0.1:40000";
  v.ProxyBypassList = "<local>;a&b";
  EXPECT_EQ(
      EncodeEdgeProxySettings(v),
      R"({"ProxyMode":"fixed_servers","ProxyServer":"socks5://127.0.0.1:40000","ProxyBypassList":"\u003clocal\u003e;a\u0026b"})");
  EXPECT_EQ(EncodeEdgeProxySettings(EdgeProxySettingsJSON{}), R"({"ProxyMode":""})");
}

TEST(ParseEdgeProxySettings, Decodes) {
  auto round = ParseEdgeProxySettings(*BuildEdgeProxySettingsJSON(RoutingSpec{}, kFixed));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(round->ProxyMode, "pac_script");
  EXPECT_EQ(round->ProxyPacUrl,
            "http://127.0.0.1:40000/orvantix-proxy.pac?mode=all&v=1765880000123456789");
  EXPECT_EQ(round->ProxyPacMandatory, std::optional<bool>(false));

  auto folded = ParseEdgeProxySettings(R"({"proxymode":"direct","Extra":1})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->ProxyMode, "direct");
  EXPECT_FALSE(folded->ProxyPacMandatory.has_value());

  for (const char* bad :
       {"", "{", "[]", "\"x\"", R"({"ProxyMode":1})", R"({"ProxyPacMandatory":"no"})"})
    EXPECT_FALSE(ParseEdgeProxySettings(bad).has_value()) << bad;
}

}  // namespace
}  // namespace dovrelinth::browser
