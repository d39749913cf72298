#include "common/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace nv {

namespace {

std::filesystem::path own_temp_name(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path temp = path;
  temp += "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
  return temp;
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

// Puts `temp` at `path` only when that name is free. Linux renames without
// replacing in one step; elsewhere (or on a file system that cannot) a hard
// link does the same. Returns 0 or the error number.
int place_without_replacing(const std::filesystem::path& temp, const std::filesystem::path& path) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  if (::link(temp.c_str(), path.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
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
  const std::filesystem::path temp = how.temp ? *how.temp : own_temp_name(path);
  auto fail = [&](WriteFailure::Step step, int code) -> WriteStatus {
    ::unlink(temp.c_str());
    return WriteFailure{step, code, temp};
  };

  mode_t mode = how.mode & 07777;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode &= existing.st_mode & 07777;
  }

  // A sibling left behind by a crash goes first; whatever cannot be unlinked
  // (a folder, say) makes the exclusive create fail with its own error.
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return WriteFailure{WriteFailure::Step::kTemporary, errno, temp};
  if (::fchmod(fd.get(), mode) != 0) return fail(WriteFailure::Step::kTemporary, errno);
  if (int code = write_all(fd.get(), contents); code != 0) {
    return fail(WriteFailure::Step::kTemporary, code);
  }
  if (::fsync(fd.get()) != 0) return fail(WriteFailure::Step::kTemporary, errno);
  if (fd.close() != 0) return fail(WriteFailure::Step::kTemporary, errno);

  if (how.replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(WriteFailure::Step::kPlace, errno);
  } else if (int code = place_without_replacing(temp, path); code != 0) {
    return fail(WriteFailure::Step::kPlace, code);
  }
  return {};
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
