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

// A path as UTF-8 text (for messages, arguments and files of ours), and a
// path from such text. path::string() and path(std::string) would go through
// the system's narrow code page where paths are UTF-16.
std::string PathText(const std::filesystem::path& path);
std::filesystem::path PathFromText(std::string_view text);

// Creates a folder and its parents (mode 0755 where the platform has modes).
Error MakeDirs(const std::filesystem::path& dir);

}  // namespace dovrelinth::util
