/*
 * Exercises the updater against one local HTTPS ScriptedServer whose routes each test rewrites:
 * manifest checks and their messages, failures before and during the exchange, download and
 * staging with progress reports, stopping a download, and the swap and clean-up of the parked
 * program. The suite builds the TempDir, TestCA and server once and points SSL_CERT_FILE at the CA
 * so the updater trusts the server's certificate. Each test gets its own folder with a fake
 * program file whose known content proves afterwards whether it was replaced.
 */
#include "updater/updater.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/exe.h"
#include "test_server.h"

namespace fs = std::filesystem;
using namespace dovrelinth;
using testsupport::ScriptedServer;
using testsupport::TempDir;
using testsupport::TestCA;
using util::Json;

namespace {

std::string Sha256Hex(const std::string& data) {
  // SHA-256 gives 32 bytes, so the hex string is 64 lower-case characters, the length manifests
  // carry.
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string s;
  for (unsigned char c : d) s += fmt::format("{:02x}", c);
  return s;
}

std::string ReadAll(const fs::path& p) {
  // A missing file yields an empty string, since the stream then produces no characters.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One CA and HTTPS server for the whole suite; each test rewrites the routes.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Order matters: the CA writes into the folder, and the server needs the CA's certificate and
    // key, so each is made after what it depends on.
    dir_ = new TempDir();
    ca_ = new TestCA(dir_->path());
    ::setenv("SSL_CERT_FILE", ca_->ca().c_str(), 1);
    server_ = new ScriptedServer(dir_->path(), Json::object(), ca_);
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order: the server is stopped before the files it serves and logs are
    // removed.
    delete server_;
    delete ca_;
    delete dir_;
    ::unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    // The folder is named after the running test so staging or parked files left by one test never
    // meet another.
    exeDir_ = dir_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(exeDir_);
    exe_ = exeDir_ / "dovrelinth";
    // Tests compare against this text to prove the program was left in place.
    std::ofstream(exe_) << "old program";
  }

  static Json Manifest(const std::string& version, const std::string& url, const std::string& sha) {
    // The notes carry surrounding spaces so a test can check they come back trimmed.
    return Json{{"version", version}, {"url", url}, {"sha256", sha}, {"notes", "  notes "}};
  }

  static inline TempDir* dir_;
  static inline TestCA* ca_;
  static inline ScriptedServer* server_;
  fs::path exeDir_, exe_;
};

// Sixty-four hex characters, a well-formed hash that matches no body.
const std::string kHash(64, 'a');

}  // namespace

