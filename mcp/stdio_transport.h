// Framing of newline-delimited messages on file descriptors: a reader that
// yields one line at a time with a bound on its length, and an output
// channel that writes whole lines under one lock, so concurrent answers never
// interleave.
#pragma once

#include <mutex>
#include <string>

namespace nv::mcp {

class LineReader {
 public:
  // Lines longer than this are skipped whole and reported as TooLong.
  static constexpr size_t kMaxLine = 64u << 20;

  explicit LineReader(int fd) : fd_(fd) {}

  // OutOfMemory: a line that did not fit in the memory the process may use,
  // skipped whole like one too long.
  enum class Status { Line, TooLong, OutOfMemory, End };
  struct Next {
    Status status = Status::Line;
    std::string text;
  };
  // The next line without its line feed. A last line without a line feed
  // still counts; End comes when the input is exhausted (or unreadable).
  Next next();

 private:
  bool fill();
  std::string take_line(size_t end);

  int fd_;
  std::string buf_;
  size_t scan_from_ = 0;
  bool eof_ = false;
  // Status::Line, or why the line being read is being skipped.
  Status skipping_ = Status::Line;
};

class OutputChannel {
 public:
  explicit OutputChannel(int fd) : fd_(fd) {}
  // Writes `line` and a line feed as one unit. After a failed write the
  // channel stays closed and later writes are dropped. Returns false on failure.
  bool write_line(const std::string& line);
  int last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
  }

 private:
  int fd_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  int last_error_ = 0;
};

}  // namespace nv::mcp
