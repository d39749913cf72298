// Changes of the files in the state folder that several server processes
// share (every agent starts its own server on the one folder). Each change
// is a read-modify-write under one lock for the whole folder: the file is
// read afresh under the lock, only the caller's own change is applied to
// what it holds, and the result replaces it whole through the one file
// writer. A file that cannot be read as what it should hold counts as empty
// to its reader, but its bytes are kept beside it before it is replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_lock.h"
#include "common/result.h"

namespace nv::tessary {

// The lock file of a state folder: created owner-only, never followed
// through a link.
inline constexpr const char* kStateLockName = "state.lock";

// Waits for the lock of the existing state folder `folder`. Error: "could
// not lock {lock file}: {error}".
Result<FileLock> lock_state_folder(const std::filesystem::path& folder);

// The bytes of an unusable state file are kept here ("{name}.bad"), each
// copy replacing the one before.
std::filesystem::path bad_copy_path(const std::filesystem::path& path);

// One change of one state file. The lock is held from `begin` until the
// change is destroyed; `commit` writes at most once.
class StateFileChange {
 public:
  // Creates the file's folder (owner-only) when missing, takes the folder's
  // lock, removes the temporary siblings of the file and of its ".bad" copy
  // that a writer which died mid-write left behind, and reads the file.
  // Errors: the system's text when the folder cannot be made; the lock's
  // error.
  static Result<StateFileChange> begin(const std::filesystem::path& path);

  // What the file holds now; none when it is missing or cannot be read.
  const std::optional<std::string>& text() const { return text_; }
  // Says that what `text` holds is not what the file should hold: `commit`
  // then keeps it beside the file before replacing it.
  void set_unusable() { unusable_ = true; }

  // Replaces the file whole with `contents` (mode 0600, a temporary name of
  // this call's own). An unusable or unreadable file is first kept at its
  // `.bad` sibling; when that fails, the file is left as it is. The error is
  // the system's text, or "could not keep the unreadable {name} at {bad}:
  // {error}".
  Status commit(std::string_view contents);

 private:
  StateFileChange(std::filesystem::path path, FileLock lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  Status keep_unusable_file() const;

  std::filesystem::path path_;
  FileLock lock_;
  std::optional<std::string> text_;
  bool unreadable_ = false;  // something is at the name that could not be read
  bool unusable_ = false;
};

}  // namespace nv::tessary
