#include "tessary/review/regular_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/unique_fd.h"

namespace nv::tessary {

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK so that opening a FIFO with no writer returns at once; the
  // type is then checked on the open descriptor, so nothing can be swapped
  // in between the check and the read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return make_error(system_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return make_error(system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return make_error("not a regular file");

  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(system_error_text(errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return make_error("larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace nv::tessary
