// The file-backed system proxy that tests of callers use in place of the
// desktop's settings.
#include <gtest/gtest.h>

#include "platform/linux/desktop_proxy.h"

#include "restore_cases.h"
#include "test_env.h"
#include "util/fs.h"

namespace dovrelinth::platform {
namespace {

using linux_impl::NewFileSystemProxyBackend;

constexpr const char* kFileName = "system-proxy.json";

class SysProxyStore : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // The data folder does not exist yet: the store creates it on first write.
  std::filesystem::path data = dir.path() / "Orvantix" / "1111-orvantix";
  // Each fixture gets a backend on its own file; nothing exists on disk until a setter writes.
  std::unique_ptr<SystemProxyBackend> b = NewFileSystemProxyBackend(data / kFileName);

  WinINetBackup query() { return testing::QueryOrFail(*b); }
};

// With no file yet, Query reports flags 1 and no URL.
TEST_F(SysProxyStore, FreshStoreIsDirectWithoutURL) { EXPECT_EQ(query(), (WinINetBackup{1, ""})); }

TEST_F(SysProxyStore, SetThenRestoreRoundTrips) {
  const std::string pac = "http://127.0.0.1:40000/orvantix-proxy.pac?mode=all&v=1";
  ASSERT_FALSE(b->SetAutoConfigURL(pac));
  // Setting a URL reports flags 5 with that URL.
  EXPECT_EQ(query(), (WinINetBackup{5, pac}));

  testing::ExpectEveryRestore(*b, pac);
}

TEST_F(SysProxyStore, EmptyURLClearsAndSettingsSurviveANewBackend) {
  ASSERT_FALSE(b->SetAutoConfigURL("http://127.0.0.1:41000/orvantix-proxy.pac"));
  // A second backend on the same path reads what the first wrote.
  auto again = NewFileSystemProxyBackend(data / kFileName);
  auto r = again->Query();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (WinINetBackup{5, "http://127.0.0.1:41000/orvantix-proxy.pac"}));

  ASSERT_FALSE(b->SetAutoConfigURL(""));
  // An empty URL clears it, but flags stay 5.
  EXPECT_EQ(query(), (WinINetBackup{5, ""}));
  // Written through a temporary file that the rename consumed.
  EXPECT_FALSE(std::filesystem::exists(data / (std::string(kFileName) + ".tmp")));
}

TEST_F(SysProxyStore, NulIsRefusedAndChangesNothing) {
  ASSERT_FALSE(b->SetAutoConfigURL("http://a/x.pac"));
  // The length-10 string keeps its embedded NUL; both this call and the Restore below return an
  // error, and the earlier setting remains.
  EXPECT_TRUE(b->SetAutoConfigURL(std::string("http://a\0b", 10)));
  EXPECT_TRUE(b->Restore(WinINetBackup{1, std::string("x\0", 2)}));
  EXPECT_EQ(query(), (WinINetBackup{5, "http://a/x.pac"}));
}

TEST_F(SysProxyStore, DamagedFileIsAnErrorAndAWriteRepairsIt) {
  ASSERT_FALSE(util::MakeDirs(data));
  // flags is a string here, so reading fails with the read-error prefix.
  ASSERT_FALSE(util::WriteFileAtomic(data / kFileName, "{\"flags\": \"five\"}"));
  auto r = b->Query();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("read system proxy settings failed: ")) << r.error();
  // Restore rewrites the file despite the damage, giving flags 1 and no URL.
  ASSERT_FALSE(b->Restore(std::nullopt));
  EXPECT_EQ(query(), (WinINetBackup{1, ""}));
}

TEST_F(SysProxyStore, UnwritableFolderFails) {
  // blocker is a plain file, so the data folder beneath it cannot be created and the write fails.
  ASSERT_FALSE(util::WriteFileAtomic(dir.path() / "blocker", "x"));
  auto blocked = NewFileSystemProxyBackend(dir.path() / "blocker" / "data" / kFileName);
  util::Error err = blocked->SetAutoConfigURL("http://a/x.pac");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("write system proxy settings failed: ")) << err;
}

}  // namespace
}  // namespace dovrelinth::platform
