// WinINet's per-connection calls are checked through the seam: the records
// handed to the system and the order of the calls. Wine stores no
// auto-configuration URL and fails the refresh notification, so its answers
// prove nothing about ours; the last test only checks that the real calls
// are wired up and return.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/wininet_windows.h"

namespace dovrelinth::platform {
namespace {

// One entry of an option list as the fake saw it: the flags for the flags option, otherwise the
// string, with nullString telling a null pointer apart from "".
struct RecordedOption {
  DWORD id = 0;
  DWORD flags = 0;
  bool nullString = false;
  std::wstring text;
};

// One call to a fake, holding what the tests check afterwards; the list fields are filled only for
// the per-connection option with a non-null buffer.
struct Call {
  std::string fn;  // "query" or "set"
  bool nullHandle = false;
  DWORD option = 0;
  bool nullBuffer = false;
  DWORD length = 0;  // the length given, or the in/out size before the call
  // The list record, when one was passed.
  DWORD listSize = 0;
  bool nullConnection = false;
  DWORD optionError = 0;
  std::vector<RecordedOption> options;
};

// State shared by the fakes, reset by the fixture's SetUp; calls grows by one entry for each query
// or set.
struct Fake {
  std::vector<Call> calls;
  bool failSet = false;
  bool failQuery = false;
  DWORD queryFlags = 0;
  const wchar_t* queryURL = nullptr;  // handed out in memory from LocalAlloc
} g_fake;

// Copies the whole list at call time, so the checks never read the caller's buffer later.
Call record(const char* fn, HINTERNET h, DWORD option, LPVOID buf, DWORD length) {
  Call c;
  c.fn = fn;
  c.nullHandle = h == nullptr;
  c.option = option;
  c.nullBuffer = buf == nullptr;
  c.length = length;
  if (option == kInternetOptionPerConnectionOption && buf != nullptr) {
    auto* list = static_cast<internetPerConnOptionList*>(buf);
    c.listSize = list->dwSize;
    c.nullConnection = list->pszConnection == nullptr;
    c.optionError = list->dwOptionError;
    for (DWORD i = 0; i < list->dwOptionCount; ++i) {
      const auto& o = list->pOptions[i];
      RecordedOption r;
      r.id = o.dwOption;
      // The flags option carries a DWORD; every other option is read as a wide-string pointer.
      if (o.dwOption == kInternetPerConnFlags) {
        r.flags = o.Value.dwValue;
      } else {
        r.nullString = o.Value.pszValue == nullptr;
        if (!r.nullString) r.text = o.Value.pszValue;
      }
      c.options.push_back(r);
    }
  }
  return c;
}

BOOL WINAPI fakeQuery(HINTERNET h, DWORD option, LPVOID buf, LPDWORD size) {
  // A null size pointer is recorded as length 0.
  g_fake.calls.push_back(record("query", h, option, buf, size ? *size : 0));
  if (g_fake.failQuery) {
    ::SetLastError(ERROR_INTERNET_INVALID_OPTION);
    return FALSE;
  }
  // On success the first option gets queryFlags and the second gets the URL, so the list must hold
  // at least two options; expectOptionList checks that.
  auto* list = static_cast<internetPerConnOptionList*>(buf);
  list->pOptions[0].Value.dwValue = g_fake.queryFlags;
  if (g_fake.queryURL != nullptr) {
    const std::size_t bytes = (std::wcslen(g_fake.queryURL) + 1) * sizeof(wchar_t);
    // Each query hands back its own copy, so whatever the backend does with the pointer never
    // touches the test's literal.
    auto* copy = static_cast<wchar_t*>(::LocalAlloc(LMEM_FIXED, bytes));
    std::memcpy(copy, g_fake.queryURL, bytes);
    list->pOptions[1].Value.pszValue = copy;
  }
  return TRUE;
}

BOOL WINAPI fakeSet(HINTERNET h, DWORD option, LPVOID buf, DWORD length) {
  g_fake.calls.push_back(record("set", h, option, buf, length));
  // Only the per-connection options call fails; the notification calls still succeed when they are
  // reached.
  if (g_fake.failSet && option == kInternetOptionPerConnectionOption) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

// The per-connection options call, as both query and set make it: the
// default connection's list of two options, the flags then the URL.
void expectOptionList(const Call& c, const char* fn) {
  EXPECT_EQ(c.fn, fn);
  EXPECT_TRUE(c.nullHandle);
  // record fills listSize only for kInternetOptionPerConnectionOption, so this value and the
  // listSize check must agree.
  EXPECT_EQ(c.option, 75u);
  // The length passed equals the list's own dwSize, so exactly one list record is handed over.
  EXPECT_EQ(c.length, 32u);
  EXPECT_EQ(c.listSize, 32u);
  // A null connection name selects the default connection.
  EXPECT_TRUE(c.nullConnection);
  EXPECT_EQ(c.optionError, 0u);
  ASSERT_EQ(c.options.size(), 2u);
  EXPECT_EQ(c.options[0].id, 1u);
  EXPECT_EQ(c.options[1].id, 4u);
}

class WinINet : public ::testing::Test {
 protected:
  // Clears calls and failure switches left over from an earlier test.
  void SetUp() override { g_fake = Fake{}; }
  // The backend calls through these two pointers, so the fakes receive every query and set.
  WinINetCalls calls{&fakeQuery, &fakeSet};
  WindowsSystemProxyBackend backend{calls};

  // The one successful apply: the options call, then both notifications.
  void expectApplied(DWORD flags, const std::wstring& url) {
    // Exactly three calls: the option list set, then two notifications with no handle, no buffer
    // and zero length, in the order 39 then 37.
    ASSERT_EQ(g_fake.calls.size(), 3u);
    const Call& c = g_fake.calls[0];
    expectOptionList(c, "set");
    ASSERT_EQ(c.options.size(), 2u);
    EXPECT_EQ(c.options[0].flags, flags);
    EXPECT_FALSE(c.options[1].nullString);  // an empty URL is "", never null
    EXPECT_EQ(c.options[1].text, url);
    for (std::size_t i : {1u, 2u}) {
      EXPECT_EQ(g_fake.calls[i].fn, "set");
      EXPECT_TRUE(g_fake.calls[i].nullHandle);
      EXPECT_TRUE(g_fake.calls[i].nullBuffer);
      EXPECT_EQ(g_fake.calls[i].length, 0u);
    }
    EXPECT_EQ(g_fake.calls[1].option, 39u);
    EXPECT_EQ(g_fake.calls[2].option, 37u);
  }
};

TEST_F(WinINet, QueryAsksForFlagsThenURLOfTheDefaultConnection) {
  // Query has to return both values the fake writes back.
  g_fake.queryFlags = 5;
  g_fake.queryURL = L"http://127.0.0.1:40000/orvantix-proxy.pac?v=1";
  auto got = backend.Query();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Flags, 5u);
  EXPECT_EQ(got->AutoConfigURL, "http://127.0.0.1:40000/orvantix-proxy.pac?v=1");
  ASSERT_EQ(g_fake.calls.size(), 1u);
  const Call& c = g_fake.calls[0];
  expectOptionList(c, "query");
  ASSERT_EQ(c.options.size(), 2u);
  // The query sends flags 0 and a null URL pointer for the fake to fill in.
  EXPECT_EQ(c.options[0].flags, 0u);
  EXPECT_TRUE(c.options[1].nullString);
}

TEST_F(WinINet, QueryWithoutURLGivesTheFlagsAlone) {
  // queryURL stays null, so the URL pointer is never set and Query reports "".
  g_fake.queryFlags = 9;
  auto got = backend.Query();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Flags, 9u);
  EXPECT_EQ(got->AutoConfigURL, "");
}

TEST_F(WinINet, QueryFailureWrapsTheSystemError) {
  g_fake.failQuery = true;
  auto got = backend.Query();
  ASSERT_FALSE(got);
  // rfind with position 0 tests for the prefix; the cause keeps the code the fake set with
  // SetLastError.
  EXPECT_EQ(got.error().Message().rfind("InternetQueryOptionW failed: ", 0), 0u) << got.error();
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->Code().value(), ERROR_INTERNET_INVALID_OPTION);
}

