/*
 * Reads files beneath a repository's top folder through one directory descriptor opened at
 * construction. Every lookup is relative to it, so when the open failed, each method reports
 * nothing or fails. entry_of stats the last component without following a link. open_regular
 * checks the file type before opening and again on the opened descriptor. read relies on
 * open_beneath and the size-limited reader, then keeps only evidence-like text.
 */
#include "tessary/review/repository_files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/beneath.h"
#include "common/regular_file.h"
#include "common/text.h"

namespace nv::tessary {

namespace {

// The entry at a plain relative path beneath `root`, its last component not
// followed; none when there is nothing or the path is not plain.
std::optional<struct stat> entry_of(int root, std::string_view path) {
  if (root < 0 || !is_plain_relative_path(path)) return std::nullopt;
  struct stat info {};
  std::string text(path);
  // A link at the end is reported as a link, so the S_ISREG checks reject it.
  if (::fstatat(root, text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

}  // namespace

RepositoryFiles::RepositoryFiles(const std::filesystem::path& root)
    : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

std::optional<std::string> RepositoryFiles::read(std::string_view path) const {
  if (root_.get() < 0) return std::nullopt;
  UniqueFd fd(open_beneath(root_.get(), path));
  if (fd.get() < 0) return std::nullopt;
  // A file that grows past the limit while it is read is refused too.
  Result<std::string> bytes = read_open_regular_file(fd.get(), kMaxEvidenceFileBytes);
  if (!bytes) return std::nullopt;
  // NUL is checked on its own because it is valid UTF-8.
  if (std::memchr(bytes->data(), '\0', bytes->size())) return std::nullopt;
  if (!is_valid_utf8(*bytes) || is_blank(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<uint64_t> RepositoryFiles::regular_file_size(std::string_view path) const {
  std::optional<struct stat> info = entry_of(root_.get(), path);
  if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
  return static_cast<uint64_t>(info->st_size);
}

Result<UniqueFd> RepositoryFiles::open_regular(std::string_view path) const {
  // entry_of can fail without a system call, and then errno stays 0, giving the plain-path message
  // instead of a stale error.
  errno = 0;
  std::optional<struct stat> info = entry_of(root_.get(), path);
  if (!info) return make_error(errno ? system_error_text(errno) : "not a plain relative path");
  if (!S_ISREG(info->st_mode)) return make_error("not a regular file");
  UniqueFd fd(open_beneath(root_.get(), path));
  if (fd.get() < 0) return make_error(system_error_text(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return make_error(system_error_text(errno));
  // The entry may have been swapped between the stat and the open, so the opened file is checked
  // too.
  if (!S_ISREG(opened.st_mode)) return make_error("not a regular file");
  return fd;
}

bool RepositoryFiles::has_entry(std::string_view path) const {
  return entry_of(root_.get(), path).has_value();
}

}  // namespace nv::tessary
