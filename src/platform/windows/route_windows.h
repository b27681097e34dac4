#pragma once
#include <windows.h>

#include <string>

namespace dovrelinth::platform {

// A route row's address (network byte order, as the system stores it) in
// dotted-decimal form.
std::string dottedIPv4(DWORD network_order);

}  // namespace dovrelinth::platform
