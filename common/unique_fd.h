// The one owner of a file descriptor: closed when the owner goes, or earlier
// through close(), which reports the failure a caller may need to see.
#pragma once

#include <unistd.h>

namespace nv {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Closes now; returns what ::close returned (0 when there was nothing to close).
  int close() {
    int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace nv
