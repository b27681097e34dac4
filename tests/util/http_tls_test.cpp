#include <curl/curl.h>
#include <gtest/gtest.h>

#include "curl_option_recorder.h"
#include "test_env.h"
#include "util/http.h"

namespace dovrelinth {
namespace {

using namespace std::chrono_literals;

// Servers whose outbound traffic is restricted cannot reach revocation
// lists: the TLS back end must not fail every call for that (Windows'
// Schannel does by default), and verification stays on otherwise.
TEST(HttpClient, AsksForBestEffortRevocationAndKeepsVerifying) {
  testsupport::CurlOptionRecorder rec;
  util::HttpRequest req;
  req.url = "https://127.0.0.1:1/";  // nothing listens; the options are set before
  req.connectTimeout = 2s;
  EXPECT_FALSE(util::HttpDo(req));
  ASSERT_GT(rec.Calls(), 0) << "the recorder is not linked in";
  const auto ssl = rec.Long(CURLOPT_SSL_OPTIONS);
  ASSERT_TRUE(ssl) << "CURLOPT_SSL_OPTIONS never set";
  EXPECT_TRUE(*ssl & CURLSSLOPT_REVOKE_BEST_EFFORT);
  EXPECT_FALSE(*ssl & CURLSSLOPT_NO_REVOKE);  // best effort, not off
  EXPECT_EQ(rec.Long(CURLOPT_SSL_VERIFYPEER), 1L);
  EXPECT_EQ(rec.Long(CURLOPT_SSL_VERIFYHOST), 2L);
}

// As Go programs do on Unix: where SSL_CERT_FILE or SSL_CERT_DIR is set,
// the two name every trusted root and the built-in ones drop out.
TEST(HttpClient, CertificateVariablesReplaceTheSystemRoots) {
  struct Case {
    std::string name;
    std::optional<std::string> file, dir;
    // Whether CAINFO / CAPATH end up pointing somewhere (nullopt: untouched).
    std::optional<bool> caInfo, caPath;
  } cases[] = {
      {"file only", "/tmp/ca.pem", std::nullopt, true, false},
      {"dir only", std::nullopt, "/tmp/certs", false, true},
      {"both", "/tmp/ca.pem", "/tmp/certs", true, true},
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv file("SSL_CERT_FILE", c.file), dir("SSL_CERT_DIR", c.dir);
    testsupport::CurlOptionRecorder rec;
    util::HttpRequest req;
    req.url = "https://127.0.0.1:1/";
    req.connectTimeout = 2s;
    util::HttpResponse resp;
    EXPECT_TRUE(util::HttpDo(req, resp));
    ASSERT_GT(rec.Calls(), 0) << "the recorder is not linked in";
    for (auto [opt, want] : {std::pair{CURLOPT_CAINFO, c.caInfo}, {CURLOPT_CAPATH, c.caPath}}) {
      const auto got = rec.Pointer(opt);
      ASSERT_EQ(got.has_value(), want.has_value()) << "option " << opt;
      if (want) {
        EXPECT_EQ(*got != nullptr, *want) << "option " << opt;
      }
    }
  }
}

}  // namespace
}  // namespace dovrelinth
