/*
 * The update state as one value, handed out as JSON; the updater's Check fills most of it.
 */
#pragma once
#include <string>

#include "util/json.h"

namespace dovrelinth::updater {

// The latest update check and any running update.
struct Status {
  std::string CurrentVersion;
  std::string LatestVersion;
  // Set only when the manifest's version is higher than CurrentVersion and its download URL and
  // hash passed their checks.
  bool Available = false;
  bool Checking = false;
  bool Updating = false;
  int Progress = 0;
  std::string Message;
  std::string Notes;
  std::string DownloadURL;
  std::string PageURL;
  std::string SHA256;
  std::string CheckedAt;
  std::string Error;
  std::string ManifestURL;

  bool operator==(const Status&) const = default;
};

// current_version, available, checking, updating, progress and manifest_url are always written;
// every other field only when non-empty, so a reader cannot tell an empty string from a missing
// key.
inline util::Json ToJSON(const Status& v) {
  util::Json j;
  j["current_version"] = v.CurrentVersion;
  if (!v.LatestVersion.empty()) j["latest_version"] = v.LatestVersion;
  j["available"] = v.Available;
  j["checking"] = v.Checking;
  j["updating"] = v.Updating;
  j["progress"] = v.Progress;
  if (!v.Message.empty()) j["message"] = v.Message;
  if (!v.Notes.empty()) j["notes"] = v.Notes;
  if (!v.DownloadURL.empty()) j["download_url"] = v.DownloadURL;
  if (!v.PageURL.empty()) j["page_url"] = v.PageURL;
  if (!v.SHA256.empty()) j["sha256"] = v.SHA256;
  if (!v.CheckedAt.empty()) j["checked_at"] = v.CheckedAt;
  if (!v.Error.empty()) j["error"] = v.Error;
  j["manifest_url"] = v.ManifestURL;
  return j;
}

}  // namespace dovrelinth::updater
