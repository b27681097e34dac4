#pragma once
// Self-update: the manifest check, the verified download and the swap of
// the running executable.
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "updater/types.h"
#include "util/error.h"

namespace dovrelinth::updater {

inline constexpr std::int64_t kMaxDownloadBytes = 104857600;  // 100 MiB
inline constexpr std::size_t kManifestMaxBytes = 65536;
inline constexpr std::size_t kDownloadChunk = 32768;

// The published update manifest.
struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string Notes;
  std::string PageURL;
};

// DOVRELINTH_UPDATE_URL (trimmed) when set, else the built-in address.
std::string EffectiveManifestURL();

// Fetches and checks the manifest. The status is always filled as far as
// the check got; the error's text equals status.Error. A stop ends the
// exchange at once.
std::pair<Status, util::Error> Check(std::stop_token stop, const std::string& currentVersion,
                                     const std::string& manifestURL, bool allowLoopbackHTTP);

// 1 when a is newer than b, -1 when older, 0 when equal.
int CompareVersions(const std::string& a, const std::string& b);

util::Error ValidateDownloadURL(const std::string& text, bool allowLoopbackHTTP);

// Trimmed, lower-cased 64-digit hex hash, or an error.
util::Result<std::string> normalizeSHA256(const std::string& text);

// progress(percent, message); may be empty.
using ProgressFunc = std::function<void(int, const std::string&)>;

// Downloads the manifest's executable to exePath + ".new", verifies it and
// returns that path. The staging file never outlives a failure. A stop ends
// the download at once, in whatever phase it is.
util::Result<std::filesystem::path> DownloadAndStage(std::stop_token stop,
                                                     const std::filesystem::path& exePath,
                                                     bool allowLoopbackHTTP,
                                                     const ProgressFunc& progress,
                                                     const Manifest& m);

// Parks the running executable as exePath + ".old" and moves the staged
// file into its place. Returns the parking path.
util::Result<std::filesystem::path> SwapBinary(const std::filesystem::path& exePath,
                                               const std::filesystem::path& stagedPath);

// Removes exePath + ".old" (and a stray ".new"), retrying for up to about
// 2 seconds while the previous process may still hold the file; a stop ends
// the retries. Blocks: background work, for the runtime's blocking pool.
void CleanupOldBinary(std::stop_token stop, const std::filesystem::path& exePath);

}  // namespace dovrelinth::updater
