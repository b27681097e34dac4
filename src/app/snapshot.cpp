/*
 * Serialises the page's Snapshot and the settings form to JSON with snake_case keys, and decodes
 * the form back into a SettingsInput. Absent lists are kept apart from empty ones in both
 * directions: null or a missing key means keep the stored list, and an array, even an empty one,
 * replaces it. Nested parts are turned into JSON by their own modules' ToJSON functions.
 */
#include "app/snapshot.h"

#include "config/store.h"

namespace dovrelinth::app {

util::Json ToJSON(const Snapshot& s) {
  util::Json j;
  j["version"] = s.Version;
  j["elevated"] = s.Elevated;
  j["busy"] = s.Busy;
  // The key is omitted when there is no busy message.
  if (!s.BusyMessage.empty()) j["busy_message"] = s.BusyMessage;
  j["active"] = s.Active;
  j["settings"] = config::ToJSON(s.Settings);
  j["warp_install"] = warp::ToJSON(s.WarpInstall);
  j["warp_status"] = warp::ToJSON(s.WarpStatus);
  j["edge"] = browser::ToJSON(s.Edge);
  j["chrome"] = browser::ToJSON(s.Chrome);
  j["guard"] = safety::ToJSON(s.Guard);
  j["diagnostics"] = diagnostics::ToJSON(s.Diagnostics);
  j["update"] = updater::ToJSON(s.Update);
  // Always an array, even when there are no log entries.
  j["logs"] = util::Json::array();
  for (const auto& e : s.Logs) j["logs"].push_back(logging::ToJSON(e));
  j["home_url"] = s.HomeURL;
  return j;
}

util::Json ToJSON(const SettingsInput& in) {
  util::Json j;
  j["enable_edge"] = in.EnableEdge;
  j["enable_chrome"] = in.EnableChrome;
  j["cleanup_on_exit"] = in.CleanupOnExit;
  j["proxy_port"] = in.ProxyPort;
  j["theme"] = in.Theme;
  j["language"] = in.Language;
  j["routing_mode"] = in.RoutingMode;
  // Writes null for an absent list and an array for a present one, even an empty one, so the page
  // can tell the two apart.
  if (in.Domains) {
    j["domains"] = util::Json::array();
    for (const auto& d : *in.Domains) j["domains"].push_back(d);
  } else {
    j["domains"] = nullptr;
  }
  if (in.Rules) {
    j["rules"] = util::Json::array();
    for (const auto& r : *in.Rules) j["rules"].push_back(config::ToJSON(r));
  } else {
    j["rules"] = nullptr;
  }
  j["default_action"] = in.DefaultAction;
  return j;
}

util::Result<SettingsInput> DecodeSettingsInput(const util::Json& j) {
  if (!j.is_object())
    return util::Error::Kind("json", fmt::format("json: cannot unmarshal {} into Go value of type "
                                                 "app.SettingsInput",
                                                 j.type_name()));
  SettingsInput in;
  // Every scalar field is decoded before the loop runs, and the first error in this list order is
  // returned.
  for (util::Error err : {
           util::DecodeField(j, "enable_edge", in.EnableEdge),
           util::DecodeField(j, "enable_chrome", in.EnableChrome),
           util::DecodeField(j, "cleanup_on_exit", in.CleanupOnExit),
           util::DecodeField(j, "proxy_port", in.ProxyPort),
           util::DecodeField(j, "theme", in.Theme),
           util::DecodeField(j, "language", in.Language),
           util::DecodeField(j, "routing_mode", in.RoutingMode),
           util::DecodeField(j, "default_action", in.DefaultAction),
       })
    if (err) return err;
  // A missing or null key leaves Domains unset; an empty array sets it to an empty list.
  if (const util::Json* v = util::FindKey(j, "domains"); v && !v->is_null()) {
    std::vector<std::string> domains;
    if (util::Error err = util::DecodeField(j, "domains", domains)) return err;
    in.Domains = std::move(domains);
  }
  if (const util::Json* v = util::FindKey(j, "rules"); v && !v->is_null()) {
    std::vector<config::RoutingRule> rules;
    if (util::Error err = config::DecodeRoutingRules(*v, "rules", rules)) return err;
    in.Rules = std::move(rules);
  }
  return in;
}

}  // namespace dovrelinth::app
