#pragma once
// The service's public trace page: where it is, and how its body reads. The
// diagnostics fetch it, the engine's tunnel probe reads it through the
// tunnel, and a launched browser opens it.
#include <map>
#include <string>
#include <string_view>

namespace dovrelinth::tracepage {

// The page's path on any of the service's hosts, and the public page (a C
// string: it goes into command lines). What the user sees in a launched
// window is then what the report says.
inline constexpr std::string_view kPath = "/cdn-cgi/trace";
inline constexpr const char* kPublicURL = "https://www.cloudflare.com/cdn-cgi/trace";

// The body is lines of key=value separated by line feeds. Splits it into
// lines, trims each line, cuts it at the first "=" and ignores lines without
// one. Keys are case-sensitive; a repeated key keeps its last value.
std::map<std::string, std::string> ParseBody(std::string_view body);

}  // namespace dovrelinth::tracepage
