// Reading a file that a repository holds (a design document, a report, a
// build file) without being stopped by what else a name can stand for: a
// FIFO or a device under a document's name would block the read or never
// end, so only regular files are read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "common/result.h"

namespace nv {

// The whole content of `path` when it is a regular file (links followed) of
// at most `max_bytes` bytes. The open never blocks; anything other than a
// regular file fails with "not a regular file", a larger file with "larger
// than {} bytes", an open or read failure with the system's description.
Result<std::string> read_regular_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The same for a file already open (for example beneath a folder, without
// following links): the descriptor must be a regular file, and a file that
// grows past `max_bytes` while it is read is refused too.
Result<std::string> read_open_regular_file(
    int fd, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The beginning of a file already open: at most `bound` bytes, and whether
// the file goes on past them. The descriptor must be a regular file.
struct FileHead {
  std::string text;
  bool cut = false;
};
Result<FileHead> read_open_regular_head(int fd, std::size_t bound);

}  // namespace nv
