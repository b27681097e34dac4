#pragma once
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace dovrelinth::platform {

// Creates or truncates path with the given mode, writes data and flushes it
// to the disk before returning.
base::Error WriteFileSynced(const std::filesystem::path& path, std::string_view data,
                            std::filesystem::perms mode);

}  // namespace dovrelinth::platform
