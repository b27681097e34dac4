/*
 * Splits a trace-page body into a key-to-value map, one pair per line.
 */
#include "tracepage/page.h"

#include "util/format.h"

namespace dovrelinth::tracepage {

std::map<std::string, std::string> ParseBody(std::string_view body) {
  std::map<std::string, std::string> out;
  // The last line needs no line feed: with no newline left, substr takes the rest and the loop
  // ends after it, so "a=b\nc" gives only a=b.
  while (true) {
    const auto nl = body.find('\n');
    std::string_view line = util::TrimSpace(body.substr(0, nl));
    const auto eq = line.find('=');
    if (eq != std::string_view::npos)
      out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace dovrelinth::tracepage
