/*
 * Picks, reads and hashes the repository files sent as evidence. belongs_in_snapshot is the one
 * filter for snapshot paths, used both by SourceFiles on a streamed listing and by source_snapshot
 * on the tracked and untracked listings it gets from a Repository. source_snapshot then orders the
 * kept paths by file_kind and reads them through RepositoryFiles within the file and byte budgets.
 * files_by_path takes the service's held list, reads only held paths that git also lists, and
 * keeps the changed ones through changed_files_only. Both paths hash contents last, with
 * hash_contents, in the repository's object format.
 */
#include "tessary/review/evidence_files.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text.h"
#include "tessary/review/git_runner.h"

namespace nv::tessary {

namespace fs = std::filesystem;

namespace {

// Each entry ends in "/", so a match covers a whole component: "build/" matches "build/x.c" and
// "a/build/x.c" but not "rebuild/x.c", nor a file named "build".
constexpr std::array<std::string_view, 11> kSnapshotExcludedFolders = {
    "target/", "node_modules/", "build/",   "dist/",        "out/",  ".git/",
    ".idea/",  "vendor/",       "reviews/", "__pycache__/", ".venv/"};
// Lock and build files are matched by whole file name, in any folder and with exact case.
constexpr std::array<std::string_view, 5> kLockFiles = {"go.sum", "yarn.lock", "Cargo.lock",
                                                        "pnpm-lock.yaml", "package-lock.json"};
constexpr std::array<std::string_view, 7> kBuildFiles = {
    "go.mod", "pom.xml", "Makefile", "Dockerfile", "Cargo.toml", "build.gradle", "package.json"};
// Compared with the lower-cased text after the last dot, so "Main.JAVA" counts and
// "archive.tar.gz" is judged by "gz".
constexpr std::array<std::string_view, 30> kSourceExtensions = {
    "java", "kt",   "rs",  "py",     "ts",         "tsx", "js",   "jsx",   "go",    "c",
    "h",    "cc",   "cpp", "hpp",    "cs",         "rb",  "php",  "swift", "scala", "sql",
    "sh",   "toml", "xml", "gradle", "properties", "yml", "yaml", "json",  "proto", "md"};

template <size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), text) != table.end();
}

