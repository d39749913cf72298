// The context chosen for each working folder, shared by the platform and
// Tessary families (one store per process) and kept in contexts.json in the
// state folder; plus the readers of the services' context lists.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace nv::tessary {

// A context chosen for a folder.
struct Chosen {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const Chosen&) const = default;
};

// One context of a service's list answer.
struct ContextEntry {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const ContextEntry&) const = default;
};

// Folder key -> choice, ordered by the bytes of the key.
using ChoiceMap = std::map<std::string, Chosen>;

class ContextChoices {
 public:
  // `path` is contexts.json, or none to keep choices in memory only.
  explicit ContextChoices(std::optional<std::filesystem::path> path, ChoiceMap choices = {});
  ContextChoices(const ContextChoices&) = delete;
  ContextChoices& operator=(const ContextChoices&) = delete;

  const std::optional<std::filesystem::path>& path() const { return path_; }

  // The folder's choice, or none (also when the store became unusable).
  // Never reads the file.
  std::optional<Chosen> chosen_context(const std::filesystem::path& folder) const;

  // Records the choice (it holds in memory from then on, whatever happens to
  // the file), then, under the state folder's lock, puts this one choice into
  // what contexts.json holds now (other servers write it too) and replaces
  // the file whole; a file that cannot be read as choices counts as empty and
  // is kept as contexts.json.bad. Errors: "the context choices are
  // unavailable", "could not remember the choice: {error}".
  Status remember_choice(const std::filesystem::path& folder, Chosen chosen);

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  ChoiceMap choices_;
  // Set when an operation failed half-way with the lock held; never cleared.
  mutable bool unusable_ = false;
};

// The process's store: contexts.json in the state folder read once; a
// missing, unreadable or invalid file gives an empty store, silently.
std::shared_ptr<ContextChoices> load_context_choices();
// The same, from an explicit contexts.json path (or none).
std::shared_ptr<ContextChoices> load_context_choices_from(
    std::optional<std::filesystem::path> path);

// Free-function forms of the two store operations.
std::optional<Chosen> chosen_context(const ContextChoices& store,
                                     const std::filesystem::path& folder);
Status remember_choice(ContextChoices& store, const std::filesystem::path& folder, Chosen chosen);

// The folder's canonical path as text, or the path unchanged when it cannot be
// made canonical; bytes that are not UTF-8 become U+FFFD.
std::string folder_key(const std::filesystem::path& folder);

// The contexts of a list answer: the array itself, or the first array-valued
// member of an object; elements without a usable string ID are skipped.
std::vector<ContextEntry> contexts_from_response(const Json& answer);

// {"id": ..., "name": ...}, "name" left out when absent.
Json chosen_to_json(const Chosen& chosen);

// The text of contexts.json for `choices` (two-space indent, keys in byte
// order, no final line break) and its reader.
std::string render_context_choices(const ChoiceMap& choices);
Result<ChoiceMap> parse_context_choices(std::string_view text);

}  // namespace nv::tessary
