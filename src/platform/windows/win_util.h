#pragma once
// Helpers shared by the Windows platform code: UTF-8 <-> UTF-16 and system
// error values.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrelinth::platform::win {

// UTF-16 for a Windows call. A NUL inside the text cannot be passed to the
// system and is an error ("invalid argument").
base::Result<std::wstring> Utf16(std::string_view s);
// UTF-8 of UTF-16 text (n code units, or up to the first NUL when n < 0).
std::string Utf8(const wchar_t* s, int n = -1);

// The system's message for a Windows error code, without the trailing line
// break.
std::string SystemMessage(DWORD code);
// An error carrying code (reachable through Code()/HasCode) with the
// system's message as its text.
base::Error SysError(DWORD code);
// The same for GetLastError().
base::Error LastError();

}  // namespace dovrelinth::platform::win
