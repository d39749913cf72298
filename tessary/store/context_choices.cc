/*
 * Records, for each project folder, which context was chosen: a map from a folder key to a
 * `Chosen` id and optional name. `ContextChoices` holds the map in memory and mirrors it in
 * contexts.json in the state folder. Loading reads the file once and starts from an empty map on
 * any failure. Lookups use memory only. `remember_choice` updates memory, then merges just the new
 * choice into the file's current contents through `StateFileChange`, so choices other servers have
 * written are kept. A mutex serialises both methods, and after any exception the unusable flag
 * turns later lookups into none and later choices into an error.
 */
#include "tessary/store/context_choices.h"

#include <system_error>

#include "common/atomic_file.h"
#include "common/text.h"
#include "tessary/store/raw_json.h"
#include "tessary/store/state_file_change.h"
#include "tessary/store/state_folder.h"

namespace nv::tessary {

namespace {

constexpr const char* kUnavailable = "the context choices are unavailable";

// One value of contexts.json: "id" required, "name" a string or null or
// missing, other members skipped, a repeated "id" or "name" refused.
Result<Chosen> parse_chosen(const RawJson& value) {
  if (!value.is_object()) return make_error("a choice must be an object");
  const RawJson* id = nullptr;
  const RawJson* name = nullptr;
  for (const auto& [key, member] : value.members) {
    // `slot` points at whichever pointer the key fills, so a second "id" or "name" finds that
    // pointer already set.
    const RawJson** slot = key == "id" ? &id : key == "name" ? &name : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return make_error("duplicate field `" + key + "`");
    *slot = &member;
  }
  if (id == nullptr) return make_error("missing field `id`");
  if (!id->is_string()) return make_error("`id` must be a string");
  Chosen chosen{id->scalar.get<std::string>(), std::nullopt};
  // A null or absent name leaves the name empty: {"id":"x","name":null} gives id x with no name.
  if (name != nullptr && !name->is_null()) {
    if (!name->is_string()) return make_error("`name` must be a string or null");
    chosen.name = name->scalar.get<std::string>();
  }
  return chosen;
}

ChoiceMap read_choices_file(const std::optional<std::filesystem::path>& path) {
  // A missing path, an unreadable file and bad contents all give an empty map, so loading itself
  // never fails.
  if (!path) return {};
  auto text = read_file(*path);
  if (!text.ok()) return {};
  auto parsed = parse_context_choices(*text);
  if (!parsed.ok()) return {};
  return std::move(parsed.value());
}

}  // namespace

ContextChoices::ContextChoices(std::optional<std::filesystem::path> path, ChoiceMap choices)
    : path_(std::move(path)), choices_(std::move(choices)) {}

std::optional<Chosen> ContextChoices::chosen_context(const std::filesystem::path& folder) const {
  std::lock_guard lock(mutex_);
  if (unusable_) return std::nullopt;
  try {
    auto found = choices_.find(folder_key(folder));
    if (found == choices_.end()) return std::nullopt;
    return found->second;
  } catch (...) {
    // If `folder_key` or the lookup throws, the flag is set, and every later call reports no
    // choice or an error.
    unusable_ = true;
    return std::nullopt;
  }
}

Status ContextChoices::remember_choice(const std::filesystem::path& folder, Chosen chosen) {
  std::lock_guard lock(mutex_);
  if (unusable_) return make_error(kUnavailable);
  try {
    std::string key = folder_key(folder);
    // Memory is updated first, so the choice holds in this process even with no file, or when the
    // write below fails.
    choices_.insert_or_assign(key, chosen);
    if (!path_) return {};
    // The lock stays held across the write so two choices never interleave.
    auto fail = [](const Error& error) {
      return make_error("could not remember the choice: " + error.message);
    };
    // Other servers share the file: only this folder's choice goes into what
    // it holds now, under the state folder's lock.
    auto change = StateFileChange::begin(*path_);
    if (!change) return fail(change.error());
    ChoiceMap stored;
    // With no text, the merge starts from an empty map.
    if (const auto& text = change->text()) {
      auto parsed = parse_context_choices(*text);
      if (parsed) {
        stored = std::move(parsed).value();
      } else {
        // The unparseable contents are flagged on the change, and the file written below holds
        // only this folder's choice.
        change->set_unusable();
      }
    }
    stored.insert_or_assign(std::move(key), std::move(chosen));
    // `commit` writes the whole rendered map. If it fails, memory keeps the new choice but the
    // file does not.
    if (auto written = change->commit(render_context_choices(stored)); !written) {
      return fail(written.error());
    }
    return {};
  } catch (...) {
    unusable_ = true;
    return make_error(kUnavailable);
  }
}

std::shared_ptr<ContextChoices> load_context_choices_from(
    std::optional<std::filesystem::path> path) {
  ChoiceMap choices = read_choices_file(path);
  return std::make_shared<ContextChoices>(std::move(path), std::move(choices));
}

std::shared_ptr<ContextChoices> load_context_choices() {
  std::optional<std::filesystem::path> path;
  // With no state folder, the store works in memory only and nothing is written.
  if (auto folder = state_folder()) path = *folder / "contexts.json";
  return load_context_choices_from(std::move(path));
}

std::optional<Chosen> chosen_context(const ContextChoices& store,
                                     const std::filesystem::path& folder) {
  return store.chosen_context(folder);
}

Status remember_choice(ContextChoices& store, const std::filesystem::path& folder, Chosen chosen) {
  return store.remember_choice(folder, std::move(chosen));
}

std::string folder_key(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(folder, error);
  // The canonical form lets different spellings of one folder, such as a relative path or a path
  // through a symlink, share a key. A folder that cannot be resolved, for example one that does
  // not exist, is keyed by its path as given.
  const std::string& bytes = error ? folder.native() : canonical.native();
  return utf8_lossy(bytes);
}

std::vector<ContextEntry> contexts_from_response(const Json& answer) {
  const Json* list = nullptr;
  // Accepts either a bare array or an object whose first array-valued member, in the object's
  // iteration order, holds the list. Anything else gives no entries.
  if (answer.is_array()) {
    list = &answer;
  } else if (answer.is_object()) {
    for (const auto& [key, value] : answer.items()) {
      if (value.is_array()) {
        list = &value;
        break;
      }
    }
  }
  std::vector<ContextEntry> entries;
  if (list == nullptr) return entries;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    // The first ID member present decides; a later one is never tried.
    const Json* id = nullptr;
    for (const char* key : {"contextId", "projectId", "id"}) {
      if (auto found = element.find(key); found != element.end()) {
        id = &*found;
        break;
      }
    }
    // If the first ID key found is not a string, the element is skipped, even when a later key
    // holds a string: {"contextId":5,"id":"a"} yields nothing.
    if (id == nullptr || !id->is_string()) continue;
    ContextEntry entry{id->get<std::string>(), std::nullopt};
    if (const std::string* name = string_member(element, "name")) entry.name = *name;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json chosen_to_json(const Chosen& chosen) {
  Json out = Json::object();
  out["id"] = chosen.id;
  if (chosen.name) out["name"] = *chosen.name;
  return out;
}

std::string render_context_choices(const ChoiceMap& choices) {
  Json root = Json::object();
  // Entries are written in the map's iteration order. An absent name is left out rather than
  // written as null, and `parse_chosen` reads that back the same way.
  for (const auto& [key, chosen] : choices) root[key] = chosen_to_json(chosen);
  return to_pretty(root);
}

Result<ChoiceMap> parse_context_choices(std::string_view text) {
  auto parsed = parse_raw_json(text);
  if (!parsed.ok()) return parsed.error();
  // Unlike loading, parsing reports its errors, which lets `remember_choice` tell a damaged file
  // from a valid one.
  if (!parsed->is_object()) return make_error("contexts.json must hold an object");
  ChoiceMap choices;
  for (const auto& [key, value] : parsed->members) {
    auto chosen = parse_chosen(value);
    if (!chosen.ok()) return chosen.error();
    choices.insert_or_assign(key, std::move(chosen.value()));  // a repeated folder: the later wins
  }
  return choices;
}

}  // namespace nv::tessary
