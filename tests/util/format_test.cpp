/*
 * These tests cover the text helpers: Go-style string quoting, formatting of byte lists and bools,
 * whitespace trimming, ASCII case-insensitive comparison, and percent-decoding that returns
 * nullopt on a malformed escape.
 */
#include "util/format.h"

#include <gtest/gtest.h>

namespace u = dovrelinth::util;

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"Tiếng Việt ✓", "\"Tiếng Việt ✓\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(u::Quote(c.in), c.want) << c.in;
}

TEST(Format, BytesAndBools) {
  const std::uint8_t b[] = {12, 34, 56};
  EXPECT_EQ(u::FormatBytes(b), "[12 34 56]");
  EXPECT_EQ(u::FormatBytes({}), "[]");
  EXPECT_STREQ(u::FormatBool(true), "true");
  EXPECT_STREQ(u::FormatBool(false), "false");
}

TEST(Format, StringHelpers) {
  EXPECT_EQ(u::TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(u::TrimSpace(" \t\r\n"), "");
  EXPECT_TRUE(u::EqualFold("Proxy_Port", "proxy_port"));
  // Strings of different length never compare equal, even when one is the other with a suffix
  // added.
  EXPECT_FALSE(u::EqualFold("proxy", "proxy_"));
  EXPECT_EQ(u::ToUpper("warn"), "WARN");
}

TEST(Format, PercentDecode) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"/plain/path", "/plain/path"},
      {"/a%2Fb%20c", "/a/b c"},
      {"%e2%82%AC", "\xe2\x82\xac"},
      {"+stays+", "+stays+"},
      {"/x%4", std::nullopt},
      {"/x%", std::nullopt},
      {"/x%zz", std::nullopt},
      {"/x%4g", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(u::PercentDecode(c.in), c.out) << c.in;
}
