/*
 * Drives WARP registration against a local HTTPS fake server, FakeHTTPS. Its JSON config maps each
 * path to a list of canned replies, and it records each request it receives. RegisterWarpAccountAt
 * posts to registration paths one after another (2158, then 4005, then 1922 in these tests) and
 * stops at the first reply that yields a usable account. LoadOrRegisterWarpAccountAt reuses a
 * stored file and registers and saves only when loading fails. The tests check the exact request,
 * the account built from the reply, the error wording, proxy and certificate handling,
 * cancellation, and what is logged.
 */
#include "warp/cf_api.h"

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "account_util.h"
#include "https_fixture.h"
#include "logging/ring.h"
#include "util/format.h"
#include "util/fs.h"
#include "warp/published.h"

namespace dovrelinth::warp {
namespace {

namespace fs = std::filesystem;
using testfix::FakeHTTPS;
using testfix::kKeyB;
using testfix::TempDir;
using testfix::WriteText;
using util::Json;

// The tos stamp must be UTC with exactly three fractional digits whatever the local zone, so TZ is
// set to a non-UTC zone. 10 ms 999 µs is truncated to .010, not rounded to .011.
TEST(WarpRegistration, TosIsUTCWithMilliseconds) {
  using namespace std::chrono;
  const char* old = getenv("TZ");
  setenv("TZ", "Asia/Ho_Chi_Minh", 1);
  tzset();
  const system_clock::time_point t = sys_days{year{2024} / 3 / 5} + hours{23} + minutes{8} +
                                     seconds{9} + milliseconds{10} + microseconds{999};
  EXPECT_EQ(warp::testing::FormatTOS(t), "2024-03-05T23:08:09.010Z");
  EXPECT_EQ(warp::testing::FormatTOS(sys_days{year{2024} / 3 / 5}), "2024-03-05T00:00:00.000Z");
  // Restores the previous TZ, or removes it, so that later tests run in the original zone.
  if (old) {
    setenv("TZ", old, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A registration reply as the service gives it.
Json Reply(const std::string& peerKey = kKeyB) {
  // The reply carries a v4 endpoint with port 0 and a v4 address padded with spaces; the account
  // must keep the endpoint text as it is and trim the address.
  return Json{
      {"id", "0123456789abcdef"},
      {"type", "a"},
      {"token", "tok-secret"},
      {"config",
       {{"client_id", "DCI4"},
        {"peers",
         {{{"public_key", peerKey},
           {"endpoint",
            {{"v4", "162.159.192.7:0"}, {"v6", "[2606::1]:0"}, {"host", "e.example:2408"}}}}}},
        {"interface", {{"addresses", {{"v4", " 172.16.0.9 "}, {"v6", "fd01::9"}}}}}}}};
}

Json Route(std::initializer_list<Json> replies) { return Json(replies); }

// Lists the paths of the recorded requests in arrival order, showing which addresses were tried.
std::vector<std::string> Paths(const FakeHTTPS& srv) {
  std::vector<std::string> out;
  for (const Json& r : srv.Requests()) out.push_back(r.value("path", ""));
  return out;
}

TEST(WarpRegistration, SendsTheExactRequestAndBuildsTheAccount) {
  FakeHTTPS srv(
      Json{{"routes",
            {{"/v0a2158/reg", Route({{{"status", 201}, {"body", util::DumpJSON(Reply())}}})}}}});
  ASSERT_TRUE(srv.ok());
  logging::RingLogger log;
  auto a = warp::testing::RegisterWarpAccountAt(std::stop_token{}, &log, srv.base());
  ASSERT_TRUE(a.ok()) << a.error();

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v0a2158/reg");
  std::map<std::string, std::string> headers;
  for (const Json& h : reqs[0]["headers"])
    headers[h[0].get<std::string>()] = h[1].get<std::string>();
  // Exactly five headers are allowed: the three fixed ones plus Host and Content-Length, so no
  // other header may be sent.
  EXPECT_EQ(headers.size(), 5u) << reqs[0]["headers"].dump();
  EXPECT_EQ(headers["Content-Type"], "application/json; charset=UTF-8");
  EXPECT_EQ(headers["User-Agent"], "okhttp/3.12.1");
  EXPECT_EQ(headers["CF-Client-Version"], "a-6.11-2223");
  EXPECT_TRUE(headers.count("Host"));
  EXPECT_TRUE(headers.count("Content-Length"));

  auto body = util::ParseJSON(reqs[0]["body"].get<std::string>());
  ASSERT_TRUE(body.ok());
  std::vector<std::string> keys;
  // items() yields the body's keys in the order they were sent, and the request must use exactly
  // this order.
  for (auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "install_id", "fcm_token", "tos", "model",
                                            "serial_number", "locale"}));
  EXPECT_EQ((*body)["key"], a->PublicKey);
  EXPECT_EQ((*body)["model"], "PC");
  EXPECT_EQ((*body)["locale"], "en_US");
  EXPECT_EQ((*body)["install_id"], "");
  // 24 characters, with '.' at index 19 and a final 'Z', match the YYYY-MM-DDTHH:MM:SS.mmmZ form.
  const std::string tos = (*body)["tos"];
  ASSERT_EQ(tos.size(), 24u);
  EXPECT_EQ(tos[19], '.');
  EXPECT_EQ(tos.back(), 'Z');

  EXPECT_EQ(a->AccountID, "0123456789abcdef");
  EXPECT_EQ(a->AccessToken, "tok-secret");
  EXPECT_EQ(a->PeerPublicKey, kKeyB);
  EXPECT_EQ(a->EndpointHost, "e.example:2408");
  EXPECT_EQ(a->EndpointV4, "162.159.192.7:0");
  EXPECT_EQ(a->Reserved, (ReservedBytes{12, 34, 56}));
  EXPECT_EQ(a->AddressV4, "172.16.0.9");
  EXPECT_EQ(a->AddressV6, "fd01::9");
  EXPECT_TRUE(a->Valid());

  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Level, "ok");
  EXPECT_EQ(entries[0].Module, "warp");
  // The log shows only the first eight characters of the ID plus the v4 address. Neither the
  // private key nor the token may appear in any entry.
  EXPECT_EQ(entries[0].Message, "Đã đăng ký khóa WARP miễn phí mới (ID=01234567 · IP=172.16.0.9)");
  for (const auto& e : entries) {
    EXPECT_EQ(e.Message.find(a->PrivateKey), std::string::npos);
    EXPECT_EQ(e.Message.find("tok-secret"), std::string::npos);
  }
}

// With an empty peers list and no interface section, the account falls back to the built-in peer
// key, endpoint host and v4 address. Reserved stays zero for client_id "x".
TEST(WarpRegistration, ReplyWithoutPeersGetsTheBuiltInValues) {
  Json reply{
      {"id", "abc"}, {"token", ""}, {"config", {{"client_id", "x"}, {"peers", Json::array()}}}};
  FakeHTTPS srv(Json{
      {"routes", {{"/v0a2158/reg", Route({{{"status", 200}, {"body", util::DumpJSON(reply)}}})}}}});
  ASSERT_TRUE(srv.ok());
  auto a = warp::testing::RegisterWarpAccountAt(std::stop_token{}, nullptr, srv.base());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->PeerPublicKey, kDefaultPeerPublicKey);
  EXPECT_EQ(a->EndpointHost, "engage.cloudflareclient.com:2408");
  EXPECT_EQ(a->EndpointV4, "");
  EXPECT_EQ(a->AddressV4, "172.16.0.2");
  EXPECT_EQ(a->Reserved, (ReservedBytes{0, 0, 0}));
}

// A 429, a body that does not decode, or an incomplete account each move on to the next path. The
// paths are tried in this order, and the final error reports only the last attempt.
TEST(WarpRegistration, FailingAddressesAreTriedInOrder) {
  const std::string ok = util::DumpJSON(Reply());
  {
    SCOPED_TRACE("429 then success");
    FakeHTTPS srv(Json{{"routes",
                        {{"/v0a2158/reg", Route({{{"status", 429}, {"body", "slow down"}}})},
                         {"/v0a4005/reg", Route({{{"status", 200}, {"body", ok}}})}}}});
    ASSERT_TRUE(srv.ok());
    auto a = warp::testing::RegisterWarpAccountAt(std::stop_token{}, nullptr, srv.base());
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(Paths(srv), (std::vector<std::string>{"/v0a2158/reg", "/v0a4005/reg"}));
  }
  {
    SCOPED_TRACE("every address fails; the last cause is kept");
    FakeHTTPS srv(Json{
        {"routes",
         {{"/v0a2158/reg", Route({{{"status", 200}, {"body", "{\"id\": 5}"}}})},
          {"/v0a4005/reg", Route({{{"status", 200}, {"body", util::DumpJSON(Reply("short"))}}})},
          {"/v0a1922/reg", Route({{{"status", 500}, {"body", "  boom \n"}}})}}}});
    ASSERT_TRUE(srv.ok());
    auto a = warp::testing::RegisterWarpAccountAt(std::stop_token{}, nullptr, srv.base());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Message(), "không đăng ký được tài khoản Cloudflare WARP: HTTP 500 từ " +
                                       srv.base() + "/v0a1922/reg: boom");
    EXPECT_EQ(Paths(srv),
              (std::vector<std::string>{"/v0a2158/reg", "/v0a4005/reg", "/v0a1922/reg"}));
  }
  {
    SCOPED_TRACE("a valid reply cut at 1 MiB no longer decodes");
    Json padded = Reply();
    // Padding the reply past 1 MiB makes the client cut the body, so a reply that is valid JSON in
    // full fails to decode.
    padded["pad"] = std::string(1 << 20, 'x');
    const std::string big = util::DumpJSON(padded);
    FakeHTTPS srv(Json{
        {"routes",
         {{"/v0a2158/reg", Route({{{"status", 200}, {"body", "{\"id\": 5}"}}})},
          {"/v0a4005/reg", Route({{{"status", 200}, {"body", util::DumpJSON(Reply("short"))}}})},
          {"/v0a1922/reg", Route({{{"status", 200}, {"body", big}}})}}}});
    ASSERT_TRUE(srv.ok());
    auto a = warp::testing::RegisterWarpAccountAt(std::stop_token{}, nullptr, srv.base());
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(util::HasPrefix(
        a.error().Message(),
        "không đăng ký được tài khoản Cloudflare WARP: lỗi giải mã phản hồi WARP: "))
        << a.error();
  }
}

