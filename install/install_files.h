// The installer's file work on the agents' configuration files: reading one
// with its permissions, the one-time backup, and the replacement through a
// temporary sibling. The files can hold API keys, so every file made here
// gets the permissions of the file it copies, never wider.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/result.h"

namespace nv::install {

// Permissions of a configuration file that the installer creates.
inline constexpr mode_t kNewConfigMode = 0600;

struct ConfigText {
  std::string text;  // valid UTF-8
  mode_t mode;       // the file's permission bits
};

// Reads a whole file, which must be valid UTF-8, with its permission bits.
// The error is the system's description (or says the text is not UTF-8).
Result<ConfigText> read_config_text(const std::filesystem::path& path);

// Writes `text` to `backup` only when nothing exists there yet: the file is
// created exclusively with `mode` (never following a link) and flushed to
// disk, and an existing file is never touched. A backup that cannot be
// written completely is removed again, so a later run can make a whole one.
Status save_backup_once(const std::filesystem::path& backup, std::string_view text, mode_t mode);

// Writes `bytes` to the fresh file `temp` with exactly `mode` and flushes it
// to disk. A stale file at `temp` is unlinked first rather than written
// through, so a link left there cannot redirect the write.
Status write_temp_file(const std::filesystem::path& temp, std::string_view bytes, mode_t mode);

// Renames `temp` over `path`. The error is the system's description.
Status rename_over(const std::filesystem::path& temp, const std::filesystem::path& path);

}  // namespace nv::install