TEST_F(WinINet, SetAutoConfigURLWritesDirectPlusURLThenNotifies) {
  // The expected record is flags 5 with the URL exactly as given.
  ASSERT_FALSE(backend.SetAutoConfigURL("http://127.0.0.1:40000/orvantix-proxy.pac"));
  expectApplied(5, L"http://127.0.0.1:40000/orvantix-proxy.pac");
}

TEST_F(WinINet, RestoreCases) {
  struct Case {
    const char* name;
    std::optional<WinINetBackup> backup;
    DWORD flags;
    std::wstring url;
  };
  // No backup gives flags 1 and an empty URL; flags 0 become 1 while the backed-up URL is kept;
  // flags 9 are kept and the URL is cleared.
  const Case cases[] = {
      {"no backup: direct, URL cleared", std::nullopt, 1, L""},
      {"flags 0 count as direct, URL kept", WinINetBackup{0, "http://wpad/x.pac"}, 1,
       L"http://wpad/x.pac"},
      {"auto-detect comes back, URL cleared", WinINetBackup{9, ""}, 9, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, because expectApplied counts exactly three calls.
    g_fake = Fake{};
    ASSERT_FALSE(backend.Restore(c.backup));
    expectApplied(c.flags, c.url);
  }
}

TEST_F(WinINet, FailedSetSendsNoNotification) {
  g_fake.failSet = true;
  auto err = backend.SetAutoConfigURL("http://127.0.0.1:40000/orvantix-proxy.pac");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("InternetSetOptionW(PER_CONNECTION_OPTION) failed: ", 0), 0u)
      << err;
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Code().value(), ERROR_ACCESS_DENIED);
  // Only the failed options call is recorded: no notification follows.
  EXPECT_EQ(g_fake.calls.size(), 1u);
}