TEST(WarpRegistration, IncompleteConfigurationIsReported) {
  // When every path returns an incomplete configuration, the error says so instead of naming a
  // transport failure.
  const Json bad = Route({{{"status", 200}, {"body", util::DumpJSON(Reply("short"))}}});
  FakeHTTPS srv(
      Json{{"routes", {{"/v0a2158/reg", bad}, {"/v0a4005/reg", bad}, {"/v0a1922/reg", bad}}}});
  ASSERT_TRUE(srv.ok());
  auto a = warp::testing::RegisterWarpAccountAt(std::stop_token{}, nullptr, srv.base());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(),
            "không đăng ký được tài khoản Cloudflare WARP: Cloudflare trả về cấu hình WARP chưa đủ "
            "thông tin");
}

TEST(WarpRegistration, IgnoresProxiesAndVerifiesCertificates) {
  FakeHTTPS srv(
      Json{{"routes",
            {{"/v0a2158/reg", Route({{{"status", 200}, {"body", util::DumpJSON(Reply())}}})}}}});
  ASSERT_TRUE(srv.ok());
  // A proxy from the environment must not be used (nothing listens there).
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(v, "http://127.0.0.1:9", 1);
  auto a = warp::testing::RegisterWarpAccountAt(std::stop_token{}, nullptr, srv.base());
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  ASSERT_TRUE(a.ok()) << a.error();

  // Without the test CA the server is not trusted.
  const std::string ca = getenv("SSL_CERT_FILE");
  const fs::path empty = fs::temp_directory_path() / "dv-empty-ca.pem";
  std::ofstream(empty).close();
  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  auto b = warp::testing::RegisterWarpAccountAt(std::stop_token{}, nullptr, srv.base());
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  fs::remove(empty);
  ASSERT_FALSE(b.ok());
  // Still one request: every path of the second attempt fails at the handshake, so none of them
  // reaches the server.
  EXPECT_TRUE(srv.Requests().size() == 1u) << "no request may pass an untrusted handshake";
}

