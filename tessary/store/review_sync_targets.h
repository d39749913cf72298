// Which repository folder belongs to which Tessary project, per base URL:
// recorded by the project tools, read by the background review sync, and
// kept across runs in "review-sync-targets.json" in the state folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv::tessary {

// Project id -> repository folder.
using SyncTargetMap = std::map<std::string, std::filesystem::path>;

// The shared targets of one base URL. One per process, shared between the
// tool server and the review-sync task.
class ReviewSyncTargets {
 public:
  ReviewSyncTargets(std::optional<std::filesystem::path> path, std::string base_url)
      : path_(std::move(path)), base_url_(std::move(base_url)) {}
  ReviewSyncTargets(const ReviewSyncTargets&) = delete;
  ReviewSyncTargets& operator=(const ReviewSyncTargets&) = delete;

  // The targets file, or none without a state folder (targets then live in memory only).
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // The file section of this process: the API URL without trailing "/".
  const std::string& base_url() const { return base_url_; }

  // A copy of every (project id, folder) pair, taken under the lock.
  std::vector<std::pair<std::string, std::filesystem::path>> pairs() const;

  // Raises the wake-up signal. It holds at most one pending wake-up: raising
  // it again before the next wait adds nothing.
  void wake();
  // Waits until the signal is raised or `timeout` passes. Returns true when a
  // pending wake-up was taken (at once when one was already pending).
  bool wait_for_wake(std::chrono::steady_clock::duration timeout);

 private:
  friend std::shared_ptr<ReviewSyncTargets> load_sync_targets(std::string_view api_url);
  friend void set_sync_target(ReviewSyncTargets& targets, std::string project_id,
                              std::filesystem::path folder, bool explicit_folder);

  const std::optional<std::filesystem::path> path_;
  const std::string base_url_;

  mutable std::mutex mutex_;
  SyncTargetMap targets_;

  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;
};

// The targets of the base URL `api_url` (less every trailing "/"), read once
// from the targets file in the state folder; a missing or unreadable file
// gives none. When the file already knew folders for this base URL, the
// signal is raised so the review sync's first wait ends at once. Never fails.
std::shared_ptr<ReviewSyncTargets> load_sync_targets(std::string_view api_url);

// Records `folder` for `project_id`. A project without an entry gets one; an
// existing entry is replaced only when `explicit_folder` is set (the caller
// was given the folder) and the folders differ component by component, so a
// folder derived from the working folder never displaces one. On a change
// this one pair is put into the file as it stands, under the state folder's
// lock (other servers' pairs, in this section or others, stay); a file that
// is missing or cannot be read as targets gets this process's whole section
// instead (an unusable one is kept as its ".bad" sibling). Write failures
// are ignored, and the signal is raised. A relative folder is made absolute
// first, so other processes read it the same way. Never fails.
void set_sync_target(ReviewSyncTargets& targets, std::string project_id,
                     std::filesystem::path folder, bool explicit_folder);

// The whole targets file: base URL -> project id -> folder. Anything but an
// object of objects of strings (or no path, or an unreadable file) gives an
// empty map. Never fails.
std::map<std::string, SyncTargetMap> read_sync_targets_file(
    const std::optional<std::filesystem::path>& path);

// Folder equality by components: "/" and "\" both separate, repeated or
// trailing separators and inner "." make no difference, a drive letter
// matches in either case; everything else must match exactly.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// TESSARY_REVIEW_SYNC: off only for "0", "no", "off" or "false" (trimmed,
// any case); unset or anything else means on.
bool review_sync_enabled();

}  // namespace nv::tessary
