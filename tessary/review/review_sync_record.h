// The review-sync record: per repository folder, the evaluation IDs of the
// reviews the background sync has seen in the folder's reports or saved
// there, so that a review reaches a folder once and does not come back after
// its report was deleted. Kept in "review-sync.json" in the state folder;
// there is no copy in memory: every operation reads the file afresh.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nv::tessary {

// The record's file ("review-sync.json" in the state folder; none without
// one, and then nothing is remembered) and the lock held around every read
// and read-change-write of it.
struct ReviewSyncState {
  std::optional<std::filesystem::path> path;
  std::mutex lock;
};

// A new record for the current state folder.
std::shared_ptr<ReviewSyncState> new_review_sync_state();

// Folder key -> evaluation IDs in the order they were recorded.
using ReviewSyncMap = std::map<std::string, std::vector<std::string>>;

// The whole file. Anything but an object of arrays of strings (or no path,
// or an unreadable file) reads as empty. The caller holds the lock.
ReviewSyncMap load_review_sync_state(const ReviewSyncState& state);

// The IDs recorded for the folder; empty when there are none.
std::set<std::string> known_review_ids(ReviewSyncState& state, const std::filesystem::path& folder);

// Adds the IDs to the folder's entry (a union: IDs are only appended, the
// order of those there stays), to what the file holds now, under the state
// folder's lock that every server sharing the folder takes. The file is
// rewritten only when it gains an ID; one that is not a record counts as
// empty and is kept as "review-sync.json.bad". Failures are ignored.
void record_review_ids(ReviewSyncState& state, const std::filesystem::path& folder,
                       const std::set<std::string>& ids);

// The folder's canonical path as text, or the path unchanged when it cannot
// be made canonical; bytes that are not UTF-8 become U+FFFD.
std::string sync_folder_key(const std::filesystem::path& folder);

}  // namespace nv::tessary
