#pragma once
#include <map>
#include <string>
#include <string_view>

namespace dovrelinth::webui {

// A read-only file tree: path (with "/" separators) to contents.
using FileTree = std::map<std::string, std::string_view, std::less<>>;

// The front-end built into the executable, under "frontend/dist/".
const FileTree& EmbeddedFiles();

}  // namespace dovrelinth::webui
