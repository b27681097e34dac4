// Small OS facts shared by the whole program (local time, durable writes),
// and the UTF-16 and error helpers of the Windows platform code.
// winsock2.h before windows.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/exe.h"
#include "platform/file.h"
#include "platform/windows/win_util.h"

namespace dovrelinth::platform {
namespace win {

base::Result<std::wstring> Utf16(std::string_view s) {
  // An embedded NUL is refused: the wide result is used through c_str(), which would end the
  // string at it.
  if (s.find('\0') != std::string_view::npos)
    return base::Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                                 "invalid argument");
  // Empty input returns early, because the measuring call below returns 0 for it and that would
  // read as a failure.
  if (s.empty()) return std::wstring();
  // This first call only measures. n units are then allocated and filled by the second call.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return LastError();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// A negative n means s is NUL-terminated and its length is measured. A null pointer, an empty span
// or a failed conversion all give an empty string, so failure cannot be told from empty.
std::string Utf8(const wchar_t* s, int n) {
  if (s == nullptr) return {};
  if (n < 0) n = static_cast<int>(std::wcslen(s));
  if (n == 0) return {};
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), len, nullptr, nullptr);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates buf and asks for US English text, so a message reads the same whatever
  // the system language. LocalFree releases buf below.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    DWORD len = n;
    while (len > 0 && (buf[len - 1] == L'\n' || buf[len - 1] == L'\r')) --len;
    out = Utf8(buf, static_cast<int>(len));
  }
  if (buf != nullptr) ::LocalFree(buf);
  // When there is no text, or the text was only line breaks, the result falls back to the code in
  // decimal.
  if (out.empty()) out = "Winapi error #" + std::to_string(code);
  return out;
}

base::Error SysError(DWORD code) {
  // The numeric code is kept in system_category so callers can compare it; the readable text
  // becomes the message.
  return base::Error::FromCode(std::error_code(static_cast<int>(code), std::system_category()),
                               SystemMessage(code));
}

base::Error LastError() { return SysError(::GetLastError()); }

}  // namespace win

namespace {

// The path as UTF-8: path::string() would go through the ANSI code page.
std::string pathText(const std::filesystem::path& path) { return win::Utf8(path.c_str()); }

// Gives "op path: message", e.g. "write C:\data\x.json: <system text>", and keeps the cause's
// error code.
base::Error fileError(const char* op, const std::filesystem::path& path, DWORD code) {
  auto cause = win::SysError(code);
  return base::Error::FromCode(cause.Code(),
                               std::string(op) + " " + pathText(path) + ": " + cause.Message());
}

// Owns one Win32 handle and closes it on destruction. Both null and INVALID_HANDLE_VALUE count as
// empty. release hands ownership to the caller and leaves the wrapper empty.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

// Windows has no permission bits; a mode without any write bit makes the
// file read-only, as the C runtime does.
DWORD attributesFor(std::filesystem::perms mode) {
  using std::filesystem::perms;
  return (mode & perms::owner_write) == perms::none ? FILE_ATTRIBUTE_READONLY
                                                    : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

std::tm LocalTime(std::time_t t) {
  // tm starts zero-filled. The result code of localtime_s is not checked.
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

base::Error WriteFileSynced(const std::filesystem::path& path, std::string_view data,
                            std::filesystem::perms mode) {
  // Share mode 0 keeps other openers out during the write. CREATE_ALWAYS truncates an existing
  // file.
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         attributesFor(mode), nullptr));
  if (!h.valid()) return fileError("open", path, ::GetLastError());
  std::size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a DWORD count, so data goes in pieces of at most 1 GiB; a 3 GiB buffer takes
    // at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h.get(), data.data() + off, chunk, &written, nullptr))
      return fileError("write", path, ::GetLastError());
    // The offset advances by what was actually written, so a short write continues from there.
    off += written;
  }
  // FlushFileBuffers pushes the data to the device before success is reported.
  if (!::FlushFileBuffers(h.get())) return fileError("sync", path, ::GetLastError());
  // The handle is released before CloseHandle so the destructor cannot close it a second time. A
  // failed close is reported as an error.
  if (!::CloseHandle(h.release())) return fileError("close", path, ::GetLastError());
  return {};
}

// The buffer starts at MAX_PATH and doubles while the result fills it (260, 520, … 33280). A zero
// result, or a path still too long at 32768 units or more, gives an empty path.
std::filesystem::path ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

