#pragma once
#include <ctime>

namespace dovrelinth::platform {

// Thread-safe conversion to local calendar time.
std::tm LocalTime(std::time_t t);

}  // namespace dovrelinth::platform
