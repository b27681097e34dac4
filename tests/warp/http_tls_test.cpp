#include <curl/curl.h>
#include <gtest/gtest.h>

#include "curl_option_recorder.h"
#include "warp/http.h"

namespace dovrelinth::warp {
namespace {

using namespace std::chrono_literals;

// Registration, the tunnel probe and diagnostics on servers whose outbound
// traffic is restricted: revocation is checked where it can be (Windows'
// Schannel otherwise fails every call), and verification stays on.
TEST(WarpHttp, AsksForBestEffortRevocationAndKeepsVerifying) {
  testsupport::CurlOptionRecorder rec;
  http::Request req;
  req.url = "https://127.0.0.1:1/";  // nothing listens; the options are set before
  req.connectTimeout = 2s;
  http::Response resp;
  EXPECT_TRUE(http::Do(util::Context::Background(), req, resp));
  ASSERT_GT(rec.Calls(), 0) << "the recorder is not linked in";
  const auto ssl = rec.Long(CURLOPT_SSL_OPTIONS);
  ASSERT_TRUE(ssl) << "CURLOPT_SSL_OPTIONS never set";
  EXPECT_TRUE(*ssl & CURLSSLOPT_REVOKE_BEST_EFFORT);
  EXPECT_FALSE(*ssl & CURLSSLOPT_NO_REVOKE);  // best effort, not off
  EXPECT_EQ(rec.Long(CURLOPT_SSL_VERIFYPEER), 1L);
  EXPECT_EQ(rec.Long(CURLOPT_SSL_VERIFYHOST), 2L);
}

}  // namespace
}  // namespace dovrelinth::warp
