/*
 * Does the installer's file work with POSIX calls: it reads a configuration file whole along with
 * its permission bits, follows a chain of symbolic links to the file that is actually edited, and
 * places a one-time backup without ever replacing what is already there. Failures come back as
 * errors carrying the system's text for errno.
 */
#include "install/install_files.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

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

}  // namespace

Result<ConfigText> read_config_text(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  // Only the nine permission bits are kept, so the file type and the setuid, setgid and sticky
  // bits never reach a file later written with this mode.
  ConfigText out{{}, static_cast<mode_t>(st.st_mode & 0777)};
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  if (!is_valid_utf8(out.text)) return make_error("the file is not valid UTF-8");
  return out;
}

Result<std::filesystem::path> config_file_target(const std::filesystem::path& path) {
  // The limit the system itself puts on a chain of links.
  constexpr int kMaxLinks = 40;
  std::filesystem::path current = path;
  // Runs 41 times at most: a chain of 40 links is followed to its end, while a 41st link ends in
  // ELOOP.
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    // A path that cannot be examined, such as one that does not exist yet, is returned as it is,
    // so a file still to be created is a valid target.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(current, ec);
    if (ec) return make_error(ec.message());
    // A relative target is joined to the link's own folder, e.g. ~/.cursor/mcp.json ->
    // ../dotfiles/mcp.json gives ~/.cursor/../dotfiles/mcp.json.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return system_error(ELOOP);
}

Status save_backup_once(const std::filesystem::path& backup, std::string_view text, mode_t mode) {
  // Placed without replacing: an existing backup (or a link planted there)
  // is never written, and a backup is never seen half written.
  auto written = write_file_atomically(backup, text, {.mode = mode, .replace = false});
  if (written.ok()) return {};
  const WriteFailure& failure = written.failure();
  // EEXIST while placing means a backup is already there, which counts as success, since only the
  // first run's copy is kept.
  if (failure.step == WriteFailure::Step::kPlace && failure.code == EEXIST) return {};
  return make_error(failure.text());
}

}  // namespace nv::install