TEST_F(UpdaterTest, CheckOutcomes) {
  const std::string dl = server_->url("/dl");
  struct Case {
    std::string name;
    Json route;
    bool available;
    std::string latest, message, error;
  } cases[] = {
      {"404",
       {{"status", 404}},
       false,
       "1.3.0",
       "Chưa phát hành bản mới trên máy chủ (hiện tại v1.3.0)",
       ""},
      {"same",
       {{"body", Manifest("v1.3.0", dl, kHash).dump()}},
       false,
       "1.3.0",
       "Đang dùng bản mới nhất (v1.3.0)",
       ""},
      {"build suffix",
       {{"body", Manifest("1.3.0+build7", dl, kHash).dump()}},
       false,
       "1.3.0+build7",
       "Đang dùng bản mới nhất (v1.3.0)",
       ""},
      {"newer rc",
       {{"body", Manifest("1.3.1-rc1", dl, " " + std::string(64, 'A')).dump()}},
       true,
       "1.3.1-rc1",
       "Có phiên bản mới v1.3.1-rc1",
       ""},
      {"http url",
       {{"body", Manifest("2.0", "http://x.example/a", kHash).dump()}},
       false,
       "2.0",
       "",
       "chỉ chấp nhận URL cập nhật HTTPS: \"http://x.example/a\""},
      {"short hash",
       {{"body", Manifest("2.0", dl, "abc").dump()}},
       false,
       "2.0",
       "",
       "chuỗi sha256 trong manifest phải đủ 64 ký tự hex"},
      {"no version", {{"body", R"({"URL":"x"})"}}, false, "", "", "manifest thiếu trường version"},
      {"500", {{"status", 500}}, false, "", "", "máy chủ cập nhật phản hồi HTTP 500"},
  };
  for (auto& c : cases) {
    // Only the route changes between cases; the manifest address stays the same, which the
    // ManifestURL check below relies on.
    server_->SetRoutes(Json{{"/m.json", c.route}});
    // A default stop_token has no stop state, so the check can only end on its own.
    auto [st, err] = updater::Check(std::stop_token{}, "1.3.0", server_->url("/m.json"), false);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(st.Available, c.available);
    EXPECT_EQ(st.LatestVersion, c.latest);
    EXPECT_EQ(st.Message, c.message);
    EXPECT_EQ(st.Error, c.error);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(st.ManifestURL, server_->url("/m.json"));
    EXPECT_EQ(st.CurrentVersion, "1.3.0");
    EXPECT_EQ(st.CheckedAt.size(), 8u);
    // In the "newer rc" case the manifest hash has a leading space and upper-case letters, yet it
    // comes back as 64 lower-case 'a's, so the hash is trimmed and lower-cased; the "build suffix"
    // case shows that LatestVersion keeps the suffix while the message compares as v1.3.0.
    if (c.available) {
      EXPECT_EQ(st.DownloadURL, dl);
      EXPECT_EQ(st.SHA256, std::string(64, 'a'));
      EXPECT_EQ(st.Notes, "notes");
    } else {
      EXPECT_EQ(st.DownloadURL, "");
    }
  }
  // The request carries exactly the product's headers.
  auto reqs = server_->Requests();
  // reqs.back() is the request of the last case, the 500 answer, so the headers are checked even
  // on a failed check.
  ASSERT_FALSE(reqs.empty());
  std::map<std::string, std::string> h;
  // Each header is logged as a two-element array of name and value.
  for (auto& kv : reqs.back()["headers"]) h[kv[0]] = kv[1];
  EXPECT_EQ(h["User-Agent"], "Orvantix-Dovrelinth/1.3.0");
  EXPECT_EQ(h["Accept"], "application/json");
  EXPECT_EQ(h["Cache-Control"], "no-cache");
}

TEST_F(UpdaterTest, CheckFailuresBeforeAndDuringTheExchange) {
  // Oversized manifest: cut at 64 KiB and refused as JSON.
  Json big = Manifest("2.0", server_->url("/dl"), kHash);
  // 70000 bytes of notes push the body past 64 KiB (65536 bytes), so the part that is read is cut
  // mid-string and cannot parse.
  big["notes"] = std::string(70000, 'n');
  server_->SetRoutes(Json{{"/m.json", {{"body", big.dump()}}}});
  auto [st, err] = updater::Check(std::stop_token{}, "1.3.0", server_->url("/m.json"), false);
  EXPECT_THAT(st.Error, ::testing::StartsWith("manifest JSON không hợp lệ: "));

  // A plain-http manifest address is refused without a request.
  const auto before = server_->Requests().size();
  ::setenv("DOVRELINTH_UPDATE_URL",
           ("http://127.0.0.1:" + std::to_string(server_->port()) + "/m.json").c_str(), 1);
  // An empty address makes Check use DOVRELINTH_UPDATE_URL, set just above to a plain-http address
  // of the same server.
  auto [st2, err2] = updater::Check(std::stop_token{}, "1.3.0", "", false);
  ::unsetenv("DOVRELINTH_UPDATE_URL");
  EXPECT_THAT(st2.Error, ::testing::StartsWith("chỉ chấp nhận URL cập nhật HTTPS: "));
  // An unchanged request count shows the http address was refused before any connection was made.
  EXPECT_EQ(server_->Requests().size(), before);

  // Nothing listening: a connection failure.
  auto [st3, err3] =
      updater::Check(std::stop_token{}, "1.3.0", "https://127.0.0.1:1/m.json", false);
  EXPECT_THAT(st3.Error, ::testing::StartsWith("không kết nối được máy chủ cập nhật: "));
  EXPECT_FALSE(st3.Available);
}

