/*
 * Reports whether the current process token is elevated; failing to open or query the token gives
 * false.
 */
#include "platform/elevation.h"

#include <windows.h>

namespace dovrelinth::platform {

bool IsProcessElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) != 0;
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

}  // namespace dovrelinth::platform
