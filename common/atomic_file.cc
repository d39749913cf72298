#include "common/atomic_file.h"
#include "common/unique_fd.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nv {

std::string system_error_text(int code) {
  return std::strerror(code);
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                             std::string_view temp_suffix, mode_t mode) {
  std::filesystem::path temp = path;
  temp += std::string(temp_suffix);
  auto fail = [&](int code) -> Status {
    ::unlink(temp.c_str());
    return make_error(system_error_text(code));
  };
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return make_error(system_error_text(errno));
  // A stale sibling may have had other permissions.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return make_error(system_error_text(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(system_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace nv
