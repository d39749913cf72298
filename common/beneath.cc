#include "common/beneath.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Without openat2: ".." is taken lexically (it cannot rise above the folder,
// and with no link followed it names the folder the walk came through), and
// every other component is opened without following a link.
int open_path_by_walk(int root_fd, std::string_view path) {
  const std::filesystem::path normal = std::filesystem::path(std::string(path)).lexically_normal();
  std::vector<std::string> components;
  for (const auto& component : normal) {
    const std::string& name = component.native();
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    if (!name.empty() && name != ".") components.push_back(name);
  }
  if (components.empty()) return ::openat(root_fd, ".", O_PATH | O_CLOEXEC);
  int dir = root_fd;
  for (size_t i = 0; i < components.size(); ++i) {
    int fd = ::openat(dir, components[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    if (dir != root_fd) ::close(dir);
    if (fd < 0) {
      errno = saved;
      return -1;
    }
    struct stat info {};
    saved = ::fstat(fd, &info) != 0 ? errno : S_ISLNK(info.st_mode) ? ELOOP : 0;
    if (saved == 0 && i + 1 < components.size() && !S_ISDIR(info.st_mode)) saved = ENOTDIR;
    if (saved != 0) {
      ::close(fd);
      errno = saved;
      return -1;
    }
    dir = fd;
  }
  return dir;
}

// The path opened by openat2 beneath `root_fd` with `flags` and `resolve`;
// none where the kernel has no openat2 (or a sandbox refuses it), which
// later calls then do not ask again.
std::optional<int> open_by_openat2(int root_fd, const std::string& path, uint64_t flags,
                                   uint64_t resolve) {
  if (openat2_missing.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  // A rename elsewhere while ".." is resolved makes the kernel ask for a
  // retry rather than risk an escape.
  long fd = -1;
  int attempts = 0;
  do {
    fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN && ++attempts < 8);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  openat2_missing.store(true, std::memory_order_relaxed);
  return std::nullopt;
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
  if (!by_walk) {
    if (std::optional<int> fd = open_by_openat2(root_fd, std::string(path), kOpenFlags,
                                                RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS)) {
      return *fd;
    }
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

void FolderListingCloser::operator()(DIR* listing) const {
  ::closedir(listing);
}

FolderListing list_folder(int fd) {
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    const int code = errno;
    ::close(fd);
    errno = code;
  }
  return FolderListing(listing);
}

int open_path_beneath(int root_fd, std::string_view path, bool by_walk) {
  if ((!path.empty() && path.front() == '/') || path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  if (!by_walk) {
    const std::string text = path.empty() ? std::string(".") : std::string(path);
    if (std::optional<int> fd = open_by_openat2(root_fd, text, O_PATH | O_CLOEXEC,
                                                RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS)) {
      return *fd;
    }
  }
  return open_path_by_walk(root_fd, path);
}

}  // namespace nv
