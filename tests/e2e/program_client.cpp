/*
 * Lets the tests observe a running program from outside. Snapshots come from the web API, either
 * once or polled until a predicate holds. The log entries are flattened into text. The PAC is
 * fetched, and requests go through the program's local proxy with util::HttpDo. Network errors
 * come back as "error: ..." text rather than failing the test.
 */
#include "program_client.h"

#include <fmt/format.h>

#include <regex>
#include <thread>

#include "util/http.h"

namespace dovrelinth::e2e {

using util::Json;

// A body that is not JSON comes back as a JSON string.
Json Body(const testsupport::HttpReply& r) { return r.json ? *r.json : Json(r.body); }

Json Snapshot(testsupport::WebClient& ui) { return Body(ui.Get("/api/snapshot")); }

Json WaitSnapshot(testsupport::WebClient& ui, const std::function<bool(const Json&)>& pred,
                  std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Json s = Snapshot(ui);
  // The predicate is checked before each 200 ms sleep. The last snapshot is returned even if it
  // never held.
  while (!pred(s) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s = Snapshot(ui);
  }
  return s;
}

std::string Logs(const Json& snapshot) {
  std::string out;
  for (const auto& e : snapshot["logs"])
    out += e.value("level", "") + " " + e.value("module", "") + " " + e.value("message", "") + "\n";
  return out;
}

std::string FetchPAC(int port) {
  util::HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/orvantix-proxy.pac", port);
  req.totalTimeout = std::chrono::seconds(30);
  util::HttpResponse resp;
  if (util::Error err = util::HttpDo(req, resp)) return "error: " + err.Message();
  return resp.body;
}

std::string WithoutStamp(const std::string& pac) {
  // The digits after ts= are blanked, so two PACs built at different times compare equal:
  // "ts=12345" becomes "ts=".
  static const std::regex ts(R"(ts=\d+)");
  return std::regex_replace(pac, ts, "ts=");
}

std::string GetThrough(const std::string& proxy, const std::string& url,
                       std::chrono::seconds limit) {
  util::HttpRequest req;
  req.url = url;
  req.proxy = proxy;
  req.totalTimeout = limit;
  util::HttpResponse resp;
  if (util::Error err = util::HttpDo(req, resp)) return "error: " + err.Message();
  // The status and body are joined by a space, for example "200 hello".
  return fmt::format("{} {}", resp.status, resp.body);
}

}  // namespace dovrelinth::e2e
