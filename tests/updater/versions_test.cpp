// Versions, download addresses and the manifest's address: rules only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_env.h"
#include "updater/updater.h"

using namespace dovrelinth;

// The expected results mean: a leading v or V and surrounding spaces are ignored, missing parts
// count as zero, parts compare as numbers (10 > 9), anything after '-' or '+' is ignored, a part
// that is not a plain number (x, -2, or one too large) counts as zero, and "" equals "0".
TEST(Versions, CompareAsTheReleaseRulesSay) {
  struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.3.0", "1.3.0", 0},
      {"v1.3.0", "1.3.0", 0},
      {"1.3", "1.3.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"1.3.1-rc1", "1.3.0", 1},
      {"1.3.0+build7", "1.3.0", 0},
      {"1.4.0-beta", "1.4.0", 0},
      {"1.3.x", "1.3.0", 0},
      {"", "0", 0},
      {" V2 ", "1.9", 1},
      {"1.2", "1.2.1", -1},
      {"1.-2", "1.0", 0},
      {"99999999999999999999999", "1", -1},
  };
  // Each failure prints the pair it compared.
  for (const auto& c : cases)
    EXPECT_EQ(updater::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Versions, DownloadAddressEdges) {
  // The whole error text is compared: a prefix followed by the input in quotes, escaped the way
  // Quote does it.
  const std::string bad = "URL cập nhật không hợp lệ: ",
                    notHTTPS = "chỉ chấp nhận URL cập nhật HTTPS: ";
  struct Case {
    std::string in;
    // When set, plain http is accepted for a loopback host.
    bool loopbackHTTP;
    std::string want;  // the whole error text; "" when accepted
  } cases[] = {
      {"https://x.example:443/a", false, ""},
      // No host: an empty authority, or none at all.
      {"https:/x", false, bad + "\"https:/x\""},
      {"https:///path", false, bad + "\"https:///path\""},
      {"https:x.example/a", false, bad + "\"https:x.example/a\""},
      {"https://x.example:99999/a", false, bad + "\"https://x.example:99999/a\""},
      {"https://x.example:+443/a", false, bad + "\"https://x.example:+443/a\""},
      {"https://evil.example\\@x.example/a", false,
       bad + "\"https://evil.example\\\\@x.example/a\""},
      {"http://localhost\\@x.example/", true, bad + "\"http://localhost\\\\@x.example/\""},
      {"http://localhost@x.example/", true, notHTTPS + "\"http://localhost@x.example/\""},
      {"http://[::1]:9/x", true, ""},
      {"http://[::1]:9/x", false, notHTTPS + "\"http://[::1]:9/x\""},
  };
  for (const auto& c : cases) {
    const util::Error err = updater::ValidateDownloadURL(c.in, c.loopbackHTTP);
    // An accepted address yields an empty Error, which is compared as "".
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.in;
  }
}

TEST(Versions, UrlAndHashRules) {
  // Spaces around the address and an upper-case scheme are both accepted.
  EXPECT_FALSE(updater::ValidateDownloadURL(" https://x.example/a ", false));
  EXPECT_FALSE(updater::ValidateDownloadURL("HTTPS://x.example/a", false));
  EXPECT_EQ(updater::ValidateDownloadURL("http://x.example/a", false).Message(),
            "chỉ chấp nhận URL cập nhật HTTPS: \"http://x.example/a\"");
  EXPECT_EQ(updater::ValidateDownloadURL("ftp://x.example/a", false).Message(),
            "chỉ chấp nhận URL cập nhật HTTPS: \"ftp://x.example/a\"");
  EXPECT_EQ(updater::ValidateDownloadURL("not a url", false).Message(),
            "URL cập nhật không hợp lệ: \"not a url\"");
  // Loopback over plain http is refused unless the flag is set.
  EXPECT_TRUE(updater::ValidateDownloadURL("http://127.0.0.1:8/x", false));
  // With the flag, the IPv4 loopback address, an upper-case LOCALHOST and bracketed ::1 all pass.
  for (const char* ok : {"http://127.0.0.1:8/x", "http://LOCALHOST/x", "http://[::1]:9/x"})
    EXPECT_FALSE(updater::ValidateDownloadURL(ok, true)) << ok;
  // A private address that is not loopback still needs HTTPS.
  EXPECT_TRUE(updater::ValidateDownloadURL("http://10.0.0.1/x", true));

  // A length check comes first: 63 characters get the length message, not the hex one.
  EXPECT_EQ(updater::normalizeSHA256(std::string(63, 'a')).error().Message(),
            "chuỗi sha256 trong manifest phải đủ 64 ký tự hex");
  // At 64 characters with one non-hex digit, the message changes to the invalid-hex prefix and
  // keeps a cause.
  auto bad = updater::normalizeSHA256(std::string(63, 'a') + "g");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              ::testing::StartsWith("chuỗi sha256 trong manifest không hợp lệ: "));
  ASSERT_NE(bad.error().Cause(), nullptr);
  // Surrounding spaces are trimmed and hex digits lower-cased, so 64 'A' plus spaces comes back as
  // 64 'a'.
  auto upper = updater::normalizeSHA256("  " + std::string(64, 'A') + " ");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, std::string(64, 'a'));
}

TEST(Versions, ManifestAddressFromEnvironment) {
  {
    // A value of only spaces counts as unset, so the built-in manifest address is used.
    testsupport::ScopedEnv blank("DOVRELINTH_UPDATE_URL", "   ");
    EXPECT_THAT(updater::EffectiveManifestURL(),
                ::testing::EndsWith("/downloads/dovrelinth-latest.json"));
  }
  // A value that is set is used with its surrounding spaces trimmed.
  testsupport::ScopedEnv set("DOVRELINTH_UPDATE_URL", " https://u.example/m.json ");
  EXPECT_EQ(updater::EffectiveManifestURL(), "https://u.example/m.json");
}
