#pragma once
// The trace page's body: lines of key=value separated by line feeds.
#include <map>
#include <string>
#include <string_view>

namespace dovrelinth::warp {

// Splits the body into lines, trims each line, cuts it at the first "=" and
// ignores lines without one. Keys are case-sensitive; a repeated key keeps its
// last value.
std::map<std::string, std::string> ParseTraceBody(std::string_view body);

}  // namespace dovrelinth::warp