std::string_view file_name(std::string_view path) {
  size_t slash = path.rfind('/');
  // A path with no "/" is its own name; "a/b/c.rs" gives "c.rs".
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True when a folder of an excluded name appears anywhere in the path, that
// is when "/" + path contains "/" + name (which ends in "/").
bool in_excluded_folder(std::string_view path) {
  for (std::string_view folder : kSnapshotExcludedFolders) {
    if (path.starts_with(folder)) return true;
    // Every occurrence is tried, since an earlier one may sit inside a longer name: in
    // "rebuild/build/x" the first "build/" follows "e", the second follows "/" and matches.
    for (size_t at = path.find(folder); at != std::string_view::npos;
         at = path.find(folder, at + 1)) {
      if (at > 0 && path[at - 1] == '/') return true;
    }
  }
  return false;
}

bool belongs_in_snapshot(std::string_view path) {
  if (in_excluded_folder(path)) return false;
  std::string_view name = file_name(path);
  // Lock files are refused before the build-file check, and a build file is taken without any
  // listed extension, since "Makefile" and "Dockerfile" have none.
  if (is_one_of(name, kLockFiles)) return false;
  if (is_one_of(name, kBuildFiles)) return true;
  size_t dot = name.rfind('.');
  // Apart from build files, a name without a dot is never source.
  if (dot == std::string_view::npos) return false;
  return is_one_of(ascii_lower(name.substr(dot + 1)), kSourceExtensions);
}

// True when a component of the path is ".git" in any letter case: git's own
// files (and a nested repository's) are never evidence.
bool below_git_folder(std::string_view path) {
  for (;;) {
    size_t slash = path.find('/');
    // substr(0, npos) takes the whole rest, so the last component is tested too: ".git/config" and
    // "a/.GIT" both give true, "a/.github/x" does not.
    if (ascii_lower(path.substr(0, slash)) == ".git") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// Stops at the first failure; files hashed before it keep their new hash.
Status hash_contents(ObjectFormat format, std::vector<EvidenceFile>& files) {
  for (EvidenceFile& file : files) {
    Result<std::string> hash = blob_hash(format, file.content);
    if (!hash) return hash.take_error();
    file.hash = std::move(*hash);
  }
  return {};
}

std::optional<std::string> read_evidence_file(const fs::path& root, std::string_view path) {
  return RepositoryFiles(root).read(path);
}

std::optional<std::string> SourceFiles::next() {
  while (!rest_.empty()) {
    // A listing that does not end in NUL still yields its last path: npos becomes the size, and
    // the capped prefix removal empties the view. Empty entries, as between two consecutive NULs,
    // are skipped.
    size_t end = std::min(rest_.find('\0'), rest_.size());
    std::string_view path = rest_.substr(0, end);
    rest_.remove_prefix(std::min(end + 1, rest_.size()));
    if (!path.empty() && belongs_in_snapshot(path)) return std::string(path);
  }
  return std::nullopt;
}

FileKind file_kind(std::string_view path) {
  constexpr auto npos = std::string_view::npos;
  if (is_one_of(file_name(path), kBuildFiles)) return {0, path};
  // A path containing "src/main/" is main source even when it contains "test", so
  // "src/main/FooTest.java" is kind 1; other "src/" paths count only without "test".
  if (path.find("src/main/") != npos || (path.starts_with("src/") && path.find("test") == npos)) {
    return {1, path};
  }
  // Any remaining path containing "test" is a test: "lib/testutil.py" is kind 2, "lib/util.py"
  // kind 3.
  if (path.find("test") != npos) return {2, path};
  return {3, path};
}

Result<SourceSnapshot> source_snapshot(const fs::path& folder, const CancelToken* cancel) {
  Result<Repository> repository = Repository::open(folder, cancel);
  if (!repository) return repository.take_error();
  return source_snapshot(*repository);
}

Result<SourceSnapshot> source_snapshot(Repository& repository) {
  const CancelToken* cancel = repository.cancel();
  Result<std::string> revision = repository.revision();
  if (!revision) return revision.take_error();
  Result<std::vector<std::string_view>> tracked = repository.tracked();
  if (!tracked) return tracked.take_error();
  Result<std::vector<std::string>> untracked = repository.untracked();
  if (!untracked) return untracked.take_error();

  // Pairs sort by kind, then by path bytes, the same order as FileKind; a path listed both as
  // tracked and untracked gets the same kind and lands next to itself, so unique drops the copy.
  std::vector<std::pair<int, std::string>> ordered;
  for (std::string_view path : *tracked) {
    if (belongs_in_snapshot(path)) ordered.emplace_back(file_kind(path).kind, std::string(path));
  }
  for (const std::string& path : *untracked) {
    if (belongs_in_snapshot(path)) ordered.emplace_back(file_kind(path).kind, path);
  }
  std::sort(ordered.begin(), ordered.end());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());

  SourceSnapshot snapshot;
  snapshot.revision = std::move(*revision);
  const RepositoryFiles& files = repository.files();
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (is_cancelled(cancel)) return git_cancelled_error();
    // A file whose fate is already decided is never opened: once the
    // snapshot is full, and when its size alone would pass the budget.
    if (snapshot.files.size() == kMaxSnapshotFiles) {
      snapshot.skipped += ordered.size() - i;
      break;
    }
    const std::string& path = ordered[i].second;
    // Cannot wrap below zero: total_bytes only grows by contents that fit in the room left.
    const uint64_t room = kMaxSnapshotBytes - snapshot.total_bytes;
    std::optional<uint64_t> size = files.regular_file_size(path);
    std::optional<std::string> content;
    // The size is checked before reading, so a file that cannot fit is never opened; with 100
    // bytes of room, a 150-byte file is skipped and a later 80-byte one is still taken.
    if (size && *size <= room) content = files.read(path);
    // The read content is checked again because the file may have grown since its size was taken;
    // an unread file and an oversized one are only counted as skipped.
    if (!content || content->size() > room) {
      ++snapshot.skipped;
      continue;
    }
    snapshot.total_bytes += content->size();
    snapshot.files.push_back(EvidenceFile{std::move(ordered[i].second), std::move(*content), {}});
  }
  // Hashing follows the selection, so only the files kept are hashed.
  if (Status hashed = hash_contents(repository.format(), snapshot.files); !hashed) {
    return hashed.take_error();
  }
  return snapshot;
}

HeldEvidence read_held_evidence(const Json& answer) {
  HeldEvidence held;
  // A non-object answer yields no revision and no files, and a non-string "revision" is left
  // unset.
  if (!answer.is_object()) return held;
  if (const std::string* revision = string_member(answer, "revision")) held.revision = *revision;
  auto files = answer.find("files");
  if (files != answer.end() && files->is_array()) held.files = held_files(*files);
  return held;
}

std::vector<HeldFile> held_files(const Json& files) {
  std::vector<HeldFile> held;
  for (const Json& element : files) {
    if (!element.is_object()) continue;
    const std::string* path = string_member(element, "path");
    if (!path) continue;
    const std::string* hash = string_member(element, "contentHash");
    // An element whose "contentHash" is missing or not a string keeps no hash, which
    // changed_files_only treats as changed.
    held.push_back(HeldFile{*path, hash ? std::optional<std::string>(*hash) : std::nullopt});
  }
  return held;
}

Result<FilesByPath> files_by_path(const fs::path& folder, const std::vector<HeldFile>& held,
                                  const CancelToken* cancel) {
  Result<Repository> repository = Repository::open(folder, cancel);
  if (!repository) return repository.take_error();
  return files_by_path(*repository, held);
}

Result<FilesByPath> files_by_path(Repository& repository, const std::vector<HeldFile>& held) {
  Result<std::string> revision = repository.revision();
  if (!revision) return revision.take_error();
  Result<std::vector<std::string_view>> tracked = repository.tracked();
  if (!tracked) return tracked.take_error();
  Result<std::vector<std::string>> untracked = repository.untracked();
  if (!untracked) return untracked.take_error();
  // Which held paths git lists: the few held paths are looked up as the
  // listings go by.
  std::unordered_set<std::string_view> held_paths;
  // The sets hold views into `held`, `tracked` and `untracked`, which all stay alive until the
  // function returns.
  for (const HeldFile& file : held) held_paths.insert(file.path);
  std::unordered_set<std::string_view> listed;
  for (std::string_view path : *tracked) {
    if (held_paths.count(path)) listed.insert(path);
  }
  for (const std::string& path : *untracked) {
    if (held_paths.count(path)) listed.insert(path);
  }

  FilesByPath result;
  result.revision = std::move(*revision);
  std::vector<EvidenceFile> candidates;
  const RepositoryFiles& files = repository.files();
  for (const HeldFile& file : held) {
    if (is_cancelled(repository.cancel())) return git_cancelled_error();
    std::optional<std::string> content;
    // Only listed paths are read, so an ignored or unlisted file that the service names is
    // reported as missing instead.
    if (listed.count(file.path) && !below_git_folder(file.path)) content = files.read(file.path);
    if (!content) {
      result.missing.push_back(file.path);
      continue;
    }
    candidates.push_back(EvidenceFile{file.path, std::move(*content), {}});
  }
  if (Status hashed = hash_contents(repository.format(), candidates); !hashed) {
    return hashed.take_error();
  }
  // The candidates carry empty hashes until hash_contents fills them, so the comparison must come
  // after it.
  result.files = changed_files_only(std::move(candidates), held);
  return result;
}

std::vector<EvidenceFile> changed_files_only(std::vector<EvidenceFile> candidates,
                                             const std::vector<HeldFile>& held) {
  std::unordered_map<std::string_view, const std::optional<std::string>*> held_hash;
  // The map points at the held hashes instead of copying them, so `held` must stay alive through
  // the erase below.
  for (const HeldFile& file : held) held_hash[file.path] = &file.content_hash;
  std::erase_if(candidates, [&](const EvidenceFile& file) {
    auto found = held_hash.find(file.path);
    // A candidate is dropped only when its path is held with a hash equal to the new one; an
    // unheld path, or a held one without a hash, stays.
    return found != held_hash.end() && *found->second && **found->second == file.hash;
  });
  return candidates;
}

}  // namespace nv::tessary
