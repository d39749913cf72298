// The one writer of whole files (state files, agent configurations, review
// reports), and the matching whole-file reader. Its policy:
// - the new bytes go to a temporary sibling, created exclusively (O_EXCL,
//   never through a symbolic link at that name) with the mode the caller
//   gives, narrowed to the mode of the file it replaces when that is
//   narrower, and set with fchmod so the umask does not change it;
// - the sibling is flushed to disk before it takes the file's place;
// - it takes that place by rename (replacing whatever is there) or by link
//   (creating the file only when the name is free), as the caller asks;
// - on any failure the sibling is removed and the target is as it was.
// A stale sibling left by a crash at the same temporary name is unlinked
// first, never written through; those at other names are removed by
// remove_stale_temporaries. New files in a folder held open (review reports)
// have a writer of their own, which names a file only once it is whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/result.h"

namespace nv {

struct FileWrite {
  // Permission bits of the new file.
  mode_t mode = 0600;
  // The temporary sibling. None: a name of this call's own beside the
  // target ("{name}.{pid}.{n}.tmp"), so that concurrent writers, in this
  // process or another, never share one.
  std::optional<std::filesystem::path> temp;
  // False: the file is created only when its name is free; a taken name
  // fails at the place step with EEXIST and the existing file is untouched.
  bool replace = true;
};

// Which step failed and the system's error number.
struct WriteFailure {
  enum class Step {
    kTemporary,  // creating, writing or flushing the temporary sibling
    kPlace,      // renaming or linking it into place
  };
  Step step = Step::kTemporary;
  int code = 0;
  std::filesystem::path temp;  // the sibling that was used

  // The system's description of `code`.
  std::string text() const;
};

class [[nodiscard]] WriteStatus {
 public:
  WriteStatus() = default;
  WriteStatus(WriteFailure failure) : failure_(std::move(failure)) {}
  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }
  const WriteFailure& failure() const { return *failure_; }

 private:
  std::optional<WriteFailure> failure_;
};

// Writes `contents` as the whole file `path` under the policy above.
WriteStatus write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                  const FileWrite& how = {});

// Writes `contents` as the new file `name` (one component) in the folder
// `dir_fd`, which is never replaced: the file has no name until it is whole
// and flushed (O_TMPFILE), and is then linked in, so neither a failure nor a
// killed process leaves part of it behind. A taken name fails at the place
// step with EEXIST. Where the file system has no unnamed files, or with
// `with_sibling` (for tests), a temporary sibling created exclusively stands
// in, as for write_file_atomically: removed on failure, but a killed process
// can leave it. The mode is set with fchmod, so the umask does not change it.
WriteStatus write_new_file_in(int dir_fd, std::string_view name, std::string_view contents,
                              mode_t mode, bool with_sibling = false);

// Removes the temporary siblings that writes of `path` under their own
// temporary names ("{name}.{pid}.{n}.tmp") left behind when their process
// died mid-write; such a sibling may hold what the file held, secrets
// included. Only names of exactly that pattern go, and only regular files and
// links (unlinked, never followed); everything else stays. The caller must
// know that no write of `path` is under way: it holds the lock that every
// writer of the file holds. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& path);

// Reads a whole file. The error carries the system's description.
Result<std::string> read_file(const std::filesystem::path& path);

// The same, with none for a file that does not exist.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// The system's description of errno `code` ("No such file or directory").
std::string system_error_text(int code);

}  // namespace nv