// Once the answer's head has arrived, its status decides; a 200 whose body
// then breaks or stops coming is a read failure, not a connection failure.
TEST_F(UpdaterTest, CheckTellsABrokenManifestBodyFromAFailedConnection) {
  using namespace std::chrono_literals;
  const std::string body = Manifest("2.0", server_->url("/dl"), kHash).dump();
  const std::string readFailed = "đọc dữ liệu manifest thất bại: ";
  Json big = Manifest("2.0", server_->url("/dl"), kHash);
  big["notes"] = std::string(70000, 'n');
  struct Case {
    std::string name;
    Json route;
    std::chrono::milliseconds callerLimit;  // 0: only the check's own time limit
    std::string errorPrefix, message;
  } cases[] = {
      {"cut mid-body", {{"body", body}, {"cut_after", 10}}, 0ms, readFailed, ""},
      {"cut right after the head", {{"body", body}, {"cut_after", 0}}, 0ms, readFailed, ""},
      {"stalled mid-body, caller gives up",
       {{"body", body}, {"stall_after", 10}},
       1500ms,
       readFailed,
       ""},
      // The check's own 12-second limit ends the wait.
      {"stalled mid-body",
       {{"body", body}, {"stall_after", 10}, {"stall_ms", 20000}},
       0ms,
       readFailed,
       ""},
      // Reading stops at 64 KiB: what follows, or fails to follow, is never seen.
      {"over 64 KiB, then stalled",
       {{"body", big.dump()}, {"stall_after", 66000}, {"stall_ms", 20000}},
       0ms,
       "manifest JSON không hợp lệ: ",
       ""},
      {"500 cut",
       {{"status", 500}, {"body", "internal error"}, {"cut_after", 3}},
       0ms,
       "máy chủ cập nhật phản hồi HTTP 500",
       ""},
      {"404 cut",
       {{"status", 404}, {"body", "not found here"}, {"cut_after", 3}},
       0ms,
       "",
       "Chưa phát hành bản mới trên máy chủ (hiện tại v1.3.0)"},
  };
  // Each case sets a fault in the answer: cut_after ends the body after that many bytes,
  // stall_after holds it back, and the 404 and 500 cases show that a status already received
  // decides the outcome even if the body then breaks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetRoutes(Json{{"/m.json", c.route}});
    std::stop_source stop;
    std::jthread limit;
    if (c.callerLimit.count() > 0) {
      // The predicate is never true, so the thread requests the stop after d, or earlier when the
      // jthread is destroyed at the end of the iteration; limit is declared after stop, so it is
      // joined before stop goes away.
      limit = std::jthread([&stop, d = c.callerLimit](std::stop_token end) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, end, d, [] { return false; })) stop.request_stop();
      });
    }
    auto [st, err] = updater::Check(stop.get_token(), "1.3.0", server_->url("/m.json"), false);
    EXPECT_THAT(st.Error, ::testing::StartsWith(c.errorPrefix));
    // The returned error and the state's Error always carry the same text, both empty when nothing
    // failed.
    EXPECT_EQ(err ? err.Message() : "", st.Error);
    if (c.errorPrefix.empty()) {
      EXPECT_EQ(st.Error, "");
    }
    EXPECT_EQ(st.Message, c.message);
    EXPECT_FALSE(st.Available);
    // The cause's own text follows the sentence.
    if (c.errorPrefix == readFailed) {
      // The error must be longer than its prefix, so the underlying cause is appended to the
      // sentence.
      EXPECT_GT(st.Error.size(), readFailed.size());
    }
  }
}

