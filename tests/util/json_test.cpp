/*
 * Checks the JSON helpers: DumpJSON escaping and key order, ParseJSON returning parse errors as
 * values, and DecodeField, whose return value is an error flag (false means success). DecodeField
 * looks a key up exactly before falling back to a case-folded match, and leaves its target
 * untouched when the key is absent or null.
 */
#include "util/json.h"

#include <gtest/gtest.h>

namespace u = dovrelinth::util;

TEST(Json, DumpEscapesHtmlCharsAndKeepsOrder) {
  u::Json j;
  j["z"] = "<a&b>";
  j["a"] = u::Json::array();
  j["m"] = "line\xe2\x80\xa8sep";
  EXPECT_EQ(u::DumpJSON(j), R"({"z":"\u003ca\u0026b\u003e","a":[],"m":"line\u2028sep"})");
  EXPECT_EQ(u::DumpJSON(j, 2),
            "{\n  \"z\": \"\\u003ca\\u0026b\\u003e\",\n  \"a\": [],\n  \"m\": \"line\\u2028sep\"\n}");
}

TEST(Json, DecodeMatchesKeysWithoutCaseAndKeepsDefaults) {
  auto j = u::ParseJSON(R"({"Proxy_Port": 1234, "THEME": null, "extra": 1, "list": null})");
  ASSERT_TRUE(j) << j.error();
  int port = 40000;
  std::string theme = "light";
  bool missing = true;
  std::vector<std::string> list{"keep"};
  // A null value counts as absent: theme keeps "light" and list keeps {"keep"}, with no error.
  EXPECT_FALSE(u::DecodeField(*j, "proxy_port", port));
  EXPECT_FALSE(u::DecodeField(*j, "theme", theme));
  EXPECT_FALSE(u::DecodeField(*j, "absent", missing));
  EXPECT_FALSE(u::DecodeField(*j, "list", list));
  EXPECT_EQ(port, 1234);
  EXPECT_EQ(theme, "light");
  EXPECT_TRUE(missing);
  EXPECT_EQ(list, std::vector<std::string>{"keep"});
}

TEST(Json, DecodeExactKeyWinsOverFoldedOne) {
  auto j = u::ParseJSON(R"({"Theme": "a", "theme": "b"})");
  ASSERT_TRUE(j);
  std::string theme;
  EXPECT_FALSE(u::DecodeField(*j, "theme", theme));
  EXPECT_EQ(theme, "b");
}

TEST(Json, WrongTypesAreErrors) {
  // Each value mismatches its target: 1.5 is not an int, 4294967296 is 2^32 (one past the uint32
  // range), and -1 is negative for an unsigned field.
  auto j = u::ParseJSON(R"({"b": "yes", "i": 1.5, "s": 3, "l": [1], "big": 4294967296, "neg": -1})");
  ASSERT_TRUE(j);
  bool b = false;
  int i = 0;
  std::string s;
  std::vector<std::string> l;
  std::uint32_t big = 0, neg = 0;
  EXPECT_TRUE(u::DecodeField(*j, "b", b));
  EXPECT_TRUE(u::DecodeField(*j, "i", i));
  EXPECT_TRUE(u::DecodeField(*j, "s", s));
  EXPECT_TRUE(u::DecodeField(*j, "l", l));
  EXPECT_TRUE(u::DecodeField(*j, "big", big));
  EXPECT_TRUE(u::DecodeField(*j, "neg", neg));
}

TEST(Json, ParseErrorIsAValue) {
  auto j = u::ParseJSON("{\"a\": ");
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().Is("json"));
}
