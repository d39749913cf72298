// Whole-file replacement that never leaves a half-written file behind: the
// new content goes to a temporary sibling, is flushed to disk and is then
// renamed over the target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/result.h"

namespace nv {

// Writes `contents` to `path` through the sibling `path` + `temp_suffix`,
// created (or truncated) with permissions `mode`, never following a link.
// On failure the sibling is removed, the target is left as it was, and the
// error names the failing step with the system's description.
Status write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                             std::string_view temp_suffix = ".tmp", mode_t mode = 0600);

// Reads a whole file. The error carries the system's description.
Result<std::string> read_file(const std::filesystem::path& path);

// The system's description of errno `code` ("No such file or directory").
std::string system_error_text(int code);

}  // namespace nv
