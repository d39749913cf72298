#include "common/beneath.h"

#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nv {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Set once the kernel has said it has no openat2 (or a sandbox refuses it),
// so that later opens go straight to the walk.
std::atomic<bool> openat2_missing{false};

int open_by_walk(int root_fd, std::string_view path) {
  int dir = root_fd;
  for (;;) {
    size_t slash = path.find('/');
    const bool last = slash == std::string_view::npos;
    std::string component(path.substr(0, slash));
    int fd = last ? ::openat(dir, component.c_str(), kOpenFlags | O_NOFOLLOW)
                  : ::openat(dir, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    if (dir != root_fd) ::close(dir);
    errno = saved;
    if (fd < 0 || last) return fd;
    dir = fd;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  for (;;) {
    size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

int open_beneath(int root_fd, std::string_view path, bool by_walk) {
  if (!is_plain_relative_path(path)) {
    errno = EINVAL;
    return -1;
  }
  if (!by_walk && !openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    std::string text(path);
    long fd = ::syscall(SYS_openat2, root_fd, text.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    openat2_missing.store(true, std::memory_order_relaxed);
  }
  return open_by_walk(root_fd, path);
}

int open_folder_beneath(int dir_fd, std::string_view name, bool create, mode_t mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  const std::string component(name);
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir_fd, component.c_str(), kFolderFlags);
  if (fd < 0 && errno == ENOENT && create) {
    // Another writer may make it first; either way it is opened next.
    if (::mkdirat(dir_fd, component.c_str(), mode) != 0 && errno != EEXIST) return -1;
    fd = ::openat(dir_fd, component.c_str(), kFolderFlags);
  }
  if (fd >= 0 || (errno != ENOTDIR && errno != ELOOP)) return fd;
  // O_NOFOLLOW with O_DIRECTORY reports a link as ENOTDIR on some kernels and
  // ELOOP on others: the name's own type tells them apart.
  struct stat info {};
  const bool link = ::fstatat(dir_fd, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(info.st_mode);
  errno = link ? ELOOP : ENOTDIR;
  return -1;
}

}  // namespace nv