TEST_F(WinINet, URLWithNulIsRefusedWithoutACall) {
  // The std::string lengths keep the embedded NUL; both calls return an error before any call is
  // made.
  EXPECT_TRUE(backend.SetAutoConfigURL(std::string("http://a\0b", 10)));
  EXPECT_TRUE(backend.Restore(WinINetBackup{5, std::string("x\0y", 3)}));
  EXPECT_TRUE(g_fake.calls.empty());
}

// Records each call to the refresh function as (machine, options).
std::vector<std::pair<BOOL, DWORD>> g_refreshes;
BOOL WINAPI fakeRefresh(BOOL machine, DWORD options) {
  g_refreshes.emplace_back(machine, options);
  return TRUE;
}

TEST(GroupPolicyRefresh, UserFirstThenMachineWhenAsked) {
  using V = std::vector<std::pair<BOOL, DWORD>>;
  g_refreshes.clear();
  // Without the machine flag, one call for the user; with it, the user call comes first and then
  // the machine call.
  refreshPolicies(false, &fakeRefresh);
  EXPECT_EQ(g_refreshes, (V{{FALSE, 1}}));
  g_refreshes.clear();
  refreshPolicies(true, &fakeRefresh);
  EXPECT_EQ(g_refreshes, (V{{FALSE, 1}, {TRUE, 1}}));
  // With no function pointer, nothing is called and the call returns.
  refreshPolicies(true, nullptr);  // userenv without RefreshPolicyEx: nothing to call
}

// Wiring only: the real WinINet entry points are reached and answer.
TEST(WinINetSystem, RealCallsReturn) {
  // The default-constructed backend uses the real WinINet entry points.
  WindowsSystemProxyBackend real;
  auto before = real.Query();
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(real.SetAutoConfigURL("http://127.0.0.1:40000/orvantix-proxy.pac"));
  // Puts back the settings read before the test changed them.
  EXPECT_FALSE(real.Restore(*before));
  NotifyGroupPolicyChanged(true);  // returns at once whatever userenv offers
}

}  // namespace
}  // namespace dovrelinth::platform
