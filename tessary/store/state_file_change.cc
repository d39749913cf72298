#include "tessary/store/state_file_change.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/text.h"
#include "tessary/store/state_folder.h"

namespace nv::tessary {

Result<FileLock> lock_state_folder(const std::filesystem::path& folder) {
  std::filesystem::path lock_path = folder / kStateLockName;
  auto lock = FileLock::acquire(lock_path);
  if (!lock)
    return make_error("could not lock " + path_text(lock_path) + ": " + lock.error().message);
  return lock;
}

std::filesystem::path bad_copy_path(const std::filesystem::path& path) {
  std::filesystem::path bad = path;
  bad += ".bad";
  return bad;
}

Result<StateFileChange> StateFileChange::begin(const std::filesystem::path& path) {
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (auto made = create_private_folder(folder); !made) return made.take_error();
  auto lock = lock_state_folder(folder);
  if (!lock) return lock.take_error();
  // Every change of this file, and of its ".bad" copy, is made under the
  // lock now held: a temporary sibling present now was left by a writer that
  // died mid-write, and nothing else would ever remove it.
  remove_stale_temporaries(path);
  remove_stale_temporaries(bad_copy_path(path));
  StateFileChange change(path, std::move(lock).value());
  if (auto text = read_file(path)) {
    change.text_ = std::move(text).value();
  } else {
    // A missing file is simply empty; anything else standing at the name
    // (but a folder, which no write would replace) holds bytes to keep.
    struct stat info {};
    change.unreadable_ = ::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
  }
  return change;
}

Status StateFileChange::keep_unusable_file() const {
  std::filesystem::path bad = bad_copy_path(path_);
  auto fail = [&](const std::string& why) {
    return make_error("could not keep the unreadable " + path_text(path_) + " as " +
                      path_text(bad) + ": " + why);
  };
  if (unusable_ && text_) {
    if (auto kept = write_file_atomically(bad, *text_, {.mode = 0600}); !kept) {
      return fail(kept.failure().text());
    }
  } else if (unreadable_) {
    // Bytes that cannot be read are moved aside whole instead of copied.
    if (std::rename(path_.c_str(), bad.c_str()) != 0) return fail(system_error_text(errno));
  }
  return {};
}

Status StateFileChange::commit(std::string_view contents) {
  if (auto kept = keep_unusable_file(); !kept) return kept;
  if (auto written = write_file_atomically(path_, contents, {.mode = 0600}); !written) {
    return make_error(written.failure().text());
  }
  // What was kept is no longer what the file holds.
  text_ = std::string(contents);
  unusable_ = false;
  unreadable_ = false;
  return {};
}

}  // namespace nv::tessary
