// A release as its users get it, from the folder scripts/package.sh filled
// (named by DOVRELINTH_DIST; scripts/test-package.sh runs these after `make
// package`):
// - the Debian package installs with dpkg on this machine, its program starts
//   and serves its page, and dpkg removes it without leaving a file behind;
// - an earlier build, pointed at an update server that serves the packaged
//   program with a manifest made by the release's own tool, replaces itself
//   with it and comes back up as the new version;
// - the win64 files: the zip holds the published executable, stripped, with
//   the version resource, the icon and the application manifest, and the
//   update manifest names that file with its hash;
// - under Wine: the published executable takes UTF-8 text from its narrow
//   C runtime calls (the manifest's code page), and an earlier Windows build
//   (DOVRELINTH_WINDOWS_PREV_EXE) updates itself to it.
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "program_runner.h"
#include "self_update.h"
#include "test_server.h"
#include "util/format.h"
#include "wine_prefix.h"

namespace dovrelinth::testsupport {
namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr const char* kVersion = DOVRELINTH_VERSION;

// The output of a command that must succeed.
std::string Output(const std::vector<std::string>& argv) {
  std::string out;
  const int rc = e2e::Run(argv, &out);
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  EXPECT_EQ(rc, 0) << cmd << ":\n" << out;
  return out;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dist = std::getenv("DOVRELINTH_DIST");
    if (dist == nullptr || *dist == '\0')
      GTEST_SKIP() << "DOVRELINTH_DIST is not set (scripts/test-package.sh sets it to dist/)";
    dist_ = fs::absolute(dist);
    deb_ = dist_ / fmt::format("dovrelinth_{}_amd64.deb", kVersion);
    dbgsym_ = dist_ / fmt::format("dovrelinth-dbgsym_{}_amd64.deb", kVersion);
    win_ = fmt::format("dovrelinth-{}-win64", kVersion);
    ASSERT_TRUE(fs::exists(deb_)) << deb_ << " (a release of another version?)";
  }

  fs::path dist_, deb_, dbgsym_;
  std::string win_;
};

// Removes the two packages if a check failed half-way.
struct Purge {
  ~Purge() { e2e::Sh("dpkg --purge dovrelinth-dbgsym dovrelinth >/dev/null 2>&1"); }
};

