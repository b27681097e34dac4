// Names outside the ANSI code page (a Vietnamese user folder) through the
// environment, the data folder and files; the listener's exclusive port.
#include <winsock2.h>
#include <windows.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/store.h"
#include "platform/env.h"
#include "util/fs.h"
#include "win_test_util.h"

namespace dovrelinth::platform {
namespace {

namespace fs = std::filesystem;

// "Nguyễn Đức": neither letter with its mark is in code page 1252.
constexpr const wchar_t* kWideName = L"Nguy\u1ec5n \u0110\u1ee9c";
constexpr const char* kUtf8Name =
    "Nguy\xe1\xbb\x85n \xc4\x90\xe1\xbb\xa9"
    "c";

class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    if (const wchar_t* old = ::_wgetenv(name)) old_ = old;
    ::_wputenv_s(name, value.c_str());
  }
  ~ScopedEnv() { ::_wputenv_s(name_, old_ ? old_->c_str() : L""); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(WindowsText, DataFolderUnderANonAnsiUserFolder) {
  TempDir dir;
  const std::wstring local = dir.path.native() + L"\\" + kWideName;
  ScopedEnv env(L"LOCALAPPDATA", local);

  const auto v = GetEnv("LOCALAPPDATA");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, util::PathText(dir.path) + "\\" + kUtf8Name);
  EXPECT_FALSE(GetEnv("DOVRELINTH_TEST_SURELY_UNSET"));

  const fs::path data = config::DefaultDataDir();
  EXPECT_EQ(data.native(), local + L"\\Orvantix\\1111-orvantix");
  EXPECT_EQ(util::PathText(data), *v + "\\Orvantix\\1111-orvantix");
  EXPECT_EQ(util::PathFromText(util::PathText(data)).native(), data.native());

  // The files land in the folder of that name, not in a mangled one.
  ASSERT_FALSE(util::MakeDirs(data));
  ASSERT_FALSE(util::WriteFileAtomic(data / "state.json", "{}"));
  const std::wstring file = local + L"\\Orvantix\\1111-orvantix\\state.json";
  EXPECT_NE(::GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
  auto back = util::ReadFile(util::PathFromText(*v + "\\Orvantix\\1111-orvantix\\state.json"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "{}");

  // Error texts name the folder in UTF-8 too.
  auto missing = util::ReadFile(data / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find(kUtf8Name), std::string::npos) << missing.error();
}

struct Winsock {
  Winsock() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
  }
  ~Winsock() { ::WSACleanup(); }
};

TEST(WindowsListener, PortIsExclusiveNotShared) {
  Winsock ws;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_FALSE(PrepareListenerSocket(static_cast<std::uintptr_t>(s)));
  BOOL exclusive = FALSE, reuse = TRUE;
  int len = sizeof exclusive;
  ASSERT_EQ(
      ::getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &len),
      0);
  EXPECT_TRUE(exclusive);
  len = sizeof reuse;
  ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse), &len), 0);
  EXPECT_FALSE(reuse);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  int alen = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &alen), 0);

  // Another socket asking to share the port is turned away. (Wine maps
  // SO_REUSEADDR to its host's meaning, which refuses this anyway; Windows
  // refuses it only because of the option above.)
  SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(other, INVALID_SOCKET);
  const BOOL on = TRUE;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::closesocket(other);
  ::closesocket(s);

  auto err = PrepareListenerSocket(static_cast<std::uintptr_t>(INVALID_SOCKET));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("SO_EXCLUSIVEADDRUSE"), std::string::npos) << err;
}

}  // namespace
}  // namespace dovrelinth::platform
