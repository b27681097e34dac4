/*
 * Tests a local web UI server that serves a front end from a file tree and a JSON API over a
 * backend, checking host, method and token refusals, body size limits, static files, the event
 * stream and shutdown. ServerTest builds a FakeBackend and a runtime, creates and starts a server
 * with Make, then sends raw HTTP requests through Do, which parses each answer into a Reply.
 * FakeBackend records each call's name and the kind of thread it ran on, and its shared Gate can
 * hold chosen operations so tests can watch concurrency and deadlines. The tables kRefusals and
 * kRouteCases drive most tests, and StreamClient reads the event stream a piece at a time.
 */
#include "webui/server.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "runtime/deadline.h"
#include "runtime/runtime.h"

using namespace dovrelinth;
using proxy::testing::Client;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using util::Json;
namespace fs = std::filesystem;

namespace {

// Where an operation of the fake can be made to wait. Shared, so that an
// operation still waiting when the test ends never touches a dead backend.
class Gate {
 public:
  // Only sets the flag; operations that reach Pass after this block until Release or ReleaseAfter
  // clears it.
  void Hold() {
    std::lock_guard l(m_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard l(m_);
      held_ = false;
    }
    // Notified after the lock is dropped, so woken waiters can take the mutex at once.
    cv_.notify_all();
  }
  // Releases after d unless released before: a server that waits for the
  // held operations then ends the test with a failure, not a hang.
  void ReleaseAfter(std::chrono::milliseconds d) {
    std::unique_lock l(m_);
    // Returns early when Release clears the flag first; either way the flag is then forced false
    // and every waiter is woken.
    cv_.wait_for(l, d, [&] { return !held_; });
    held_ = false;
    cv_.notify_all();
  }
  // Lets a test confirm that held operations are still waiting after other requests have been
  // answered.
  bool Held() {
    std::lock_guard l(m_);
    return held_;
  }
  // Counts itself in and notifies before blocking, so WaitWaiting can see it arrive; the count
  // drops again once the gate opens, so it tracks only operations currently waiting.
  void Pass() {
    std::unique_lock l(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    --waiting_;
  }
  // Waits until n operations wait at the gate.
  bool WaitWaiting(int n, std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    // False when fewer than n operations are waiting at the timeout.
    return cv_.wait_for(l, timeout, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex m_;
  // One condition variable carries both flag changes and waiting-count changes, which is why every
  // change uses notify_all.
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

// Stands in for the real backend: each method records its name, and Op routes operations through
// the gate when their name is in blocking.
class FakeBackend : public webui::Backend {
 public:
  Json GetSnapshot() override {
    Record("snapshot");
    return Snap();
  }
  std::string GetLogsText() override {
    Record("logs");
    // Fixed text that OperationsAnswerWithJSON expects back as the "text" field of the logs
    // answer.
    return "[10:00:00] [INFO] [app] hi\n";
  }
  webui::OpResult InstallWarp() override { return Op("install"); }
  webui::OpResult Enable() override {
    Record("enable");
    // With failEnable set, Enable returns a snapshot together with an error; the test expects a
    // 400 carrying only the error message.
    if (failEnable) return {Snap(), util::Error::New("chưa chọn trình duyệt")};
    return {Snap(), {}};
  }
  webui::OpResult Disable() override { return Op("disable"); }
  webui::OpResult ResetRecovery() override { return Op("reset"); }
  webui::OpResult RunDiagnostics() override { return Op("diagnostics"); }
  webui::OpResult UpdateSettings(const Json& body) override {
    Record("settings");
    // Stored before validation, so a test can see what the server decoded even when the backend
    // rejects it.
    settings = body;
    if (body.contains("proxy_port") && !body["proxy_port"].is_number())
      return {{}, util::Error::Kind(webui::kBadSettings, "bad proxy_port")};
    return {Snap(), {}};
  }
  util::Error OpenBrowser(const std::string& target, bool isolated) override {
    // Encodes both arguments in the call name, e.g. target "chrome" with isolated true gives
    // "open-browser:chrome:1", the form kRouteCases and the tests compare.
    Record("open-browser:" + target + ":" + (isolated ? "1" : "0"));
    return {};
  }
  util::Error OpenOrvantix() override {
    Record("open-orvantix");
    return {};
  }
  webui::OpResult CheckForUpdate() override { return Op("update-check"); }
  webui::OpResult ApplyUpdate() override { return Op("update-apply"); }
  util::Error OpenUpdatePage() override {
    Record("update-page");
    return {};
  }
  void SetEventSink(std::function<void(const std::string&, const Json&)> s) override {
    // Kept so a test can push events the way the backend would, through the server's sink.
    sink = std::move(s);
  }
  // Kept so a test can fire the server's quit hook and end every stream.
  void SetWebQuit(std::function<void()> q) override { quit = std::move(q); }

  static Json Snap() { return Json{{"version", "1.3.0"}, {"note", "<&>"}}; }
  void Record(const std::string& name) {
    // Taken before the lock because Place does not touch the recorded lists.
    const std::string place = Place();
    std::lock_guard l(mu);
    calls.push_back(name);
    places.push_back(place);
  }
  // Where a call runs: on the runtime's blocking pool, on one of its I/O
  // threads, or elsewhere.
  std::string Place() const {
    // Empty when no runtime is attached, as for the backend in NewServerTest.
    if (!rt) return "";
    if (rt->Blocking().OnPoolThread()) return "pool";
    return rt->OnIoThread() ? "io" : "other";
  }
  webui::OpResult Op(const std::string& name) {
    std::shared_ptr<Gate> g;
    const std::string place = Place();
    {
      std::lock_guard l(mu);
      calls.push_back(name);
      places.push_back(place);
      // Only the gate pointer is taken under the lock; Pass runs after it is dropped, so Calls and
      // Places keep working while the operation waits.
      if (blocking.count(name)) g = gate;
    }
    if (g) g->Pass();
    // Not GetSnapshot(): a released operation must not touch the backend.
    return {Json{{"version", "1.3.0"}, {"note", "<&>"}}, {}};
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard l(mu);
    calls.clear();
    places.clear();
  }
  std::vector<std::string> Places() {
    std::lock_guard l(mu);
    return places;
  }

  // Read by Enable only.
  bool failEnable = false;
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> places;  // where each of calls ran
  // Set by SetUp so Place can tell pool, I/O and other threads apart.
  runtime::Runtime* rt = nullptr;
  // Operations (by their name in calls) that wait at the gate.
  std::set<std::string> blocking;
  // Shared with Op callers and the watchdog threads, so it outlives the backend when a test ends
  // with operations still held.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  Json settings;
  std::function<void(const std::string&, const Json&)> sink;
  std::function<void()> quit;
};

// The page has a second "</head>" inside its body; PageCarriesTheTokenOnce checks that only the
// first one receives the token tag.
const char* kPage =
    "<!doctype html>\n<html>\n<head>\n  <title>x</title>\n  "
    "</head>\n<body></head></body>\n</html>\n";

webui::FileTree Files() {
  // Holds a file outside frontend/dist, which the static file test tries to reach through "..",
  // percent-encoded dots and "/assets/..", and must get 404.
  return {{"frontend/dist/index.html", kPage},
          {"frontend/dist/assets/app.js", "console.log(1)"},
          {"other/secret.txt", "no"}};
}

struct Reply {
  int status = 0;
  std::string head, body;
  // Looks for "\r\n" + name + ": ", so the status line never matches; skipping name.size() + 4
  // passes the CRLF, colon and space, e.g. 17 characters for "Cache-Control". Matching is
  // case-sensitive and absence gives "".
  std::string Header(const std::string& name) const {
    auto pos = head.find("\r\n" + name + ": ");
    if (pos == std::string::npos) return "";
    pos += name.size() + 4;
    // For the last header no CRLF follows, find gives npos and substr takes the rest of the head.
    return head.substr(pos, head.find("\r\n", pos) - pos);
  }
};

std::unique_ptr<Client> Connect(int port) {
  return Client::Connect("127.0.0.1:" + std::to_string(port));
}

// Without a blank line the whole input stays in head and body is empty.
Reply Parse(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  // "HTTP/1.1 " is nine characters, so the status is the three after it; a reply of twelve
  // characters or fewer, such as an empty read, leaves status 0.
  if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before Make so calls made by the first server already record where they ran.
    backend.rt = &rt;
    Make({});
  }
  void Make(webui::ServerOptions opts) {
    // The old server goes first so its port and threads are freed before another starts.
    server.reset();
    auto s = webui::Server::NewServer(backend, files, rt, opts);
    // On failure these assertions end only Make, not the test that called it.
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    auto url = server->Start();
    ASSERT_TRUE(url) << url.error();
    base = *url;
    // The port is the text after the last colon of the URL, e.g. ":41234" gives 41234.
    port = std::stoi(base.substr(base.rfind(':') + 1));
  }

  // Each request uses a fresh connection with an exact Content-Length; an empty host leaves out
  // the Host header, which the refusal table uses.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           std::vector<std::string> extra = {}, const std::string& host = "127.0.0.1") {
    std::string req = method + " " + path + " HTTP/1.1\r\n";
    if (!host.empty()) req += "Host: " + host + "\r\n";
    for (auto& h : extra) req += h + "\r\n";
    req +=
        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto c = Connect(port);
    // A failed connection gives a default Reply with status 0.
    if (!c) return {};
    c->Send(req);
    // Requests say Connection: close: the answer ends with the stream.
    return Parse(c->ReadToEnd(60s));
  }
  std::string TokenHeader() { return "X-Dovrelinth-Token: " + server->Token(); }

  FakeBackend backend;
  // After the backend, before the server: it goes before the backend, and
  // waits for the calls still running on its pool.
  runtime::Runtime rt;
  webui::FileTree files = Files();
  // Declared last, so it is destroyed first, before the runtime and the backend it uses.
  std::unique_ptr<webui::Server> server;
  std::string base;
  int port = 0;
};

}  // namespace

TEST(LoopbackHost, OnlyLoopbackNamesPass) {
  struct {
    const char* host;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},    {"127.0.0.1:8080", true},
      {"LOCALHOST:99", true}, {"localhost", true},
      {"[127.0.0.1]", true},  {"[localhost]:1", true},
      {"::1", false},         {"[::1]", false},
      {"[::1]:80", false},    {"127.0.0.1.evil.com", false},
      {"127.0.0.2", false},   {"", false},
      {"evil.com", false},    {"127.0.0.1:80:90", false},
  };
  for (const auto& c : cases) EXPECT_EQ(webui::isLoopbackHost(c.host), c.want) << c.host;
}

// One tree has nothing under frontend/dist, the other has that directory but no index.html; each
// gives its own error, checked by prefix only.
TEST(NewServerTest, NeedsTheFrontEnd) {
  FakeBackend b;
  runtime::Runtime rt;
  auto none = webui::Server::NewServer(b, webui::FileTree{{"x/y", "z"}}, rt);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), StartsWith("không đọc được tài nguyên frontend/dist: "));
  auto noIndex = webui::Server::NewServer(b, webui::FileTree{{"frontend/dist/a.js", "z"}}, rt);
  ASSERT_FALSE(noIndex);
  EXPECT_THAT(noIndex.error().Message(), StartsWith("không đọc được index.html: "));
}

