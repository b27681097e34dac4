// The HTTP client of the Windows build under Wine, in a process with the
// legacy code page (no UTF-8 application manifest: Windows before 10 1903
// ignores that setting). SSL_CERT_FILE names a CA in a folder whose name
// lies outside that code page; the client must still read it, so it has to
// take the variable and open the file through the UTF-16 calls. Skipped
// unless DOVRELINTH_WINDOWS_HTTPS_PROBE names tests/windows' dv_https_probe
// (scripts/test-windows.sh builds it and sets it).
#include <gtest/gtest.h>

#include "harness.h"
#include "test_env.h"
#include "test_server.h"
#include "wine_prefix.h"

namespace dovrelinth::testsupport {
namespace {

namespace fs = std::filesystem;
using util::Json;

TEST(WineCAFile, ClientTrustsACAFileUnderAnyFolderName) {
  const char* probe = std::getenv("DOVRELINTH_WINDOWS_HTTPS_PROBE");
  if (probe == nullptr || *probe == '\0')
    GTEST_SKIP() << "DOVRELINTH_WINDOWS_HTTPS_PROBE is not set (scripts/test-windows.sh sets it)";
  if (!e2e::HaveTool("wine") && !e2e::HaveTool("wine64")) GTEST_SKIP() << "Wine is not installed";
  const std::string why = e2e::EnterPrivateNetns();
  if (!why.empty()) GTEST_SKIP() << why;

  TempDir tmp;
  WinePrefix prefix;
  ASSERT_EQ(prefix.Create(tmp.path() / "prefix"), "");
  // The ASCII folder tells a probe that fails for other reasons from one
  // that fails on the folder's name.
  for (const char* folder : {"ca-ascii", "Thư mục chứng chỉ", "証明書"}) {
    SCOPED_TRACE(folder);
    const fs::path dir =
        tmp.path() / fs::path(std::u8string(reinterpret_cast<const char8_t*>(folder)));
    fs::create_directories(dir);
    TestCA ca(dir);
    ScriptedServer srv(dir, Json{{"/hello", {{"body", "hi"}}}}, &ca);
    // By name: curl's Schannel back end matches only DNS names.
    const std::string url = "https://localhost:" + std::to_string(srv.port()) + "/hello";
    std::string out;
    const int rc = e2e::Run(prefix.Cmd({"env", "SSL_CERT_FILE=Z:" + ca.ca().string(),
                                        WinePrefix::Binary(), probe, url}),
                            &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("status 200"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace dovrelinth::testsupport
