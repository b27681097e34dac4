#pragma once
// A routing choice as the launcher tests write it.
#include <string>
#include <utility>
#include <vector>

#include "browser/launcher.h"

namespace dovrelinth::browser {

inline RoutingSpec spec(std::string mode, int port, std::vector<std::string> domains = {}) {
  RoutingSpec s;
  s.Mode = std::move(mode);
  s.WarpPort = port;
  s.Domains = std::move(domains);
  return s;
}

}  // namespace dovrelinth::browser