TEST_F(UpdaterTest, DownloadVerifiesAndReportsProgress) {
  // The body starts with the executable magic so it passes the format check; a million more bytes
  // make enough progress reports to check their spacing.
  std::string body(platform::ExecutableMagic());
  body += std::string(1000000, 'x');
  std::ofstream(dir_->path() / "good.bin", std::ios::binary) << body;
  server_->SetRoutes(Json{{"/dl", {{"body_file", (dir_->path() / "good.bin").string()}}}});
  std::vector<std::pair<int, std::string>> reports;
  updater::Manifest m{"2.0", server_->url("/dl"), fmt::format("{}", Sha256Hex(body)), "", ""};
  // Upper-casing the expected hash shows the comparison ignores case.
  for (auto& c : m.SHA256) c = static_cast<char>(std::toupper(c));  // upper case still matches
  auto staged = updater::DownloadAndStage(
      std::stop_token{}, exe_, false,
      [&](int p, const std::string& msg) { reports.emplace_back(p, msg); }, m);
  ASSERT_TRUE(staged) << staged.error();
  // The staged file sits beside the program, named after it plus ".new".
  EXPECT_EQ(*staged, fs::path(exe_.string() + ".new"));
  EXPECT_EQ(ReadAll(*staged), body);
  struct stat sb {};
  ASSERT_EQ(::stat(staged->c_str(), &sb), 0);
  // The staged file must be executable: rwx for the owner, r-x for group and others.
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), std::make_pair(0, std::string("Đang tải v2.0...")));
  EXPECT_EQ(reports.back(), std::make_pair(100, std::string("Đã xác minh SHA-256 bản v2.0")));
  int last = -1;
  // The reports between the first (0) and the last (100) stay at or below 99 and rise by at least
  // 3 points each, except a final 99; after 5, for example, 8 is accepted and 7 is not.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    const int p = reports[i].first;
    EXPECT_LE(p, 99);
    EXPECT_TRUE(p >= last + 3 || p == 99) << p << " after " << last;
    EXPECT_EQ(reports[i].second, fmt::format("Đang tải v2.0 ({}%)...", p));
    last = p;
  }

  // Swap: the new program takes the name, the old one is parked.
  auto parked = updater::SwapBinary(exe_, *staged);
  ASSERT_TRUE(parked) << parked.error();
  EXPECT_EQ(ReadAll(exe_), body);
  EXPECT_EQ(ReadAll(*parked), "old program");
  updater::CleanupOldBinary(std::stop_token{}, exe_);
  EXPECT_FALSE(fs::exists(*parked));
}

TEST_F(UpdaterTest, DownloadFailuresLeaveNoStagingFile) {
  const std::string magic(platform::ExecutableMagic());
  const std::string good = magic + std::string(5000, 'y');
  struct Case {
    std::string name;
    Json route;
    std::string sha;
    // Declared too large: 104857601 is 100 MiB (104857600 bytes) plus one, so the declared length
    // alone is refused. The undeclared case sends that many bytes with no length header, so the
    // limit must be counted while reading. The wrong-hash message shows the first 12 hex digits of
    // both hashes.
    std::string wantPrefix;
  } cases[] = {
      {"http 403", {{"status", 403}}, Sha256Hex(good), "tải bản cập nhật nhận HTTP 403"},
      {"declared too large",
       {{"body", good}, {"length_override", 104857601}, {"cut_after", 10}},
       Sha256Hex(good),
       "dung lượng file cập nhật vượt quá giới hạn an toàn 100MB"},
      {"undeclared too large",
       {{"body_repeat", Json::array({"A", 104857601})}, {"declare_length", false}},
       Sha256Hex(good),
       "file cập nhật vượt quá giới hạn 100MB"},
      {"html page",
       {{"body", "<html>error</html>"}},
       Sha256Hex("<html>error</html>"),
       "file tải về không phải định dạng thực thi Windows (.exe)"},
      {"one byte",
       {{"body", magic.substr(0, 1)}},
       Sha256Hex(magic.substr(0, 1)),
       "file tải về không phải định dạng thực thi Windows (.exe)"},
      {"wrong hash",
       {{"body", good}},
       std::string(64, 'b'),
       "sai mã kiểm tra SHA-256 (tải về " + Sha256Hex(good).substr(0, 12) +
           " != chuẩn bbbbbbbbbbbb) — đã hủy cập nhật"},
      {"cut mid-way",
       {{"body", good}, {"cut_after", 100}},
       Sha256Hex(good),
       "kết nối tải bản cập nhật bị gián đoạn: "},
      {"cut right after the head",
       {{"body", good}, {"cut_after", 0}},
       Sha256Hex(good),
       "kết nối tải bản cập nhật bị gián đoạn: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetRoutes(Json{{"/dl", c.route}});
    updater::Manifest m{"2.0", server_->url("/dl"), c.sha, "", ""};
    // A null progress callback is accepted.
    auto r = updater::DownloadAndStage(std::stop_token{}, exe_, false, nullptr, m);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.wantPrefix));
    // Whatever failed, no staging file is left and the program is unchanged.
    EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
    EXPECT_EQ(ReadAll(exe_), "old program");
  }
  // Nothing listening: the request itself fails.
  updater::Manifest m{"2.0", "https://127.0.0.1:1/dl", Sha256Hex(good), "", ""};
  auto r = updater::DownloadAndStage(std::stop_token{}, exe_, false, nullptr, m);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("tải bản cập nhật thất bại: "));
  // A bad manifest touches no file.
  std::ofstream(exe_.string() + ".new") << "stray";
  updater::Manifest bad{"2.0", "http://x.example/a", Sha256Hex(good), "", ""};
  EXPECT_TRUE(updater::DownloadAndStage(std::stop_token{}, exe_, false, nullptr, bad).error());
  EXPECT_EQ(ReadAll(exe_.string() + ".new"), "stray");
}

