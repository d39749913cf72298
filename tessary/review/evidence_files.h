// Which repository files the evaluate tool sends as evidence and how it reads
// them: the one gate that turns a file into evidence text (or refuses it), the
// source snapshot chosen by fixed tables and cut to 300 files and 2 MiB, the
// evidence the service says it holds, and the comparison of that with the
// working tree.
//
// Every file is opened beneath the repository's top folder without following
// a symbolic link in any component, and only regular files are read: a path
// that the service names can never make us read, and upload, a file outside
// the repository, nor block on a FIFO or a device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancellation.h"
#include "common/json.h"
#include "common/result.h"
#include "tessary/review/evidence_file.h"
#include "tessary/review/repository.h"
#include "tessary/review/repository_files.h"

namespace nv::tessary {

inline constexpr size_t kMaxSnapshotFiles = 300;
inline constexpr uint64_t kMaxSnapshotBytes = 2097152;

struct SourceSnapshot {
  std::vector<EvidenceFile> files;  // in snapshot order
  std::string revision;             // of the working tree
  uint64_t skipped = 0;             // listed source files left out
  uint64_t total_bytes = 0;         // of the contents in `files`
};

struct HeldFile {
  std::string path;
  std::optional<std::string> content_hash;
  bool operator==(const HeldFile&) const = default;
};

// What the service reports it holds for a project.
struct HeldEvidence {
  std::optional<std::string> revision;
  std::vector<HeldFile> files;  // in the service's order
};

struct FilesByPath {
  std::vector<EvidenceFile> files;   // readable held files whose hash differs, in held order
  std::vector<std::string> missing;  // held paths that cannot be read as evidence, in held order
  std::string revision;              // of the working tree
};

// Sets each file's hash to git's object hash of its content.
Status hash_contents(ObjectFormat format, std::vector<EvidenceFile>& files);

// RepositoryFiles::read for one file.
std::optional<std::string> read_evidence_file(const std::filesystem::path& root,
                                              std::string_view path);

// The paths of a NUL-separated "ls-files" listing that belong in a snapshot,
// one at a time in listing order: not below an excluded folder (target,
// node_modules, build, dist, out, .git, .idea, vendor, reviews, __pycache__,
// .venv, at any depth), not a lock file, and either a build file or a file
// with a source extension.
class SourceFiles {
 public:
  explicit SourceFiles(std::string_view listing) : rest_(listing) {}
  // The next such path; none when the listing is used up.
  std::optional<std::string> next();

 private:
  std::string_view rest_;
};

// The snapshot's sort key: kind 0 for build files, 1 for main sources, 2 for
// tests, 3 for the rest, then the path's bytes.
struct FileKind {
  int kind = 3;
  std::string_view path;
  auto operator<=>(const FileKind&) const = default;
};
FileKind file_kind(std::string_view path);

// The repository's source, build files first, cut to kMaxSnapshotFiles files
// and kMaxSnapshotBytes of content; a file left out leaves room for a later,
// smaller one. The listing is the tracked files and the untracked, not
// ignored ones.
Result<SourceSnapshot> source_snapshot(const std::filesystem::path& folder,
                                       const CancelToken* cancel = nullptr);
Result<SourceSnapshot> source_snapshot(Repository& repository);

// The service's answer to the evidence listing, read leniently: whatever it
// does not understand is left out.
HeldEvidence read_held_evidence(const Json& answer);
// The elements of the answer's "files" array that are objects with a string "path".
std::vector<HeldFile> held_files(const Json& files);

// The held files read again from the working tree: those whose hash differs
// from the held one, and those that can no longer be read. The service names
// the paths, so a path is read only when git lists it as tracked, or as
// untracked and not ignored, and never below a ".git" folder: an ignored
// secret, or the repository's own configuration, counts as missing.
Result<FilesByPath> files_by_path(const std::filesystem::path& folder,
                                  const std::vector<HeldFile>& held,
                                  const CancelToken* cancel = nullptr);
Result<FilesByPath> files_by_path(Repository& repository, const std::vector<HeldFile>& held);
// The candidates whose hash is not the one held for their path (the later
// entry counts when the held list names a path twice; no hash counts as different).
std::vector<EvidenceFile> changed_files_only(std::vector<EvidenceFile> candidates,
                                             const std::vector<HeldFile>& held);

}  // namespace nv::tessary