TEST_F(PackageTest, DebInstallsStartsServesItsPageAndIsRemovedCleanly) {
  if (IsSkipped()) return;
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  ASSERT_NE(e2e::Sh("dpkg-query -W -f='${Status}' dovrelinth 2>/dev/null | grep -q installed"), 0)
      << "dovrelinth is installed on this machine already; this test would remove it";
  Purge purge;

  // What the package holds and what it depends on.
  const std::string contents = Output({"dpkg-deb", "--contents", deb_.string()});
  for (const char* f : {"./usr/bin/dovrelinth", "./usr/share/applications/dovrelinth.desktop",
                        "./usr/share/icons/hicolor/256x256/apps/dovrelinth.png",
                        "./usr/share/icons/hicolor/scalable/apps/dovrelinth.svg"})
    EXPECT_NE(contents.find(f), std::string::npos) << f << " missing:\n" << contents;
  const std::string depends = Output({"dpkg-deb", "--field", deb_.string(), "Depends"});
  // Worked out from the libraries the program links, with their versions.
  for (const char* lib : {"libc6 (>= ", "libcurl4 (>= ", "libsodium23 (>= ", "libssl3 (>= "})
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " not in: " << depends;

  ASSERT_EQ(e2e::Run({"dpkg", "-i", deb_.string(), dbgsym_.string()}), 0);
  const fs::path bin = "/usr/bin/dovrelinth";
  ASSERT_TRUE(fs::exists(bin));
  EXPECT_EQ(fs::status(bin).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  // Shipped without its debug information, which the -dbgsym package holds
  // under the program's build id.
  const std::string sections = Output({"readelf", "-S", "-W", bin.string()});
  EXPECT_EQ(sections.find(".debug_info"), std::string::npos);
  EXPECT_EQ(sections.find(".symtab"), std::string::npos);
  std::smatch id;
  const std::string notes = Output({"readelf", "-n", bin.string()});
  ASSERT_TRUE(std::regex_search(notes, id, std::regex("Build ID: ([0-9a-f]{40})"))) << notes;
  const fs::path debugFile = fs::path("/usr/lib/debug/.build-id") / id[1].str().substr(0, 2) /
                             (id[1].str().substr(2) + ".debug");
  ASSERT_TRUE(fs::exists(debugFile)) << debugFile;
  EXPECT_NE(Output({"readelf", "-S", "-W", debugFile.string()}).find(".debug_info"),
            std::string::npos);
  const std::string desktop = FileBytes("/usr/share/applications/dovrelinth.desktop");
  EXPECT_NE(desktop.find("\nExec=dovrelinth\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("\nIcon=dovrelinth\n"), std::string::npos) << desktop;

  // The installed program starts as a user starts it and serves its page.
  {
    const std::string why = e2e::EnterPrivateNetns();
    if (!why.empty()) GTEST_SKIP() << why;
    TempDir tmp;
    ProgramRunner prog({.exe = bin, .root = tmp.path()});
    const std::string url = prog.WaitBaseURL();
    ASSERT_FALSE(url.empty()) << prog.Stderr();
    WebClient ui(url);
    const HttpReply page = ui.Get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos) << page.body.substr(0, 200);
    EXPECT_EQ(ui.Token().size(), 32u) << "no session token in the page";
    const HttpReply snap = ui.Get("/api/snapshot");
    ASSERT_EQ(snap.status, 200) << snap.error;
    EXPECT_EQ(snap.json.value().value("version", ""), kVersion);
    EXPECT_EQ(ui.Post("/api/shutdown").status, 200);
    EXPECT_EQ(prog.WaitExit(30s), 0) << prog.Stderr();
  }

  // Removed (and purged): nothing of either package stays.
  ASSERT_EQ(e2e::Run({"dpkg", "--purge", "dovrelinth-dbgsym", "dovrelinth"}), 0);
  for (const fs::path& p : {bin, debugFile, fs::path("/usr/share/applications/dovrelinth.desktop"),
                            fs::path("/usr/share/icons/hicolor/256x256/apps/dovrelinth.png")})
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_NE(e2e::Sh("dpkg-query -W -f='${Status}' dovrelinth 2>/dev/null | grep -q installed"), 0);
}

TEST_F(PackageTest, EarlierBuildUpdatesItselfToThePackagedProgram) {
  if (IsSkipped()) return;
  const std::string why = e2e::EnterPrivateNetns();
  if (!why.empty()) GTEST_SKIP() << why;
  TempDir tmp;

  // The release's program, exactly as the package installs it.
  const fs::path unpacked = tmp.path() / "unpacked";
  Output({"dpkg-deb", "-x", deb_.string(), unpacked.string()});
  const fs::path released = unpacked / "usr" / "bin" / "dovrelinth";
  const std::string release = FileBytes(released);
  ASSERT_FALSE(release.empty());
  ASSERT_LT(release.size(), 100u << 20) << "over the updater's limit";

  // Published on the maker's server (here on loopback, with a test CA),
  // with a manifest made by the release's own tool.
  TestCA ca(tmp.path());
  ScriptedServer srv(tmp.path(), Json::object(), &ca);
  const fs::path manifestFile = tmp.path() / "dovrelinth-latest.json";
  Output({"python3", DV_SOURCE_DIR "/scripts/release_manifest.py", "--version", kVersion, "--url",
          srv.url("/downloads/dovrelinth"), "--file", released.string(), "--notes",
          "Bản phát hành thử", "--page-url", "https://example.org/dovrelinth/releases", "--out",
          manifestFile.string()});
  const Json manifest = Json::parse(FileBytes(manifestFile));
  EXPECT_EQ(manifest.value("sha256", ""), Sha256Hex(release));
  srv.SetRoutes({{"/downloads/dovrelinth-latest.json", {{"body", manifest.dump()}}},
                 {"/downloads/dovrelinth", {{"body_file", released.string()}}}});

  // A user runs the earlier version from a folder of their own.
  SandboxedProgram program(tmp.path() / "sandbox", DV_PREV_PROGRAM);
  const fs::path& exe = program.Exe();
  ProgramRunner old(program.UpdatingFrom(ca, srv.url("/downloads/dovrelinth-latest.json")));
  const std::string oldURL = old.WaitBaseURL();
  ASSERT_FALSE(oldURL.empty()) << old.Stderr();
  WebClient ui(oldURL);
  ASSERT_EQ(ui.Get("/api/snapshot").json.value().value("version", ""), DV_PREV_VERSION);

  const HttpReply checked = ui.Post("/api/update/check");
  ASSERT_EQ(checked.status, 200) << checked.body << checked.error;
  const Json update = checked.json.value()["update"];
  EXPECT_EQ(update.value("available", false), true) << update.dump();
  EXPECT_EQ(update.value("latest_version", ""), kVersion);
  EXPECT_EQ(update.value("notes", ""), "Bản phát hành thử");
  EXPECT_EQ(update.value("page_url", ""), "https://example.org/dovrelinth/releases");

  const HttpReply applied = ui.Post("/api/update/apply");
  ASSERT_EQ(applied.status, 200) << applied.body << applied.error;
  EXPECT_EQ(old.WaitExit(), 0) << old.Stderr();

  // Back up from the same path as the packaged program.
  const std::string newURL = old.WaitBaseURL(1);
  ASSERT_FALSE(newURL.empty()) << old.Stdout();
  WebClient next(newURL);
  const HttpReply snap = next.Get("/api/snapshot");
  ASSERT_EQ(snap.status, 200);
  EXPECT_EQ(snap.json.value().value("version", ""), kVersion);
  EXPECT_EQ(Sha256Hex(FileBytes(exe)), Sha256Hex(release));
  EXPECT_NE(old.StartupLog().find(fmt::format("] Start v{} | ", kVersion)), std::string::npos)
      << old.StartupLog();
  EXPECT_EQ(next.Post("/api/shutdown").status, 200);
  EXPECT_TRUE(WaitNoneRunning(exe, 30s));
}

TEST_F(PackageTest, WindowsZipAndUpdateManifestNameTheSameExecutable) {
  if (IsSkipped()) return;
  const fs::path exe = dist_ / (win_ + ".exe");
  const fs::path zip = dist_ / (win_ + ".zip");
  ASSERT_TRUE(fs::exists(exe));
  ASSERT_TRUE(fs::exists(zip));
  const std::string bytes = FileBytes(exe);
  ASSERT_TRUE(bytes.starts_with("MZ"));
  EXPECT_LT(bytes.size(), 100u << 20) << "over the updater's limit";
  EXPECT_TRUE(fs::exists(dist_ / (win_ + ".exe.debug")));

  // The zip holds exactly that executable, as dovrelinth.exe.
  const std::string listed = Output({"python3", "-c",
                                     "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                     "print(' '.join(z.namelist()))\nsys.stdout.flush()\n"
                                     "sys.stdout.buffer.write(z.read('dovrelinth.exe'))",
                                     zip.string()});
  ASSERT_TRUE(listed.starts_with("dovrelinth.exe\n")) << listed.substr(0, 100);
  EXPECT_EQ(Sha256Hex(listed.substr(15)), Sha256Hex(bytes));

  const Json m = Json::parse(FileBytes(dist_ / "dovrelinth-latest.json"));
  EXPECT_EQ(m.value("version", ""), kVersion);
  EXPECT_EQ(m.value("sha256", ""), Sha256Hex(bytes));
  const std::string url = m.value("url", "");
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/" + win_ + ".exe")) << url;
  // The five fields the updater reads, none left out.
  EXPECT_TRUE(m.contains("notes") && m["notes"].is_string()) << m.dump();
  EXPECT_TRUE(m.value("page_url", "").starts_with("https://")) << m.dump();

  // What Windows shows of the file: its resources, read back with the cross
  // toolchain's windres where it is installed.
  if (!e2e::HaveTool("x86_64-w64-mingw32-windres")) GTEST_SKIP() << "no mingw-w64 windres";
  const std::string rc =
      Output({"x86_64-w64-mingw32-windres", "-J", "coff", "-O", "rc", "-i", exe.string()});
  const std::string dotted = std::regex_replace(kVersion, std::regex("\\."), ", ");
  EXPECT_NE(rc.find("FILEVERSION " + dotted + ", 0"), std::string::npos) << dotted;
  for (const std::string& v : {std::string("VALUE \"ProductName\", \"Orvantix Dovrelinth\""),
                               std::string("VALUE \"CompanyName\", \"Orvantix\""),
                               "VALUE \"ProductVersion\", \"" + std::string(kVersion) + "\""})
    EXPECT_NE(rc.find(v), std::string::npos) << v << " not in the version resource";
  EXPECT_NE(rc.find("/* RT_GROUP_ICON */"), std::string::npos) << "no icon";
  // The manifest, as windres prints an RT_MANIFEST (24) resource's bytes.
  for (const char* m : {"asInvoker", "PerMonitorV2", "activeCodePage", "UTF-8",
                        "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"})
    EXPECT_NE(rc.find(m), std::string::npos) << m;
}

// The release's manifest tool on its own (no release needed): what it
// writes is what the updater reads, with all five fields every time.
TEST(ReleaseManifestTool, WritesAllFiveFieldsOrRefuses) {
  TempDir tmp;
  const fs::path exe = tmp.path() / "dovrelinth.exe";
  std::ofstream(exe) << "MZ not really a program";
  const fs::path out = tmp.path() / "dovrelinth-latest.json";
  const std::vector<std::string> base = {"python3",   DV_SOURCE_DIR "/scripts/release_manifest.py",
                                         "--version", "v2.0.1",
                                         "--url",     "https://example.org/d/dovrelinth.exe",
                                         "--file",    exe.string(),
                                         "--out",     out.string()};
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool ok;
    const char* notes;
    const char* pageURL;
  };
  const Case cases[] = {
      {"no notes",
       {"--page-url", "https://example.org/releases/"},
       true,
       "",
       "https://example.org/releases/"},
      {"notes on one line",
       {"--notes", "  Sửa lỗi\n  proxy ", "--page-url", " https://example.org/r "},
       true,
       "Sửa lỗi proxy",
       "https://example.org/r"},
      {"no page", {"--notes", "x"}, false, "", ""},
      {"empty page", {"--page-url", "  "}, false, "", ""},
      {"page not HTTPS", {"--page-url", "http://example.org/releases/"}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(out, ec);
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    std::string log;
    const int rc = e2e::Run(argv, &log);
    if (!c.ok) {
      EXPECT_NE(rc, 0) << log;
      EXPECT_FALSE(fs::exists(out)) << "a refused manifest was written";
      continue;
    }
    ASSERT_EQ(rc, 0) << log;
    const Json m = Json::parse(FileBytes(out));
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m.size(), 5u) << m.dump();
    EXPECT_EQ(m.value("version", ""), "v2.0.1");
    EXPECT_EQ(m.value("url", ""), "https://example.org/d/dovrelinth.exe");
    EXPECT_EQ(m.value("sha256", ""), Sha256Hex(FileBytes(exe)));
    ASSERT_TRUE(m.contains("notes")) << m.dump();
    EXPECT_EQ(m["notes"], c.notes);
    ASSERT_TRUE(m.contains("page_url")) << m.dump();
    EXPECT_EQ(m["page_url"], c.pageURL);
  }
}

// ---- Windows executable under Wine ----------------------------------------

// The snapshot once the silent update check after start has finished.
std::optional<Json> WaitUpdateChecked(WebClient& ui, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const HttpReply r = ui.Get("/api/snapshot");
    if (r.json && !(*r.json)["update"].value("checked_at", "").empty() &&
        !(*r.json)["update"].value("checking", false))
      return r.json;
    std::this_thread::sleep_for(500ms);
  }
  return std::nullopt;
}