TEST_F(ServerTest, PageCarriesTheTokenOnce) {
  // Thirty-two lowercase hex digits.
  EXPECT_EQ(server->Token().size(), 32u);
  EXPECT_EQ(server->Token().find_first_not_of("0123456789abcdef"), std::string::npos)
      << server->Token();
  const std::string tag = "<meta name=\"dovrelinth-token\" content=\"" + server->Token() + "\" />";
  // A query string does not change which page is served.
  for (const char* path : {"/", "/index.html", "/?app=1"}) {
    Reply r = Do("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    // The tag goes on its own indented line just before the first "</head>".
    EXPECT_THAT(r.body, HasSubstr("  <title>x</title>\n    " + tag + "\n  </head>\n<body></head>"));
    // Equal first and last positions prove the tag appears exactly once.
    EXPECT_EQ(r.body.find(tag), r.body.rfind(tag));
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
  }
}

// Requests the server refuses, whatever their body: the foreign host first,
// then the method, then the token.
struct Refusal {
  std::string method, path, host;
  bool token;
  int status;
  std::string body;
};
const std::string kForbidden = "Forbidden\n";
const std::string kNotAllowed = "Method Not Allowed\n";
const std::string kBadToken = "{\"error\":\"token phiên làm việc không hợp lệ\"}\n";
const Refusal kRefusals[] = {
    {"POST", "/api/enable", "evil.example", true, 403, kForbidden},
    {"POST", "/api/settings", "evil.example", true, 403, kForbidden},
    {"POST", "/api/enable", "", true, 403, kForbidden},
    {"GET", "/api/enable", "127.0.0.1", true, 405, kNotAllowed},
    {"GET", "/api/settings", "127.0.0.1", true, 405, kNotAllowed},
    {"OPTIONS", "/api/enable", "localhost", false, 405, kNotAllowed},
    {"POST", "/api/snapshot", "127.0.0.1", true, 405, kNotAllowed},
    {"POST", "/api/snapshot", "127.0.0.1", false, 405, kNotAllowed},
    {"GET", "/api/snapshot", "evil.example", false, 405, kNotAllowed},
    {"GET", "/api/events", "evil.example", false, 403, kForbidden},
    {"GET", "/", "127.0.0.1.evil.example", false, 403, kForbidden},
    {"GET", "/", "evil.example", false, 403, kForbidden},
    {"GET", "/assets/app.js", "[::1]:80", false, 403, kForbidden},
    {"POST", "/api/enable", "127.0.0.1:5", false, 400, kBadToken},
    {"POST", "/api/enable", "127.0.0.1", false, 400, kBadToken},
    {"POST", "/api/settings", "127.0.0.1", false, 400, kBadToken},
};

void ExpectRefused(const Reply& r, const Refusal& c) {
  // Labels any failure below with the request it came from.
  SCOPED_TRACE(c.method + " " + c.path + " " + c.host);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
}

TEST_F(ServerTest, RefusalsComeInTheirOrder) {
  for (const auto& c : kRefusals) {
    std::vector<std::string> extra;
    if (c.token) extra.push_back(TokenHeader());
    ExpectRefused(Do(c.method, c.path, "", extra, c.host), c);
  }
  Reply wrong = Do("POST", "/api/enable", "", {"X-Dovrelinth-Token: " + std::string(32, '0')});
  EXPECT_EQ(wrong.status, 400);
  // None of the refused requests may reach the backend.
  EXPECT_TRUE(backend.Calls().empty());
}

TEST_F(ServerTest, OperationsAnswerWithJSON) {
  struct {
    const char* path;
    const char* call;
    const char* body;
  } cases[] = {
      {"/api/install", "install", R"({"version":"1.3.0","note":"\u003c\u0026\u003e"})"},
      {"/api/enable", "enable", nullptr},
      {"/api/disable", "disable", nullptr},
      {"/api/reset", "reset", nullptr},
      {"/api/diagnostics", "diagnostics", nullptr},
      {"/api/update/check", "update-check", nullptr},
      {"/api/update/apply", "update-apply", nullptr},
      {"/api/open-orvantix", "open-orvantix", R"({"ok":true})"},
      {"/api/update/open-page", "update-page", R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    backend.ClearCalls();
    // The routes here decode no body, so "ignored" is not parsed.
    Reply r = Do("POST", c.path, "ignored", {TokenHeader()});
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_EQ(backend.Calls(), std::vector<std::string>{c.call});
    // Cases without a body check only status, headers and which call was made.
    if (c.body) {
      EXPECT_EQ(r.body, std::string(c.body) + "\n") << c.path;
    }
  }
  Reply snap = Do("GET", "/api/snapshot");
  EXPECT_EQ(snap.body, "{\"version\":\"1.3.0\",\"note\":\"\\u003c\\u0026\\u003e\"}\n");
  // A mixed-case host with a port is accepted as loopback.
  Reply logs = Do("GET", "/api/logs", "", {}, "LocalHost:1");
  EXPECT_EQ(logs.body, "{\"text\":\"[10:00:00] [INFO] [app] hi\\n\"}\n");

  backend.failEnable = true;
  // The failure is answered with 400 and only the backend's error message as the JSON error field.
  Reply fail = Do("POST", "/api/enable", "", {TokenHeader()});
  EXPECT_EQ(fail.status, 400);
  EXPECT_EQ(fail.body, "{\"error\":\"chưa chọn trình duyệt\"}\n");
}

TEST_F(ServerTest, BodiesAreDecodedWithinTheirLimits) {
  // The unknown field "x" is ignored, and isolated true reaches the backend as "1".
  Reply ok = Do("POST", "/api/open-browser", R"({"target":"chrome","isolated":true,"x":1})",
                {TokenHeader()});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(backend.Calls().back(), "open-browser:chrome:1");

  Reply bad = Do("POST", "/api/open-browser", R"({"target":5})", {TokenHeader()});
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, StartsWith("{\"error\":\"json: cannot unmarshal number"));
  // 17000 characters exceed the route's 16384-byte limit; the error must not carry the settings
  // route's prefix.
  Reply big = Do("POST", "/api/open-browser", "{\"target\":\"" + std::string(17000, 'a') + "\"}",
                 {TokenHeader()});
  EXPECT_EQ(big.status, 400);
  EXPECT_THAT(big.body, Not(StartsWith("{\"error\":\"dữ liệu")));

  // Text after the first JSON value is ignored; only the object is passed on.
  Reply s1 = Do("POST", "/api/settings", R"({"proxy_port":41000} trailing)", {TokenHeader()});
  EXPECT_EQ(s1.status, 200);
  EXPECT_EQ(backend.settings, Json::parse(R"({"proxy_port":41000})"));
  Reply s2 = Do("POST", "/api/settings", "{not json", {TokenHeader()});
  EXPECT_EQ(s2.status, 400);
  EXPECT_THAT(s2.body, StartsWith("{\"error\":\"dữ liệu cấu hình không hợp lệ: "));
  Reply s3 = Do("POST", "/api/settings", R"({"proxy_port":"x"})", {TokenHeader()});
  EXPECT_THAT(s3.body, StartsWith("{\"error\":\"dữ liệu cấu hình không hợp lệ: bad proxy_port"));
  // Within the limit passes; past it fails.
  const std::string pad(1048576 - 40, ' ');
  Reply s4 = Do("POST", "/api/settings", R"({"theme":"dark")" + pad + "}", {TokenHeader()});
  EXPECT_EQ(s4.status, 200);
  Reply s5 = Do("POST", "/api/settings", R"({"theme":"dark")" + pad + std::string(100, ' ') + "}",
                {TokenHeader()});
  EXPECT_EQ(s5.status, 400);
  EXPECT_THAT(s5.body, StartsWith("{\"error\":\"dữ liệu cấu hình không hợp lệ: "));
}

TEST_F(ServerTest, StaticFilesAndFallThrough) {
  Reply js = Do("GET", "/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  // Unknown API paths fall through to the static handler; traversal attempts and a bare directory
  // all get the same plain 404.
  for (const char* p : {"/api/unknown", "/missing.css", "/../other/secret.txt",
                        "/assets/../../other/secret.txt", "/%2e%2e/other/secret.txt", "/assets"}) {
    Reply r = Do("GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found\n") << p;
  }
}

namespace {

// Every route: its method (nullptr: any), whether it asks for the token, the
// body bytes it decodes, a good body, and the one operation a good request
// reaches (nullptr: none of the backend's).
struct RouteCase {
  const char* path;
  const char* method;
  bool token;
  std::size_t limit;
  const char* body;
  const char* call;
};
// A limit of 0 means the route decodes no body, which is why "not json" bodies still succeed
// there; a null method means any method is served.
const RouteCase kRouteCases[] = {
    {"/", nullptr, false, 0, "", nullptr},
    {"/index.html", nullptr, false, 0, "", nullptr},
    {"/api/snapshot", "GET", false, 0, "", "snapshot"},
    {"/api/logs", "GET", false, 0, "", "logs"},
    {"/api/events", nullptr, false, 0, "", nullptr},
    {"/api/install", "POST", true, 0, "not json", "install"},
    {"/api/enable", "POST", true, 0, "not json", "enable"},
    {"/api/disable", "POST", true, 0, "not json", "disable"},
    {"/api/reset", "POST", true, 0, "not json", "reset"},
    {"/api/diagnostics", "POST", true, 0, "not json", "diagnostics"},
    {"/api/settings", "POST", true, 1048576, R"({"theme":"dark"})", "settings"},
    {"/api/open-browser", "POST", true, 16384, R"({"target":"edge"})", "open-browser:edge:0"},
    {"/api/open-orvantix", "POST", true, 0, "not json", "open-orvantix"},
    {"/api/update/check", "POST", true, 0, "not json", "update-check"},
    {"/api/update/apply", "POST", true, 0, "not json", "update-apply"},
    {"/api/update/open-page", "POST", true, 0, "not json", "update-page"},
    {"/api/shutdown", "POST", true, 0, "not json", nullptr},
};

}  // namespace

TEST(RouteTable, ListsEveryRouteTheTestsWalk) {
  // A route added to the server without a case here, or one dropped from
  // its table, fails this before anything else.
  std::vector<std::string> want, got;
  // Routes that take any method must list an empty method for the lines to match.
  for (const auto& c : kRouteCases)
    want.push_back(
        fmt::format("{} {} token={} limit={}", c.path, c.method ? c.method : "", c.token, c.limit));
  for (const auto& r : webui::Routes())
    got.push_back(fmt::format("{} {} token={} limit={}", r.path, r.method, r.token, r.bodyLimit));
  // The lists are compared in order, so the order of the server's table must match too.
  EXPECT_EQ(got, want);
}

TEST_F(ServerTest, WrongMethodReachesNoOperation) {
  for (const auto& c : kRouteCases) {
    if (!c.method) continue;
    // The token is sent so the 405 comes from the method alone.
    for (const std::string m : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
      if (m == c.method) continue;
      Reply r = Do(m, c.path, "{}", {TokenHeader()});
      EXPECT_EQ(r.status, 405) << m << " " << c.path;
      // A HEAD answer carries no body.
      EXPECT_EQ(r.body, m == "HEAD" ? "" : "Method Not Allowed\n") << m << " " << c.path;
    }
  }
  EXPECT_EQ(backend.Calls(), std::vector<std::string>{});
}

TEST_F(ServerTest, EachRouteReachesOnlyItsOwnOperation) {
  for (const auto& c : kRouteCases) {
    if (!c.method) continue;
    // Cleared per route so each check sees only that request's calls.
    backend.ClearCalls();
    std::vector<std::string> extra;
    if (c.token) extra.push_back(TokenHeader());
    Reply r = Do(c.method, c.path, c.body, extra);
    EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
    EXPECT_EQ(backend.Calls(),
              c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{})
        << c.path;
  }
}

TEST_F(ServerTest, OperationsRunOnTheRuntimesBlockingPool) {
  // Every Controller call, on the pool for blocking work: never on a thread
  // of the server's own, never on an I/O thread.
  for (const auto& c : kRouteCases) {
    // Routes that reach no operation are skipped; GET routes ignore the extra token header.
    if (!c.call) continue;
    Reply r = Do(c.method, c.path, c.body, {TokenHeader()});
    EXPECT_EQ(r.status, 200) << c.path;
  }
  const auto places = backend.Places();
  // Record and Op push to both lists together, so the sizes should match.
  EXPECT_EQ(places.size(), backend.Calls().size());
  EXPECT_EQ(places, std::vector<std::string>(places.size(), "pool"));
}

TEST_F(ServerTest, BodyPastTheLimitReachesNoOperation) {
  for (const auto& c : kRouteCases) {
    if (c.limit == 0) continue;
    // A valid object, but it ends only past the limit.
    const std::string body = "{\"target\":\"" + std::string(c.limit, 'a') + "\"}";
    Reply r = Do(c.method, c.path, body, {TokenHeader()});
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_THAT(r.body, StartsWith("{\"error\":\"")) << c.path;
    EXPECT_THAT(r.body, HasSubstr("http: request body too large")) << c.path;
  }
  EXPECT_EQ(backend.Calls(), std::vector<std::string>{});
}

TEST_F(ServerTest, UnknownPathsReachNoOperation) {
  // Trailing slashes, other letter case, bare prefixes and extra segments are all unknown paths,
  // even with a valid token.
  for (const char* path : {"/api/unknown", "/api/enable/", "/api/Enable", "/api/update",
                           "/api/snapshot/x", "/api", "/api/update/apply/x"}) {
    for (const char* m : {"GET", "POST"}) {
      Reply r = Do(m, path, "{}", {TokenHeader()});
      EXPECT_EQ(r.status, 404) << m << " " << path;
      EXPECT_EQ(r.body, "404 page not found\n") << m << " " << path;
    }
  }
  EXPECT_EQ(backend.Calls(), std::vector<std::string>{});
}

namespace {

// Reads an event stream incrementally.
class StreamClient {
 public:
  explicit StreamClient(int port) : c_(Connect(port)) {
    // No Connection: close, so the stream stays open; if the connection fails, c_ is null and
    // WaitFor and Closed return false.
    if (c_) c_->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Waits until the de-chunked body holds n occurrences of needle.
  bool WaitFor(const std::string& needle, int n = 1, int ms = 20000) {
    if (!c_) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Count(needle) < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::string got = c_->ReadSome(left);
      // At end of stream, succeed only if enough occurrences already arrived.
      if (c_->Eof()) return Count(needle) >= n;
      // An empty read without end of stream means the time ran out.
      if (got.empty()) return false;
      raw_ += got;
    }
    return true;
  }
  // Advances one byte past each match, so overlapping occurrences count, e.g. "aa" in "aaa" counts
  // twice.
  int Count(const std::string& needle) const {
    int c = 0;
    for (auto pos = raw_.find(needle); pos != std::string::npos; pos = raw_.find(needle, pos + 1))
      ++c;
    return c;
  }
  // Reads in 100 ms slices until end of stream or the deadline, keeping anything read in raw_.
  bool Closed(int ms = 10000) {
    if (!c_) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      raw_ += c_->ReadSome(100ms);
      if (c_->Eof()) return true;
    }
    return false;
  }
  const std::string& raw() const { return raw_; }

 private:
  std::unique_ptr<Client> c_;
  std::string raw_;
};

}  // namespace

TEST_F(ServerTest, ServesOnTheRuntimesThreads) {
  const fs::path tasks = "/proc/self/task";
  if (!fs::is_directory(tasks)) GTEST_SKIP() << "no /proc/self/task to count threads in";
  auto count = [&] {
    // Each entry of /proc/self/task is one thread of this process.
    return std::distance(fs::directory_iterator(tasks), fs::directory_iterator());
  };
  // Counting starts with no server running, so the baseline excludes any server threads.
  server.reset();
  const auto before = count();
  Make({});
  EXPECT_EQ(Do("GET", "/api/snapshot").status, 200);
  StreamClient stream(port);
  EXPECT_TRUE(stream.WaitFor(": connected\n\n"));
  // The request's call may have started one thread of the blocking pool;
  // the server itself starts none.
  EXPECT_LE(count(), before + 1);
}

TEST_F(ServerTest, EventStreamFramesEventsAndPings) {
  // A short ping interval lets two pings arrive well within WaitFor's time.
  Make({.pingInterval = 300ms});
  StreamClient c(port);
  ASSERT_TRUE(c.WaitFor(": connected\n\n"));
  EXPECT_THAT(c.raw(), HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(c.raw(), HasSubstr("Cache-Control: no-cache"));
  ASSERT_TRUE(backend.sink);
  // Events from the backend sink and from broadcast share one framing, name plus payload, and
  // arrive in the order sent.
  backend.sink("log:entry", Json{{"message", "a<b"}});
  server->broadcast("state:updated", Json{{"busy", false}});
  ASSERT_TRUE(c.WaitFor("data: {\"name\":\"state:updated\",\"payload\":{\"busy\":false}}\n\n"));
  EXPECT_THAT(
      c.raw(),
      HasSubstr("data: {\"name\":\"log:entry\",\"payload\":{\"message\":\"a\\u003cb\"}}\n\n"));
  EXPECT_LT(c.raw().find("log:entry"), c.raw().find("state:updated"));
  ASSERT_TRUE(c.WaitFor(": ping\n\n", 2));
  // The shutdown signal ends every stream.
  ASSERT_TRUE(backend.quit);
  // Firing the backend's quit hook requests stop on the shutdown signal, which must close the
  // stream.
  backend.quit();
  EXPECT_TRUE(server->ShutdownSignal().stop_requested());
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, SlowSubscriberMissesEventsOthersDoNot) {
  StreamClient slow(port), fast(port);
  ASSERT_TRUE(slow.WaitFor(": connected"));
  ASSERT_TRUE(fast.WaitFor(": connected"));
  // Large events fill the slow client's socket buffers and then its queue.
  const std::string blob(256 * 1024, 'x');
  const int total = 80;
  for (int i = 0; i < total; ++i) {
    server->broadcast("log:entry", Json{{"i", i}, {"blob", blob}});
    // The comma keeps "i":1 from matching "i":10 and later numbers.
    ASSERT_TRUE(fast.WaitFor("\"i\":" + std::to_string(i) + ",", 1)) << i;
  }
  EXPECT_EQ(fast.Count("data: "), total);
  // The slow client now reads what was kept for it. An end mark offered
  // until it arrives comes after all of that in the queue's order, so the
  // count is complete however long the reading takes.
  const auto giveUp = std::chrono::steady_clock::now() + 120s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < giveUp) {
    server->broadcast("state:updated", Json{{"end", true}});
    ended = slow.WaitFor("\"end\":true", 1, 500);
  }
  ASSERT_TRUE(ended);
  // The slow client must have lost some events but kept at least 32; the blob holds only 'x', so
  // nothing but the counter matches.
  EXPECT_LT(slow.Count("\"i\":"), total);
  EXPECT_GE(slow.Count("\"i\":"), 32);
}

TEST_F(ServerTest, ShutdownRouteAnswersBeforeTheSignal) {
  // The delay lets the test see the reply arrive before the signal fires.
  Make({.shutdownDelay = 1500ms});
  Reply r = Do("POST", "/api/shutdown", "", {TokenHeader()});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(server->ShutdownSignal().stop_requested());
  // A second shutdown request before the signal still answers ok.
  Reply again = Do("POST", "/api/shutdown", "", {TokenHeader()});
  EXPECT_EQ(again.body, "{\"ok\":true}\n");
  // Waits up to 20 s for the signal; the test expects it to fire in that time.
  EXPECT_TRUE(runtime::SleepFor(server->ShutdownSignal(), 20s));
  EXPECT_FALSE(server->Close(3s));
  // After Close no new connection can be made.
  EXPECT_EQ(Connect(port), nullptr);
  EXPECT_FALSE(server->Close());  // twice is harmless
}

TEST_F(ServerTest, RefusalsComeBeforeTheSizeLimit) {
  // Only the head is sent: a refusal needs none of the body.
  const std::string huge = "Content-Length: 9437184";
  for (const auto& c : kRefusals) {
    auto conn = Connect(port);
    ASSERT_TRUE(conn);
    std::string req = c.method + " " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\n" + huge +
                      "\r\n" + (c.token ? TokenHeader() + "\r\n" : "") + "\r\n{\"theme\":";
    conn->Send(req);
    ExpectRefused(Parse(conn->ReadToEnd(20s)), c);
  }
  EXPECT_TRUE(backend.Calls().empty());
}

TEST_F(ServerTest, SettingsObjectWithinTheLimitPassesWhateverFollows) {
  // The object ends within the first 1,048,576 bytes; the body goes on past them.
  Reply r = Do("POST", "/api/settings", R"({"theme":"dark"})" + std::string(2 * 1048576, ' '),
               {TokenHeader()});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(backend.settings, Json::parse(R"({"theme":"dark"})"));
  // Declared longer than the drain limit: still decoded from its first bytes.
  auto conn = Connect(port);
  ASSERT_TRUE(conn);
  // Declares 20 MiB (20971520 bytes) but sends only the object and 1 MiB of spaces.
  conn->Send("POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20971520\r\n" +
             TokenHeader() + "\r\n\r\n" + R"({"theme":"light"})" + std::string(1048576, ' '));
  Reply big = Parse(conn->ReadToEnd(20s));
  EXPECT_EQ(big.status, 200) << big.head << big.body;
  // The rest of the body is not read, so the server closes the connection after answering.
  EXPECT_EQ(big.Header("Connection"), "close");
  EXPECT_EQ(backend.settings, Json::parse(R"({"theme":"light"})"));
}

TEST_F(ServerTest, NullSettingsBodyMeansTheDefaults) {
  // Decoding null into a fresh record leaves every field at its zero value,
  // as for {} (the open-browser route already takes it so).
  Reply r = Do("POST", "/api/settings", "null", {TokenHeader()});
  EXPECT_EQ(r.status, 200) << r.body;
  // The backend receives an empty object.
  EXPECT_EQ(backend.settings, Json::object());
  Reply open = Do("POST", "/api/open-browser", "null", {TokenHeader()});
  EXPECT_EQ(open.status, 200) << open.body;
}

TEST_F(ServerTest, HeadAnswersTheRealLength) {
  for (const std::string path : {"/assets/app.js", "/"}) {
    Reply get = Do("GET", path);
    Reply head = Do("HEAD", path);
    EXPECT_EQ(head.status, 200) << path;
    // HEAD must announce the length GET actually sends, including the page with the token added.
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size())) << path;
    EXPECT_EQ(head.body, "") << path;
    EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type")) << path;
  }
}

