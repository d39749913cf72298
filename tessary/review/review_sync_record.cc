#include "tessary/review/review_sync_record.h"

#include "common/atomic_file.h"
#include "common/json.h"
#include "common/text.h"
#include "tessary/store/context_choices.h"
#include "tessary/store/state_file_change.h"
#include "tessary/store/state_folder.h"

namespace nv::tessary {

namespace {

std::optional<ReviewSyncMap> parse_record(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  ReviewSyncMap record;
  for (auto& [key, ids] : parsed->items()) {
    if (!ids.is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const Json& id : ids) {
      if (!id.is_string()) return std::nullopt;
      list.push_back(id.get<std::string>());
    }
    record[key] = std::move(list);
  }
  return record;
}

}  // namespace

std::shared_ptr<ReviewSyncState> new_review_sync_state() {
  auto state = std::make_shared<ReviewSyncState>();
  if (auto folder = state_folder()) state->path = *folder / "review-sync.json";
  return state;
}

ReviewSyncMap load_review_sync_state(const ReviewSyncState& state) {
  if (!state.path) return {};
  auto text = read_file(*state.path);
  if (!text.ok() || !is_valid_utf8(*text)) return {};
  return parse_record(*text).value_or(ReviewSyncMap{});
}

std::set<std::string> known_review_ids(ReviewSyncState& state,
                                       const std::filesystem::path& folder) {
  std::lock_guard lock(state.lock);
  ReviewSyncMap record = load_review_sync_state(state);
  auto found = record.find(sync_folder_key(folder));
  if (found == record.end()) return {};
  return std::set<std::string>(found->second.begin(), found->second.end());
}

void record_review_ids(ReviewSyncState& state, const std::filesystem::path& folder,
                       const std::set<std::string>& ids) {
  if (!state.path) return;
  std::lock_guard lock(state.lock);
  // Other servers on the state folder record their folders' IDs in the same
  // file: the change reads it afresh under the folder's lock and adds only
  // these IDs. A file that is not a record counts as empty and is kept as
  // its ".bad" sibling before it is replaced.
  auto change = StateFileChange::begin(*state.path);
  if (!change) return;
  ReviewSyncMap record;
  if (const auto& text = change->text()) {
    auto parsed = is_valid_utf8(*text) ? parse_record(*text) : std::nullopt;
    if (parsed) {
      record = std::move(*parsed);
    } else {
      change->set_unusable();
    }
  }
  std::vector<std::string>& entry = record[sync_folder_key(folder)];
  std::set<std::string> present(entry.begin(), entry.end());
  bool grew = false;
  for (const std::string& id : ids) {
    if (present.insert(id).second) {
      entry.push_back(id);
      grew = true;
    }
  }
  if (!grew) return;

  Json root = Json::object();
  for (const auto& [key, list] : record) root[key] = list;
  // Replaced whole through a sibling of our own: a crash or another server
  // reading at the same moment never sees half a file.
  (void)change->commit(to_compact(root));
}

std::string sync_folder_key(const std::filesystem::path& folder) {
  return folder_key(folder);
}

}  // namespace nv::tessary
