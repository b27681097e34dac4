#pragma once
#include <chrono>
#include <string>

namespace dovrelinth::util {

// Local wall-clock time as HH:MM:SS (24-hour clock).
std::string LocalHMS(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
// Local wall-clock time as YYYY-MM-DD HH:MM:SS.
std::string LocalDateTime(
    std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace dovrelinth::util
