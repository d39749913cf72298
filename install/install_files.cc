#include "install/install_files.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace nv::install {

namespace {

Error system_error(int code) {
  return make_error(system_error_text(code));
}

// Writes all of `bytes`, flushes them to disk and closes the file.
Status write_all_and_sync(UniqueFd& fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return system_error(errno);
  if (fd.close() != 0) return system_error(errno);
  return {};
}

}  // namespace

Result<ConfigText> read_config_text(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  ConfigText out{{}, static_cast<mode_t>(st.st_mode & 0777)};
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  if (!is_valid_utf8(out.text)) return make_error("the file is not valid UTF-8");
  return out;
}

Status save_backup_once(const std::filesystem::path& backup, std::string_view text, mode_t mode) {
  // O_EXCL makes "nothing there yet" and "create it" one step, so an
  // existing backup (or a link planted there) is never written.
  UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    if (errno == EEXIST) return {};
    return system_error(errno);
  }
  Status written = write_all_and_sync(fd, text);
  if (!written) ::unlink(backup.c_str());
  return written;
}

Status write_temp_file(const std::filesystem::path& temp, std::string_view bytes, mode_t mode) {
  // A sibling left by an earlier failed replace goes first; whatever cannot
  // be unlinked (a folder, say) makes the exclusive create fail with its
  // own description.
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return system_error(errno);
  // The creation mode was narrowed by the umask; the new file should carry
  // exactly the permissions of the one it replaces.
  if (::fchmod(fd.get(), mode) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return system_error(code);
  }
  Status written = write_all_and_sync(fd, bytes);
  if (!written) ::unlink(temp.c_str());
  return written;
}

Status rename_over(const std::filesystem::path& temp, const std::filesystem::path& path) {
  if (std::rename(temp.c_str(), path.c_str()) != 0) return system_error(errno);
  return {};
}

}  // namespace nv::install
