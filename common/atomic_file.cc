#include "common/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/beneath.h"
#include "common/unique_fd.h"

namespace nv {

namespace {

// "{name}.{pid}.{n}.tmp": a name of this write's own, so that concurrent
// writers, in this process or another, never share one.
std::string own_temp_name(const std::string& name) {
  static std::atomic<unsigned long> counter{0};
  return name + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `name` is one that own_temp_name gives a write of `target`:
// "{target}.{digits}.{digits}.tmp".
bool is_own_temp_name(std::string_view name, std::string_view target) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= target.size() + 1 + kSuffix.size() || !name.starts_with(target) ||
      name[target.size()] != '.' || !name.ends_with(kSuffix)) {
    return false;
  }
  std::string_view numbers = name.substr(target.size() + 1);
  numbers.remove_suffix(kSuffix.size());
  const size_t dot = numbers.find('.');
  return dot != std::string_view::npos && is_digits(numbers.substr(0, dot)) &&
         is_digits(numbers.substr(dot + 1));
}

// Returns 0 or the error number.
int write_all(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<size_t>(n);
  }
  return 0;
}

// The bytes of an open file, flushed to disk. Returns 0 or the error number.
int fill_and_flush(int fd, mode_t mode, std::string_view contents) {
  if (::fchmod(fd, mode) != 0) return errno;
  if (int code = write_all(fd, contents); code != 0) return code;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// Gives the unnamed file `fd` the name `name` in `dir_fd`, never replacing.
// The /proc link is the documented way for anyone; AT_EMPTY_PATH needs a
// capability on older kernels but works without /proc. Returns 0 or the
// error number of the first way.
int link_unnamed(int fd, int dir_fd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int first = errno;
  if (first != ENOENT) return first;
  if (::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return first;
}

// Puts `temp` at `name` (both relative to `dir_fd`) only when that name is
// free. Linux renames without replacing in one step; elsewhere (or on a file
// system that cannot) a hard link does the same. Returns 0 or the error number.
int place_without_replacing(int dir_fd, const std::string& temp, const std::string& name) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  if (::linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0) != 0) return errno;
  ::unlinkat(dir_fd, temp.c_str(), 0);
  return 0;
}

// The whole file `name` through the temporary sibling `temp` (both relative
// to `dir_fd`): a stale sibling is unlinked first, never written through;
// the new one is created exclusively with `mode`, filled, flushed and put in
// place by rename (`replace`) or without replacing; on failure it is removed.
WriteStatus write_through_sibling(int dir_fd, const std::string& temp, const std::string& name,
                                  std::string_view contents, mode_t mode, bool replace) {
  auto fail = [&](WriteFailure::Step step, int code) -> WriteStatus {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return WriteFailure{step, code, temp};
  };
  // Whatever cannot be unlinked (a folder, say) makes the exclusive create
  // fail with its own error.
  ::unlinkat(dir_fd, temp.c_str(), 0);
  UniqueFd fd(
      ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return WriteFailure{WriteFailure::Step::kTemporary, errno, temp};
  if (int code = fill_and_flush(fd.get(), mode, contents); code != 0) {
    return fail(WriteFailure::Step::kTemporary, code);
  }
  if (fd.close() != 0) return fail(WriteFailure::Step::kTemporary, errno);
  if (replace) {
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
      return fail(WriteFailure::Step::kPlace, errno);
    }
  } else if (int code = place_without_replacing(dir_fd, temp, name); code != 0) {
    return fail(WriteFailure::Step::kPlace, code);
  }
  return {};
}

}  // namespace

std::string WriteFailure::text() const {
  return system_error_text(code);
}

std::string system_error_text(int code) {
  return std::strerror(code);
}

WriteStatus write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                  const FileWrite& how) {
  const std::string temp = how.temp ? how.temp->native() : own_temp_name(path.native());
  mode_t mode = how.mode & 07777;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode &= existing.st_mode & 07777;
  }
  return write_through_sibling(AT_FDCWD, temp, path.native(), contents, mode, how.replace);
}

WriteStatus write_new_file_in(int dir_fd, std::string_view name, std::string_view contents,
                              mode_t mode, bool with_sibling) {
  const std::string file_name(name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return WriteFailure{WriteFailure::Step::kTemporary, EINVAL, {}};
  }
  mode &= 07777;
  if (with_sibling) {
    return write_through_sibling(dir_fd, own_temp_name(file_name), file_name, contents, mode,
                                 false);
  }
  UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    // The file system (or the kernel) has no unnamed files: a temporary
    // sibling stands in, which only a killed process can leave behind.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return write_through_sibling(dir_fd, own_temp_name(file_name), file_name, contents, mode,
                                   false);
    }
    return WriteFailure{WriteFailure::Step::kTemporary, errno, {}};
  }
  // Until it is linked, the file goes with its descriptor: nothing to remove.
  if (int code = fill_and_flush(fd.get(), mode, contents); code != 0) {
    return WriteFailure{WriteFailure::Step::kTemporary, code, {}};
  }
  if (int code = link_unnamed(fd.get(), dir_fd, file_name); code != 0) {
    return WriteFailure{WriteFailure::Step::kPlace, code, {}};
  }
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string target = path.filename().native();
  if (target.empty()) return;
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  FolderListing dir = list_folder(fd);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_own_temp_name(entry->d_name, target)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
    // Without AT_REMOVEDIR a folder swapped in meanwhile is refused, and a
    // link is removed itself, never what it points to.
    ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
  }
}

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return make_error(system_error_text(errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(system_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto read = read_file_if_present(path);
  if (!read) return read.take_error();
  if (!read->has_value()) return make_error(system_error_text(ENOENT));
  return std::move(**read);
}

}  // namespace nv
