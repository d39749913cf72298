// Files beneath one repository's top folder, which it holds open. Every file
// is opened beneath it without following a symbolic link in any component,
// and only regular files are read: a path that the service or the repository
// names can never make us read a file outside the repository, nor block on a
// FIFO or a device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace nv::tessary {

// The largest file that can be evidence, in bytes on disk.
inline constexpr uint64_t kMaxEvidenceFileBytes = 262144;

class RepositoryFiles {
 public:
  explicit RepositoryFiles(const std::filesystem::path& root);

  // The evidence text of a repository-relative path: the whole file when it
  // is a regular file of at most kMaxEvidenceFileBytes holding valid UTF-8,
  // no NUL and something besides white space; none otherwise. A path that is
  // empty, absolute or has an empty, "." or ".." component, or that passes
  // through a symbolic link, is never opened.
  std::optional<std::string> read(std::string_view path) const;

  // The size of a regular file at the path, read without following a
  // symbolic link at its end and without opening it; none for anything else.
  std::optional<uint64_t> regular_file_size(std::string_view path) const;

  // The file at the path, opened for reading only when it is a regular file
  // (checked before it is opened, so that a FIFO or a device never is, and
  // again once it is). Fails with the system's text or "not a regular file".
  Result<UniqueFd> open_regular(std::string_view path) const;

  // Whether anything stands at the path (a link is not followed).
  bool has_entry(std::string_view path) const;

 private:
  UniqueFd root_;
};

}  // namespace nv::tessary
