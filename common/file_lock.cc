#include "common/file_lock.h"

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"

namespace nv {

namespace {

// One mutex per lock path for the life of the process; a process uses a
// handful of lock files at most.
std::mutex& threads_mutex(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::mutex> registry;
  std::lock_guard guard(registry_mutex);
  return registry[path.lexically_normal().native()];
}

}  // namespace

FileLock::FileLock(std::unique_lock<std::mutex> threads, int fd)
    : threads_(std::move(threads)), fd_(fd) {}

FileLock::FileLock(FileLock&& other) noexcept
    : threads_(std::move(other.threads_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    threads_ = std::move(other.threads_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  // Closing the descriptor drops the file lock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (threads_.owns_lock()) threads_.unlock();
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  std::unique_lock threads(threads_mutex(path));
  // Non-blocking open: a FIFO planted at the name must not hang the opener.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return make_error(system_error_text(errno));
  // From here the lock owns the descriptor, also when it is given up at once.
  FileLock lock(std::move(threads), fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return make_error(system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return make_error("not a regular file");
  // Each holder opens its own descriptor, so flock orders holders of one
  // process as it orders processes.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return make_error(system_error_text(errno));
  }
  return lock;
}

}  // namespace nv
