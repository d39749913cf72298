#include "mcp/stdio_transport.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace nv::mcp {

namespace {

// Some parents hand over non-blocking pipes; wait for them instead of taking
// "try again" for the end of input or a broken output.
void wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool LineReader::fill() {
  if (eof_) return false;
  char tmp[65536];
  while (true) {
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_for(fd_, POLLIN);
      continue;
    }
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

LineReader::Next LineReader::next() {
  bool skipping = false;
  while (true) {
    size_t pos = buf_.find('\n', scan_from_);
    if (pos != std::string::npos) {
      if (skipping) {
        buf_.erase(0, pos + 1);
        scan_from_ = 0;
        return {Status::TooLong, {}};
      }
      std::string line = buf_.substr(0, pos);
      buf_.erase(0, pos + 1);
      scan_from_ = 0;
      return {Status::Line, std::move(line)};
    }
    if (buf_.size() > kMaxLine) {
      // Drop what we have of the oversized line and keep discarding until its end.
      skipping = true;
      buf_.clear();
    }
    scan_from_ = buf_.size();
    if (!fill()) {
      if (skipping) {
        buf_.clear();
        scan_from_ = 0;
        return {Status::TooLong, {}};
      }
      if (buf_.empty()) return {Status::End, {}};
      std::string line = std::move(buf_);
      buf_.clear();
      scan_from_ = 0;
      return {Status::Line, std::move(line)};
    }
  }
}

bool OutputChannel::write_line(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  std::string data = line;
  data.push_back('\n');
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(fd_, POLLOUT);
        continue;
      }
      last_error_ = errno;
      closed_ = true;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace nv::mcp
