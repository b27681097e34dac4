// The stored WARP account: its file, its times and its keys.
#include <sodium.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "account_util.h"
#include "util/format.h"
#include "util/fs.h"
#include "warp/cf_api.h"

namespace dovrelinth::warp {
namespace {

namespace fs = std::filesystem;
using testfix::kKeyA;
using testfix::kKeyB;
using testfix::TempDir;
using testfix::WriteText;
using util::Json;

// A valid stored account, with its keys in file order, zero reserved bytes and an empty client_id;
// each case patches single fields of it.
Json AccountJSON() {
  return Json{{"account_id", "acc"},
              {"private_key", kKeyA},
              {"public_key", kKeyB},
              {"peer_public_key", kKeyB},
              {"client_id", ""},
              {"reserved", {0, 0, 0}},
              {"endpoint_host", "h:2408"},
              {"endpoint_v4", ""},
              {"address_v4", "172.16.0.2"},
              {"address_v6", ""},
              {"created_at", "2024-01-02T03:04:05Z"}};
}

// Loading accepts a leading UTF-8 byte order mark and keys of any case, and it ignores unknown
// keys. It fills reserved from client_id, padded or not; a stored non-zero reserved wins, and a
// client_id with too few bytes leaves zeros. A key that does not decode to 32 bytes, or a blank
// address, makes the whole account invalid with one fixed message.
TEST(WarpAccountFile, LoadsTheVariantsOfAStoredAccount) {
  struct Case {
    const char* name;
    std::string prefix;
    Json patch;
    bool valid;
    ReservedBytes reserved;
  };
  const Case cases[] = {
      {"plain", "", Json::object(), true, {0, 0, 0}},
      {"byte order mark", "\xEF\xBB\xBF", Json::object(), true, {0, 0, 0}},
      {"reserved from padded client id", "", {{"client_id", "DCI4QA=="}}, true, {12, 34, 56}},
      {"reserved from unpadded client id", "", {{"client_id", "DCI4QA"}}, true, {12, 34, 56}},
      {"client id too short keeps zeros", "", {{"client_id", "DCI="}}, true, {0, 0, 0}},
      {"stored reserved wins over client id",
       "",
       {{"client_id", "DCI4QA=="}, {"reserved", {1, 2, 3}}},
       true,
       {1, 2, 3}},
      {"keys matched without regard to case", "", {{"ADDRESS_V4", "10.0.0.9"}}, true, {0, 0, 0}},
      {"unknown keys ignored", "", {{"extra", {1, 2}}}, true, {0, 0, 0}},
      {"private key of 31 bytes",
       "",
       {{"private_key", "yAvl4YR+fOWJjt32jxq1xlTVw+vm1aCCXqNSwV8jEh=="}},
       false,
       {}},
      {"peer key not base64", "", {{"peer_public_key", "not a key"}}, false, {}},
      {"blank address", "", {{"address_v4", "  "}}, false, {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = AccountJSON();
    for (auto& [k, v] : c.patch.items()) {
      // Removing the lowercase key leaves only the upper-case spelling, so address_v4 can come
      // only from the case-insensitive lookup.
      if (k == "ADDRESS_V4") j.erase("address_v4");
      j[k] = v;
    }
    // The prefix goes before the opening brace, so the byte order mark case puts those bytes at
    // the very start of the file.
    WriteText(dir / "a.json", c.prefix + util::DumpJSON(j, 2));
    auto a = LoadWarpAccount(dir / "a.json");
    if (!c.valid) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().Message(), "dữ liệu tài khoản WARP không hợp lệ");
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->Reserved, c.reserved);
    EXPECT_EQ(a->PrivateKey, kKeyA);
  }
}

// Read and parse errors are passed through as they are: a missing file keeps its not_found kind.
TEST(WarpAccountFile, ReadAndDecodeErrorsComeBackUnchanged) {
  TempDir dir;
  auto missing = LoadWarpAccount(dir / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is("not_found"));

  WriteText(dir / "bad.json", "{not json");
  EXPECT_FALSE(LoadWarpAccount(dir / "bad.json").ok());

  // A folder where the file should be: an unusable account, not a crash.
  ASSERT_FALSE(util::MakeDirs(dir / "folder.json"));
  // Starting as an error lets the next check tell whether the load assigned anything.
  util::Result<WarpAccount> folder = util::Error::New("not run");
  EXPECT_NO_THROW(folder = LoadWarpAccount(dir / "folder.json"));
  EXPECT_FALSE(folder.ok());

  Json j = AccountJSON();
  // 300 does not fit in a byte, so the account is refused rather than truncated.
  j["reserved"] = {1, 2, 300};
  WriteText(dir / "range.json", util::DumpJSON(j));
  EXPECT_FALSE(LoadWarpAccount(dir / "range.json").ok());
}

TEST(WarpAccountFile, SaveWritesTheFileFormatAndLoadsBack) {
  TempDir dir;
  WarpAccount a;
  a.AccountID = "id-1";
  a.PrivateKey = kKeyA;
  a.PublicKey = kKeyB;
  a.PeerPublicKey = kKeyB;
  a.ClientID = "DCI4";
  a.Reserved = {12, 34, 56};
  a.EndpointHost = "engage.cloudflareclient.com:2408";
  a.AddressV4 = "172.16.0.2";
  a.CreatedAt = TimeUTC{std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} +
                        std::chrono::hours{7} + std::chrono::nanoseconds{120000000}};
  const fs::path p = dir / "sub" / "deeper" / "warp-account.json";
  // SaveWarpAccount returns an error value, so false means the save succeeded.
  ASSERT_FALSE(SaveWarpAccount(p, a));