// A stop in the middle of a download (the server holds the rest back) ends
// it at once and leaves no staging file.
TEST_F(UpdaterTest, StopEndsADownloadAtOnce) {
  using namespace std::chrono_literals;
  // The server sends half the body, then holds the rest back for 60 seconds.
  const std::string body = std::string(platform::ExecutableMagic()) + std::string(200000, 'z');
  server_->SetRoutes(Json{{"/dl", {{"body", body}, {"stall_after", 100000}, {"stall_ms", 60000}}}});
  updater::Manifest m{"2.0", server_->url("/dl"), Sha256Hex(body), "", ""};
  std::stop_source stop;
  std::atomic<bool> receiving{false};
  // The stop time is set on the stopper thread and read on this one after the join.
  std::atomic<std::chrono::steady_clock::time_point> stoppedAt{};
  std::thread stopper([&] {
    // Waits up to 2000 times 5 ms (10 s) for the first progress report, then 200 ms more so the
    // stop lands inside the stall.
    for (int i = 0; i < 2000 && !receiving; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    stoppedAt = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto r = updater::DownloadAndStage(
      stop.get_token(), exe_, false, [&](int, const std::string&) { receiving = true; }, m);
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(r);
  // A stop is reported as cancelled, yet its message still starts with the interrupted-connection
  // sentence.
  EXPECT_TRUE(r.error().Is(util::kCanceled)) << r.error();
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith("kết nối tải bản cập nhật bị gián đoạn: "));
  // Without the stop the download would wait out its 240-second limit.
  EXPECT_LT(ended - stoppedAt.load(), 5s);
  EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
  EXPECT_EQ(ReadAll(exe_), "old program");
}

// The parked program cannot go while something holds it (here: it is a
// folder with content): the clean-up retries until a stop ends it.
TEST_F(UpdaterTest, CleanupRetriesUntilStopped) {
  using namespace std::chrono_literals;
  // A non-empty folder under the parked name makes every removal attempt fail.
  fs::create_directories(exe_.string() + ".old/held");
  // A stray staging file is removed by the clean-up even though the parked one cannot go.
  std::ofstream(exe_.string() + ".new") << "stray";
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  updater::CleanupOldBinary(stop.get_token(), exe_);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  // Six attempts 300 ms apart without the stop.
  EXPECT_LT(took, 1200ms);
  EXPECT_TRUE(fs::exists(exe_.string() + ".old"));
  EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
}

TEST_F(UpdaterTest, SwapRollsBackWhenTheNewFileCannotMove) {
  // The new file does not exist, so the final move fails; the old program is back under its name
  // and no ".old" remains.
  auto r = updater::SwapBinary(exe_, exeDir_ / "missing.new");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith("không thể đưa bản mới vào vị trí chạy: "));
  EXPECT_EQ(ReadAll(exe_), "old program");
  EXPECT_FALSE(fs::exists(exe_.string() + ".old"));

  // With no program to move, the first step, parking the old program, fails and says so.
  auto r2 = updater::SwapBinary(exeDir_ / "no-such-exe", exeDir_ / "x.new");
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().Message(),
              ::testing::StartsWith("không thể di chuyển bản cũ sang .old: "));
}
