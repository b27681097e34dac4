#pragma once
// What a system-proxy backend reports after restoring each kind of backup,
// for every backend kept in a file (the tests' own file and the desktop's
// key file): one table, so that they all keep WinINet's meaning.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/sysproxy.h"

namespace dovrelinth::testing {

// The backend's view, failing the test when it cannot be read.
inline platform::WinINetBackup QueryOrFail(platform::SystemProxyBackend& b) {
  auto r = b.Query();
  EXPECT_TRUE(r.ok()) << r.error();
  return r.value_or({});
}

// For each case: our PAC at pac is set, the case's backup restored, and the
// backend must then report the case's result; also (when given) checks the
// same from a new reader.
inline void ExpectEveryRestore(
    platform::SystemProxyBackend& b, const std::string& pac,
    const std::function<void(const platform::WinINetBackup&)>& also = {}) {
  using platform::WinINetBackup;
  struct Case {
    const char* what;
    std::optional<WinINetBackup> backup;
    WinINetBackup want;
  } cases[] = {
      {"no backup means direct and no URL", std::nullopt, {1, ""}},
      {"flags 0 means direct but keeps the URL",
       WinINetBackup{0, "http://corp/wpad.dat"},
       {1, "http://corp/wpad.dat"}},
      {"auto-detect comes back and the URL is cleared", WinINetBackup{9, ""}, {9, ""}},
      {"a manual proxy comes back as stored", WinINetBackup{3, ""}, {3, ""}},
      {"an earlier auto-config URL comes back",
       WinINetBackup{5, "http://other/x.pac"},
       {5, "http://other/x.pac"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(b.SetAutoConfigURL(pac));
    ASSERT_FALSE(b.Restore(c.backup));
    EXPECT_EQ(QueryOrFail(b), c.want);
    if (also) also(c.want);
  }
}

}  // namespace dovrelinth::testing
