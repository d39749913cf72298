#include "tessary/store/review_sync_targets.h"

#include <unistd.h>

#include <cctype>
#include <system_error>

#include "common/atomic_file.h"
#include "common/json.h"
#include "common/result.h"
#include "common/text.h"
#include "tessary/store/state_file_change.h"
#include "tessary/store/state_folder.h"

namespace nv::tessary {

namespace {

constexpr const char* kTargetsFileName = "review-sync-targets.json";

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_drive(std::string_view text, size_t at) {
  return text.size() >= at + 2 && std::isalpha(static_cast<unsigned char>(text[at])) &&
         text[at + 1] == ':';
}

// A path split the way folders are compared.
struct Components {
  std::string prefix;  // drive letter (upper case) and/or the extended-length marker
  bool root = false;
  std::vector<std::string_view> parts;

  bool operator==(const Components&) const = default;
};

Components components_of(std::string_view text) {
  Components c;
  size_t i = 0;
  // The extended-length form names the same folder differently, so it stays a
  // prefix of its own.
  if (text.substr(0, 4) == "\\\\?\\") {
    c.prefix = "\\\\?\\";
    i = 4;
  }
  if (is_drive(text, i)) {
    c.prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    c.prefix += ':';
    i += 2;
  }
  if (i < text.size() && is_separator(text[i])) c.root = true;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i == start) break;
    std::string_view part = text.substr(start, i - start);
    // Only a leading "." of a relative path without prefix counts.
    bool leading = c.parts.empty() && c.prefix.empty() && !c.root && start == 0;
    if (part == "." && !leading) continue;
    c.parts.push_back(part);
  }
  return c;
}

// The file's sections, or an error when the text is not exactly an object of
// objects of strings.
Result<std::map<std::string, SyncTargetMap>> parse_sync_targets(std::string_view text) {
  constexpr const char* kMalformed = "not an object of objects of strings";
  if (!is_valid_utf8(text)) return make_error("not valid UTF-8");
  auto parsed = parse_json(text);
  if (!parsed) return parsed.take_error();
  if (!parsed->is_object()) return make_error(kMalformed);
  std::map<std::string, SyncTargetMap> sections;
  for (const auto& [url, section] : parsed->items()) {
    // One malformed section makes the whole file count as empty.
    if (!section.is_object()) return make_error(kMalformed);
    SyncTargetMap targets;
    for (const auto& [project, folder] : section.items()) {
      if (!folder.is_string()) return make_error(kMalformed);
      targets[project] = std::filesystem::path(folder.get<std::string>());
    }
    sections[url] = std::move(targets);
  }
  return sections;
}

Json sections_json(const std::map<std::string, SyncTargetMap>& sections) {
  Json root = Json::object();
  for (const auto& [url, targets] : sections) {
    Json section = Json::object();
    for (const auto& [project, folder] : targets) section[project] = folder.string();
    root[url] = std::move(section);
  }
  return root;
}

// Puts this one target into the file as it stands now, under the state
// folder's lock: other servers record their own targets in it, in this
// section and in others. A file that is missing or cannot be read as targets
// gets this process's whole section (`all`), so that no target it knows is
// lost to a restart. Every failure is ignored: the in-memory map stays
// authoritative and the next change tries again.
void write_target(const std::filesystem::path& path, const std::string& base_url,
                  const std::string& project_id, const std::filesystem::path& folder,
                  const SyncTargetMap& all) {
  auto change = StateFileChange::begin(path);
  if (!change) return;
  std::optional<std::map<std::string, SyncTargetMap>> sections;
  if (const auto& text = change->text()) {
    if (auto read = parse_sync_targets(*text)) {
      sections = std::move(read).value();
    } else {
      change->set_unusable();
    }
  }
  if (sections) {
    (*sections)[base_url][project_id] = folder;
  } else {
    sections.emplace();
    (*sections)[base_url] = all;
  }
  // A folder that is not Unicode text cannot be written as JSON.
  for (const auto& [project, written] : (*sections)[base_url]) {
    if (!is_valid_utf8(written.string())) return;
  }
  (void)change->commit(to_compact(sections_json(*sections)));
}

}  // namespace

std::vector<std::pair<std::string, std::filesystem::path>> ReviewSyncTargets::pairs() const {
  std::lock_guard lock(mutex_);
  return {targets_.begin(), targets_.end()};
}

void ReviewSyncTargets::wake() {
  {
    std::lock_guard lock(wake_mutex_);
    wake_pending_ = true;
  }
  wake_cv_.notify_all();
}

bool ReviewSyncTargets::wait_for_wake(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(wake_mutex_);
  if (!wake_cv_.wait_for(lock, timeout, [this] { return wake_pending_; })) return false;
  wake_pending_ = false;
  return true;
}

std::shared_ptr<ReviewSyncTargets> load_sync_targets(std::string_view api_url) {
  std::string base_url(api_url);
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

  std::optional<std::filesystem::path> path;
  if (auto folder = state_folder()) path = *folder / kTargetsFileName;

  auto sections = read_sync_targets_file(path);
  auto targets = std::make_shared<ReviewSyncTargets>(path, base_url);
  auto found = sections.find(base_url);
  if (found != sections.end() && !found->second.empty()) {
    {
      std::lock_guard lock(targets->mutex_);
      targets->targets_ = std::move(found->second);
    }
    // Folders are already known: the review sync's first pass need not wait.
    targets->wake();
  }
  return targets;
}

void set_sync_target(ReviewSyncTargets& targets, std::string project_id,
                     std::filesystem::path folder, bool explicit_folder) {
  // Stored paths are read by other processes with other working folders.
  if (folder.is_relative()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(folder, ec);
    if (!ec && !absolute.empty()) folder = std::move(absolute);
  }
  {
    std::lock_guard lock(targets.mutex_);
    auto found = targets.targets_.find(project_id);
    if (found != targets.targets_.end()) {
      if (!explicit_folder || same_folder(found->second, folder)) return;
      found->second = folder;
    } else {
      targets.targets_.emplace(project_id, folder);
    }
    if (targets.path_) {
      write_target(*targets.path_, targets.base_url_, project_id, folder, targets.targets_);
    }
  }
  targets.wake();
}

std::map<std::string, SyncTargetMap> read_sync_targets_file(
    const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto text = read_file(*path);
  if (!text) return {};
  auto sections = parse_sync_targets(*text);
  if (!sections) return {};
  return std::move(sections).value();
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::string left = a.string();
  std::string right = b.string();
  return components_of(left) == components_of(right);
}

bool review_sync_enabled() {
  auto value = env_var("TESSARY_REVIEW_SYNC");
  if (!value || !is_valid_utf8(*value)) return true;
  std::string setting = unicode_lower(trim(*value));
  return !(setting == "0" || setting == "no" || setting == "off" || setting == "false");
}

}  // namespace nv::tessary
