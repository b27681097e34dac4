// Feeds arbitrary text to the configuration protocol parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wireguard/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = dovrelinth::wireguard::ParseConfig(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)r;
  return 0;
}