  auto text = util::ReadFile(p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"account_id\": \"id-1\",\n"
            "  \"private_key\": \"" +
                kKeyA +
                "\",\n"
                "  \"public_key\": \"" +
                kKeyB +
                "\",\n"
                "  \"peer_public_key\": \"" +
                kKeyB +
                "\",\n"
                "  \"client_id\": \"DCI4\",\n"
                "  \"reserved\": [\n    12,\n    34,\n    56\n  ],\n"
                "  \"endpoint_host\": \"engage.cloudflareclient.com:2408\",\n"
                "  \"endpoint_v4\": \"\",\n"
                "  \"address_v4\": \"172.16.0.2\",\n"
                "  \"address_v6\": \"\",\n"
                "  \"created_at\": \"2024-05-06T07:00:00.12Z\"\n"
                "}");
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));

  // With a token set, the account loaded back must still compare equal to the one that was saved.
  a.AccessToken = "secret-token";
  ASSERT_FALSE(SaveWarpAccount(p, a));
  auto back = LoadWarpAccount(p);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, a);
}

// Permission bits: on Windows the folder's access list protects the file.
TEST(WarpAccountFile, SavedFileIsTheOwnersAlone) {
  TempDir dir;
  WarpAccount a;
  a.PrivateKey = kKeyA;
  a.PeerPublicKey = kKeyB;
  a.AddressV4 = "172.16.0.2";
  ASSERT_FALSE(SaveWarpAccount(dir / "warp-account.json", a));
  // Among all permission bits, only owner read and owner write may remain, that is mode 0600.
  EXPECT_EQ(fs::status(dir / "warp-account.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Formatting drops a zero fraction and otherwise prints up to nine digits. Parsing applies the
// offset: 01:59:58.5 at +02:00 is 23:59:58.5 UTC on the day before. It refuses a space separator
// and impossible dates such as 30 February.
TEST(WarpAccountTime, RFC3339FormsRoundTrip) {
  using namespace std::chrono;
  const TimeUTC t = sys_days{year{2023} / 12 / 31} + hours{23} + minutes{59} + seconds{58};
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-12-31T23:59:58Z");
  EXPECT_EQ(FormatRFC3339Nano(t + nanoseconds{1}), "2023-12-31T23:59:58.000000001Z");
  auto parsed = ParseRFC3339("2024-01-01T01:59:58.5+02:00");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, t + milliseconds{500});
  EXPECT_FALSE(ParseRFC3339("2024-01-01 01:59:58Z").ok());
  EXPECT_FALSE(ParseRFC3339("2024-02-30T01:59:58Z").ok());
}

// Surrounding spaces are trimmed and padding is optional. An empty or blank id gives zeros, while
// too few bytes ("DCI=") or non-base64 text is an error.
TEST(WarpKeys, ClientIDReservedBytes) {
  struct Case {
    const char* id;
    bool ok;
    ReservedBytes want;
  };
  const Case cases[] = {
      {"", true, {0, 0, 0}},
      {"   ", true, {0, 0, 0}},
      {"DCI4", true, {12, 34, 56}},
      {" DCI4QA== ", true, {12, 34, 56}},
      {"DCI4QA", true, {12, 34, 56}},
      {"DCI=", false, {}},
      {"!!!!", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = DecodeClientIDReserved(c.id);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(WarpKeys, HexKeysAndKeypairs) {
  // Leading spaces and a trailing newline are trimmed before decoding. The output is lowercase
  // hex, two digits per byte, 64 characters in all.
  auto hex = base64ToHexKey("  AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n");
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*hex, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Empty input, a short key, a 31-byte key and non-base64 text all fail with the same 32-byte
  // message.
  for (const char* bad : {"", "AAEC", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "%%%"}) {
    auto r = base64ToHexKey(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "khóa WireGuard không hợp lệ (phải đủ 32 byte)");
  }

  auto kp = GenerateWGKeypair();
  ASSERT_TRUE(kp.ok());
  // 44 characters is the padded standard base64 length of 32 bytes.
  ASSERT_EQ(kp->PrivateKey.size(), 44u);
  ASSERT_EQ(kp->PublicKey.size(), 44u);
  unsigned char priv[32], pub[32], want[32];
  size_t n = 0;
  ASSERT_EQ(sodium_base642bin(priv, 32, kp->PrivateKey.data(), 44, nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(sodium_base642bin(pub, 32, kp->PublicKey.data(), 44, nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // The private key must be clamped as X25519 expects: the low three bits of the first byte
  // cleared, the top bit of the last byte cleared and the bit below it set.
  EXPECT_EQ(priv[0] & 7, 0);
  EXPECT_EQ(priv[31] & 0xC0, 0x40);
  // The public key must be the base-point multiple of the private key.
  ASSERT_EQ(crypto_scalarmult_base(want, priv), 0);
  EXPECT_EQ(0, memcmp(pub, want, 32));
  // A second call must give a different private key, so keys are generated fresh each time.
  EXPECT_NE(GenerateWGKeypair()->PrivateKey, kp->PrivateKey);
}

}  // namespace
}  // namespace dovrelinth::warp