std::string BaseURL(ProgramRunner& p) {
  return std::string(util::TrimSpace(p.WaitBaseURL(0, 180s)));
}

// An address of the local server by name: curl's Schannel back end, which
// the Windows build uses, matches only the certificate's DNS names.
std::string ByName(const ScriptedServer& srv, const std::string& path) {
  return fmt::format("https://localhost:{}{}", srv.port(), path);
}

class WineReleaseTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    if (IsSkipped()) return;
    if (!e2e::HaveTool("wine") && !e2e::HaveTool("wine64")) GTEST_SKIP() << "Wine is not installed";
    const std::string why = e2e::EnterPrivateNetns();
    if (!why.empty()) GTEST_SKIP() << why;
    exe_ = dist_ / (win_ + ".exe");
    ASSERT_TRUE(fs::exists(exe_));
    ASSERT_EQ(prefix_.Create(tmp_.path() / "prefix"), "");
  }

  TempDir tmp_;
  WinePrefix prefix_;
  fs::path exe_;
};

// The program hands SSL_CERT_FILE, read with the C runtime's narrow getenv,
// to curl, which opens it with the narrow (ANSI) file call. With a folder
// name outside the legacy code page both only work when the process code
// page is UTF-8: the update check then reaches the server over TLS with that
// CA (a 404: nothing published) instead of failing to load it.
TEST_F(WineReleaseTest, ExecutableTakesUTF8FromNarrowCallsThroughItsManifest) {
  if (IsSkipped()) return;
  const fs::path caDir = tmp_.path() / "Thư mục chứng chỉ";
  fs::create_directories(caDir);
  TestCA ca(caDir);
  ScriptedServer srv(tmp_.path(), Json::object(), &ca);

  auto env = prefix_.Env();
  env.emplace_back("SSL_CERT_FILE", "Z:" + ca.ca().string());
  env.emplace_back("DOVRELINTH_UPDATE_URL", ByName(srv, "/dovrelinth-latest.json"));
  ProgramRunner prog({.exe = WinePrefix::Binary(),
                      .root = tmp_.path() / "sandbox",
                      .args = {exe_.string(), "--web", "--no-window"},
                      .env = env});
  const std::string url = BaseURL(prog);
  ASSERT_FALSE(url.empty()) << prog.Stderr();
  WebClient ui(url);
  const auto snap = WaitUpdateChecked(ui, 120s);
  ASSERT_TRUE(snap.has_value()) << "no update check within 2 minutes";
  const Json& update = (*snap)["update"];
  EXPECT_EQ(update.value("error", ""), "") << update.dump();
  EXPECT_EQ(update.value("message", ""),
            fmt::format("Chưa phát hành bản mới trên máy chủ (hiện tại v{})", kVersion))
      << update.dump();
  EXPECT_EQ(ui.Post("/api/shutdown").status, 200);
  EXPECT_EQ(prog.WaitExit(60s), 0);
}

