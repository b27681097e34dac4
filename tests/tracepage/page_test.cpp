// The trace page's body format, and the one public page that both the
// diagnostics and a launched browser open.
#include "tracepage/page.h"

#include <gtest/gtest.h>

namespace dovrelinth::tracepage {
namespace {

TEST(TracePage, PublicPageIsTheTracePathOverHTTPS) {
  const std::string_view url = kPublicURL;
  EXPECT_EQ(url, "https://www.cloudflare.com/cdn-cgi/trace");
  EXPECT_TRUE(url.ends_with(kPath));
}

TEST(TracePage, ParseBody) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::string body;
    Map want;
  } cases[] = {
      {"empty", "", {}},
      {"lines trimmed, carriage returns gone",
       "ip=192.0.2.1\r\n  warp=on  \n",
       {{"ip", "192.0.2.1"}, {"warp", "on"}}},
      {"cut at the first equals sign", "k=a=b\n", {{"k", "a=b"}}},
      {"lines without one ignored", "noequals\n\nip=1\n", {{"ip", "1"}}},
      {"keys case-sensitive, last one kept", "ip=1\nIP=2\nip=3", {{"ip", "3"}, {"IP", "2"}}},
      {"empty value kept", "ip=\n", {{"ip", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseBody(c.body), c.want);
  }
}

}  // namespace
}  // namespace dovrelinth::tracepage
