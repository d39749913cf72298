#include "mcp/stdio_transport.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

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
    try {
      buf_.append(tmp, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      // The line being read does not fit in memory: what we have of it goes,
      // and with it the memory. The new bytes stay: they may end the line and
      // begin the next message.
      std::string().swap(buf_);
      scan_from_ = 0;
      skipping_ = Status::OutOfMemory;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }
}

// The line leaves by move, not by copy: it may be most of the memory the
// process may use. Only what follows it is copied.
std::string LineReader::take_line(size_t end) {
  std::string rest = buf_.substr(end + 1);
  std::string line = std::move(buf_);
  line.resize(end);
  buf_ = std::move(rest);
  scan_from_ = 0;
  return line;
}

LineReader::Next LineReader::next() {
  while (true) {
    size_t pos = buf_.find('\n', scan_from_);
    if (pos != std::string::npos) {
      if (skipping_ != Status::Line) {
        Status skipped = skipping_;
        skipping_ = Status::Line;
        buf_.erase(0, pos + 1);
        scan_from_ = 0;
        return {skipped, {}};
      }
      try {
        return {Status::Line, take_line(pos)};
      } catch (const std::bad_alloc&) {
        buf_.erase(0, pos + 1);
        scan_from_ = 0;
        return {Status::OutOfMemory, {}};
      }
    }
    if (skipping_ == Status::Line && buf_.size() > kMaxLine) skipping_ = Status::TooLong;
    // Drop what we have of a line being skipped and keep discarding until its end.
    if (skipping_ != Status::Line) buf_.clear();
    scan_from_ = buf_.size();
    if (!fill()) {
      if (skipping_ != Status::Line) {
        Status skipped = skipping_;
        skipping_ = Status::Line;
        buf_.clear();
        scan_from_ = 0;
        return {skipped, {}};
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