// An earlier Windows build, running under Wine, finds the published manifest
// (the release's own, with the address of the local server) and swaps
// itself for the published executable, which comes back up in its place.
TEST_F(WineReleaseTest, EarlierWindowsBuildUpdatesItselfToThePublishedExecutable) {
  if (IsSkipped()) return;
  const char* prev = std::getenv("DOVRELINTH_WINDOWS_PREV_EXE");
  if (prev == nullptr || *prev == '\0')
    GTEST_SKIP() << "DOVRELINTH_WINDOWS_PREV_EXE is not set (scripts/test-package.sh builds it)";

  TestCA ca(tmp_.path());
  ScriptedServer srv(tmp_.path(), Json::object(), &ca);
  Json manifest = Json::parse(FileBytes(dist_ / "dovrelinth-latest.json"));
  manifest["url"] = ByName(srv, "/downloads/" + win_ + ".exe");
  srv.SetRoutes({{"/downloads/dovrelinth-latest.json", {{"body", manifest.dump()}}},
                 {"/downloads/" + win_ + ".exe", {{"body_file", exe_.string()}}}});

  const fs::path app = tmp_.path() / "app" / "dovrelinth.exe";
  fs::create_directories(app.parent_path());
  fs::copy_file(prev, app);
  auto env = prefix_.Env();
  env.emplace_back("SSL_CERT_FILE", "Z:" + ca.ca().string());
  env.emplace_back("DOVRELINTH_UPDATE_URL", ByName(srv, "/downloads/dovrelinth-latest.json"));
  ProgramRunner old({.exe = WinePrefix::Binary(),
                     .root = tmp_.path() / "sandbox",
                     .args = {app.string(), "--web", "--no-window"},
                     .env = env});
  const std::string url = BaseURL(old);
  ASSERT_FALSE(url.empty()) << old.Stderr();
  WebClient ui(url);
  const auto snap = WaitUpdateChecked(ui, 120s);
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ((*snap)["version"], DV_PREV_VERSION);
  ASSERT_EQ((*snap)["update"].value("available", false), true) << (*snap)["update"].dump();

  const HttpReply applied = ui.Post("/api/update/apply");
  ASSERT_EQ(applied.status, 200) << applied.body << applied.error;
  EXPECT_EQ(old.WaitExit(120s), 0) << old.Stderr();
  EXPECT_EQ(Sha256Hex(FileBytes(app)), Sha256Hex(FileBytes(exe_)));

  // The restarted program is Wine's child, not ours: its address is in the
  // start-up log it empties and refills.
  std::string log, next;
  const auto until = std::chrono::steady_clock::now() + 180s;
  const std::regex listening(R"(Web UI listening at (http://127\.0\.0\.1:\d+/))");
  while (next.empty() && std::chrono::steady_clock::now() < until) {
    log = FileBytes(prefix_.DataDir() / "startup.log");
    std::smatch m;
    if (log.find(fmt::format("] Start v{} | ", kVersion)) != std::string::npos &&
        std::regex_search(log, m, listening))
      next = m[1];
    else
      std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(next.empty()) << log;
  EXPECT_NE(log.find(" --web]"), std::string::npos) << log;
  WebClient nextUI(next);
  const HttpReply s = nextUI.Get("/api/snapshot");
  ASSERT_EQ(s.status, 200) << s.error;
  EXPECT_EQ(s.json.value().value("version", ""), kVersion);
  EXPECT_EQ(nextUI.Post("/api/shutdown").status, 200);
  // The parked old executable is removed by the new process's start.
  for (int i = 0; i < 300 && fs::exists(app.string() + ".old"); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(app.string() + ".old"));
}

}  // namespace
}  // namespace dovrelinth::testsupport
