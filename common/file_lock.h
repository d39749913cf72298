// An exclusive lock on a lock file, held for as long as its owner lives. It
// orders the changes of files that several processes share (several agents
// each start their own server on one state folder) and the threads of each
// process alike.
#pragma once

#include <filesystem>
#include <mutex>

#include "common/result.h"

namespace nv {

class FileLock {
 public:
  // Opens `path` (created owner-only when missing; a symbolic link or
  // anything but a regular file at that name is refused, never followed) and
  // waits until this process's other holders and every other process have
  // let go of it. The error is the system's text.
  static Result<FileLock> acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Lets go: the other processes first, then this process's threads.
  ~FileLock();

 private:
  FileLock(std::unique_lock<std::mutex> threads, int fd);
  void release();

  // Held before the file lock and let go after it: where the file lock is
  // emulated per process (flock on NFS becomes a POSIX record lock), it would
  // not keep two threads of one process apart.
  std::unique_lock<std::mutex> threads_;
  int fd_ = -1;
};

}  // namespace nv
