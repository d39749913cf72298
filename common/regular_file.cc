#include "common/regular_file.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/unique_fd.h"

namespace nv {

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK so that opening a FIFO with no writer returns at once; the
  // type is then checked on the open descriptor, so nothing can be swapped
  // in between the check and the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return make_error(system_error_text(errno));
  return read_open_regular_file(fd.get(), max_bytes);
}

namespace {

// The size of the regular file open at `fd`; an error for anything else.
Result<std::size_t> regular_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return make_error(system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return make_error("not a regular file");
  return static_cast<std::size_t>(info.st_size);
}

// Reads into `bytes` from `filled` on until it is full or the file ends;
// the number of bytes it then holds.
Result<std::size_t> fill(int fd, std::string& bytes, std::size_t filled) {
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(system_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

}  // namespace

Result<std::string> read_open_regular_file(int fd, std::size_t max_bytes) {
  Result<std::size_t> size = regular_size(fd);
  if (!size) return size.take_error();
  auto too_large = [max_bytes] {
    return make_error("larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (*size > max_bytes) return too_large();
  // Room for one byte more than the size shows a file that grew since.
  std::string bytes(*size + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    Result<std::size_t> read = fill(fd, bytes, filled);
    if (!read) return read.take_error();
    filled = *read;
    if (filled < bytes.size()) break;
    if (bytes.size() > max_bytes) return too_large();
    bytes.resize(bytes.size() + std::min(bytes.size(), max_bytes - bytes.size() + 1));
  }
  bytes.resize(filled);
  return bytes;
}

Result<FileHead> read_open_regular_head(int fd, std::size_t bound) {
  if (Result<std::size_t> size = regular_size(fd); !size) return size.take_error();
  // One byte past the bound tells a file that goes on.
  std::string bytes(bound + 1, '\0');
  Result<std::size_t> filled = fill(fd, bytes, 0);
  if (!filled) return filled.take_error();
  FileHead head;
  head.cut = *filled > bound;
  bytes.resize(std::min(*filled, bound));
  head.text = std::move(bytes);
  return head;
}

}  // namespace nv