// The two bytes a Windows executable image starts with.
std::string_view ExecutableMagic() { return "MZ"; }

std::optional<std::string> GetEnv(const char* name) {
  // The name and value go through the wide environment, so non-ASCII text survives. A name with a
  // NUL, or an unset variable, gives nullopt.
  auto wname = win::Utf16(name);
  if (!wname) return std::nullopt;
  const wchar_t* v = ::_wgetenv(wname->c_str());
  if (v == nullptr) return std::nullopt;
  return win::Utf8(v);
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  // argv went through the ANSI code page; the UTF-16 line has every name.
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // If the wide parse fails, the ANSI argv is returned as given.
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  // The count n comes from the wide command line, so argc is not used here.
  for (int i = 0; i < n; ++i) out.push_back(win::Utf8(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

base::Error PrepareListenerSocket(std::uintptr_t socket) {
  // SO_REUSEADDR would do the opposite here: it lets any other socket bind
  // the same port and steal connections meant for us.
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return base::Error::Wrap("setsockopt SO_EXCLUSIVEADDRUSE", win::SysError(::WSAGetLastError()));
  return {};
}

// Winsock has no such option for a plain accept.
void AcceptOnFirstData(std::uintptr_t) {}

bool IsRemoteSession() { return ::GetSystemMetrics(SM_REMOTESESSION) != 0; }

std::string CallStack() {
  // Module and offset of each return address: enough to find the function
  // with the map file or a debugger, without symbols on the user's machine.
  void* frames[62];
  // At most 62 frames are captured, and CallStack's own frame comes first.
  const USHORT n = ::RtlCaptureStackBackTrace(0, 62, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE mod = nullptr;
    wchar_t name[MAX_PATH] = L"?";
    // UNCHANGED_REFCOUNT finds the module that holds the address without pinning it, so there is
    // nothing to free afterwards.
    if (::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &mod) &&
        mod != nullptr) {
      const DWORD len = ::GetModuleFileNameW(mod, name, MAX_PATH);
      const std::wstring full(name, len);
      const auto slash = full.find_last_of(L"\\/");
      // Only the file name is kept, then the offset within the module, e.g. "app.exe+0x1a2b". An
      // address outside every module is printed bare.
      out += win::Utf8(full.c_str() + (slash == std::wstring::npos ? 0 : slash + 1));
      out += fmt::format("+0x{:x}\n", reinterpret_cast<std::uintptr_t>(frames[i]) -
                                          reinterpret_cast<std::uintptr_t>(mod));
    } else {
      out += fmt::format("0x{:x}\n", reinterpret_cast<std::uintptr_t>(frames[i]));
    }
  }
  return out;
}

base::Result<std::FILE*> CreateFileForWrite(const std::filesystem::path& path,
                                            std::filesystem::perms mode) {
  // Unlike WriteFileSynced, FILE_SHARE_READ lets others read the file while it is written.
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         attributesFor(mode), nullptr));
  if (!h.valid()) {
    const DWORD code = ::GetLastError();
    auto err = fileError("open", path, code);
    // Access denied, write protection and sharing violations are tagged kPermissionDenied so
    // callers can tell them from other open failures.
    if (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT ||
        code == ERROR_SHARING_VIOLATION)
      err = err.WithKind(kPermissionDenied);
    return err;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_WRONLY | _O_BINARY);
  if (fd < 0) return base::Error::New("open " + pathText(path) + ": no file descriptor left");
  h.release();  // the descriptor owns the handle now
  std::FILE* f = ::_fdopen(fd, "wb");
  if (f == nullptr) {
    ::_close(fd);
    return base::Error::New("open " + pathText(path) + ": no stream left");
  }
  return f;
}

base::Error SyncFile(std::FILE* f) {
  // fflush moves the CRT buffer into the OS. FlushFileBuffers then pushes the OS cache to the
  // device. Both steps are needed before the data is on disk.
  if (std::fflush(f) != 0) return base::Error::New("sync: flush failed");
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  if (h == INVALID_HANDLE_VALUE) return base::Error::New("sync: not a file");
  if (!::FlushFileBuffers(h)) return base::Error::Wrap("sync", win::LastError());
  return {};
}

// Returns unused CRT heap memory to the system. The result is ignored.
void ReleaseFreeMemory() { ::_heapmin(); }

}  // namespace dovrelinth::platform
