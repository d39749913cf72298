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
  // Placed without replacing: an existing backup (or a link planted there)
  // is never written, and a backup is never seen half written.
  auto written = write_file_atomically(backup, text, {.mode = mode, .replace = false});
  if (written.ok()) return {};
  const WriteFailure& failure = written.failure();
  if (failure.step == WriteFailure::Step::kPlace && failure.code == EEXIST) return {};
  return make_error(failure.text());
}

}  // namespace nv::install
