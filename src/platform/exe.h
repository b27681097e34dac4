#pragma once
// Facts about the running executable and this platform's executable format.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrelinth::platform {

// Full path of the running executable; empty when it cannot be determined.
std::filesystem::path ExecutablePath();

// The bytes every executable of this platform starts with ("MZ" on Windows,
// the ELF magic elsewhere).
std::string_view ExecutableMagic();

// The session is reached remotely (Remote Desktop; SSH here).
bool IsRemoteSession();

// The calling thread's call stack as text, one frame a line, as far as the
// platform can tell.
std::string CallStack();

// Creates or truncates path for writing with the given permissions. Access
// denied gives an error of kind kPermissionDenied.
inline constexpr const char* kPermissionDenied = "permission_denied";
base::Result<std::FILE*> CreateFileForWrite(const std::filesystem::path& path,
                                            std::filesystem::perms mode);

// Flushes a file's data to the disk.
base::Error SyncFile(std::FILE* f);

}  // namespace dovrelinth::platform
