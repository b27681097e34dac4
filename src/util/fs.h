#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dovrelinth::util {

// Writes data to path + ".tmp" (created or truncated with the given mode),
// flushes it to disk and renames it over path, so that a crash never leaves
// a half-written file. The folder must exist.
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                      std::filesystem::perms mode = std::filesystem::perms(0600));

// Reads a whole file. A missing file gives an error of kind "not_found".
Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates a folder and its parents (mode 0755 where the platform has modes).
Error MakeDirs(const std::filesystem::path& dir);

}  // namespace dovrelinth::util
