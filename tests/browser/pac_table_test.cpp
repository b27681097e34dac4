// The shared table of routing inputs (tests/data/routing_inputs.json): every
// link, domain and proxy address the user may type, with what the builder
// makes of it or its exact refusal. The page checks entries against the same
// table before it saves them, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "browser/pac.h"
#include "util/json.h"

namespace dovrelinth::browser {
namespace {

using util::Json;

Json loadTable() {
  std::ifstream in(DV_ROUTING_INPUTS, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << DV_ROUTING_INPUTS;
  std::stringstream text;
  text << in.rdbuf();
  auto j = util::ParseJSON(text.str());
  EXPECT_TRUE(j.ok()) << DV_ROUTING_INPUTS << ": " << j.error();
  return j.ok() ? *j : Json::object();
}

const Json& table() {
  static const Json t = loadTable();
  return t;
}

// One entry's outcome: the value made of it, or its refusal.
template <typename F>
void walkEntries(const char* list, const char* valueKey, F&& build) {
  const Json cases = table().value(list, Json::array());
  ASSERT_TRUE(cases.is_array() && !cases.empty()) << list;
  for (const Json& c : cases) {
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE(util::DumpJSON(c.at("input")));
    auto got = build(input);
    if (c.contains(valueKey)) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.at(valueKey).get<std::string>());
    } else {
      ASSERT_FALSE(got.ok()) << "gave " << *got;
      EXPECT_EQ(got.error().Message(), c.at("error").get<std::string>());
    }
  }
}

TEST(RoutingInputsTable, Hosts) {
  walkEntries("hosts", "host", [](const std::string& in) { return NormalizeHostPattern(in); });
}

TEST(RoutingInputsTable, Proxies) {
  walkEntries("proxies", "directive",
              [](const std::string& in) { return FormatPACProxyTarget(in); });
}

TEST(RoutingInputsTable, Scripts) {
  const Json cases = table().value("scripts", Json::array());
  ASSERT_TRUE(cases.is_array() && !cases.empty());
  for (const Json& c : cases) {
    SCOPED_TRACE(util::DumpJSON(c));
    RoutingSpec spec{c.at("mode").get<std::string>(), 40000};
    if (c.contains("domains")) spec.Domains = c.at("domains").get<std::vector<std::string>>();
    if (c.contains("rules")) {
      for (const Json& r : c.at("rules")) {
        spec.Rules.push_back(
            RoutingRule{"id", r.at("pattern").get<std::string>(), r.at("action").get<std::string>(),
                        r.at("proxy").get<std::string>(), r.at("enabled").get<bool>()});
      }
    }
    auto got = BuildPACScript(spec);
    if (c.contains("error")) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.at("error").get<std::string>());
    } else {
      EXPECT_TRUE(got.ok()) << got.error();
    }
  }
}

}  // namespace
}  // namespace dovrelinth::browser
