#pragma once
#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace dovrelinth::platform {

// Creates or truncates path with the given mode, writes data and flushes it
// to the disk before returning.
util::Error WriteFileSynced(const std::filesystem::path& path, std::string_view data,
                            std::filesystem::perms mode);

}  // namespace dovrelinth::platform