// The first reply is delayed 30 s. Cancelling once that request arrives must end it and skip the
// remaining paths, well within 15 s, with only one request recorded.
TEST(WarpRegistration, CancellationEndsEveryRemainingRequest) {
  FakeHTTPS srv(Json{
      {"routes", {{"/v0a2158/reg", Route({{{"status", 200}, {"delay", 30}, {"body", "{}"}}})}}}});
  ASSERT_TRUE(srv.ok());
  std::stop_source stop;
  std::thread canceller([&] {
    // Stop once the first request has reached the server.
    for (int i = 0; i < 400 && srv.Requests().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto a = warp::testing::RegisterWarpAccountAt(stop.get_token(), nullptr, srv.base());
  canceller.join();
  ASSERT_FALSE(a.ok());
  // Cancellation must surface as kCanceled, not as a failed address.
  EXPECT_TRUE(a.error().Is(util::kCanceled)) << a.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(srv.Requests().size(), 1u);
}

// The first call registers and saves; the second loads the file without contacting the server. The
// log holds an info line before registering and an ok line after it, and nothing for the reuse.
TEST(WarpAccountLoadOrRegister, RegistersOnceThenReuses) {
  FakeHTTPS srv(
      Json{{"routes",
            {{"/v0a2158/reg", Route({{{"status", 200}, {"body", util::DumpJSON(Reply())}}})}}}});
  ASSERT_TRUE(srv.ok());
  TempDir dir;
  logging::RingLogger log;
  const fs::path p = dir / "warp-account.json";
  auto first = warp::testing::LoadOrRegisterWarpAccountAt(std::stop_token{}, p, &log, srv.base());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(fs::exists(p));
  auto second = warp::testing::LoadOrRegisterWarpAccountAt(std::stop_token{}, p, &log, srv.base());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(srv.Requests().size(), 1u);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Level, "info");
  EXPECT_EQ(entries[0].Message, "Đang đăng ký cấu hình Cloudflare WARP 1.1.1.1...");
  EXPECT_EQ(entries[1].Level, "ok");

  // An unusable file is replaced by a new registration.
  WriteText(p, "{\"private_key\": \"short\"}");
  auto third =
      warp::testing::LoadOrRegisterWarpAccountAt(std::stop_token{}, p, nullptr, srv.base());
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->PrivateKey, first->PrivateKey);
  EXPECT_EQ(LoadWarpAccount(p)->PrivateKey, third->PrivateKey);
}

TEST(WarpAccountLoadOrRegister, SaveFailureWarnsAndGoesOn) {
  FakeHTTPS srv(
      Json{{"routes",
            {{"/v0a2158/reg", Route({{{"status", 200}, {"body", util::DumpJSON(Reply())}}})}}}});
  ASSERT_TRUE(srv.ok());
  TempDir dir;
  // The account's parent folder cannot be created because a regular file already has that name.
  WriteText(dir / "file", "x");  // a file where the folder should be
  logging::RingLogger log;
  auto a = warp::testing::LoadOrRegisterWarpAccountAt(
      std::stop_token{}, dir / "file" / "warp-account.json", &log, srv.base());
  ASSERT_TRUE(a.ok()) << a.error();
  auto entries = log.Entries();
  // Three entries: info, ok, and a warning that the save failed, yet the registered account is
  // still returned.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].Level, "warn");
  EXPECT_TRUE(util::HasPrefix(entries[2].Message,
                              "Không lưu được warp-account.json (vẫn tiếp tục kết nối): "))
      << entries[2].Message;

  // Failed registration: its error comes back unchanged.
  auto b = warp::testing::LoadOrRegisterWarpAccountAt(std::stop_token{}, dir / "none.json", nullptr,
                                                      "https://127.0.0.1:1");
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(
      util::HasPrefix(b.error().Message(), "không đăng ký được tài khoản Cloudflare WARP: "));
}

}  // namespace
}  // namespace dovrelinth::warp
