#include <curl/curl.h>
#include <gtest/gtest.h>

#include "curl_option_recorder.h"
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

}  // namespace
}  // namespace dovrelinth