TEST_F(ServerTest, EventStreamToAnHTTP10ClientEndsWithTheConnection) {
  auto c = Connect(port);
  ASSERT_TRUE(c);
  // An HTTP/1.0 request cannot take chunked framing, so the stream ends only with the connection.
  c->Send("GET /api/events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string raw;
  while (raw.find(": connected\n\n") == std::string::npos) {
    std::string got = c->ReadSome(20s);
    if (got.empty()) break;
    raw += got;
  }
  ASSERT_NE(raw.find(": connected\n\n"), std::string::npos) << raw;
  Reply r = Parse(raw);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "");
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  // The events follow the head as they are, not framed in chunks.
  EXPECT_EQ(r.body, ": connected\n\n");
  server->broadcast("log:entry", Json{{"i", 1}});
  const std::string ev = "data: {\"name\":\"log:entry\",\"payload\":{\"i\":1}}\n\n";
  // Reads exactly one event's bytes to show nothing frames it.
  EXPECT_EQ(c->Read(ev.size(), 20s), ev);
  backend.quit();
  // After quit the server closes the connection with nothing more sent.
  EXPECT_EQ(c->ReadToEnd(20s), "");
  EXPECT_TRUE(c->Eof());
}

TEST_F(ServerTest, SlowOperationsDoNotHoldUpTheRest) {
  // Six diagnostics against an endpoint that never answers.
  backend.blocking = {"diagnostics"};
  backend.gate->Hold();
  std::vector<std::thread> slow;
  for (int i = 0; i < 6; ++i)
    slow.emplace_back([this] { Do("POST", "/api/diagnostics", "", {TokenHeader()}); });
  // Opens the gate after 60 s if the test fails before its own Release, so the threads can still
  // be joined.
  std::thread watchdog([g = backend.gate] { g->ReleaseAfter(60s); });

  // Every one of them runs at once, and the snapshot, the event stream and
  // Disable answer while they do.
  EXPECT_TRUE(backend.gate->WaitWaiting(6, 20s));
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, int> answers;
  auto answer = [&](const std::string& what, int status) {
    std::lock_guard l(m);
    answers[what] = status;
    cv.notify_all();
  };
  std::thread snap([&] { answer("snapshot", Do("GET", "/api/snapshot").status); });
  std::thread off(
      [&] { answer("disable", Do("POST", "/api/disable", "", {TokenHeader()}).status); });
  std::thread stream([&] {
    StreamClient s(port);
    answer("events", s.WaitFor(": connected\n\n") ? 200 : 0);
  });
  {
    std::unique_lock l(m);
    // Waits for all three answers, giving up after 20 s; the comparison below reports which were
    // missing.
    cv.wait_for(l, 20s, [&] { return answers.size() == 3; });
  }
  // Still held means the three answers came while all six diagnostics were blocked.
  EXPECT_TRUE(backend.gate->Held());
  {
    std::lock_guard l(m);
    EXPECT_EQ(answers,
              (std::map<std::string, int>{{"disable", 200}, {"events", 200}, {"snapshot", 200}}));
  }
  // Must come before the joins, or the slow threads would wait for the watchdog.
  backend.gate->Release();
  for (auto* t : {&snap, &off, &stream, &watchdog}) t->join();
  for (auto& t : slow) t.join();
}

TEST_F(ServerTest, CloseDoesNotWaitForAnOperationPastItsDeadline) {
  // An install that does not end, whatever the server does.
  backend.blocking = {"update-apply"};
  backend.gate->Hold();
  std::thread client([this] { Do("POST", "/api/update/apply", "", {TokenHeader()}); });
  ASSERT_TRUE(backend.gate->WaitWaiting(1, 20s));
  std::thread watchdog([g = backend.gate] { g->ReleaseAfter(30s); });

  // Close gives up after 300 ms and reports the deadline while the held operation still waits.
  const util::Error err = server->Close(300ms);
  EXPECT_TRUE(err.Is(util::kDeadlineExceeded)) << err;
  EXPECT_EQ(Connect(port), nullptr);
  // The server is destroyed while the operation waits; because the gate is shared, releasing it
  // afterwards touches no destroyed object.
  server.reset();
  // Closed and gone while the operation still runs.
  EXPECT_TRUE(backend.gate->Held());
  backend.gate->Release();
  watchdog.join();
  client.join();
}
