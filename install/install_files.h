// The installer's file work on the agents' configuration files: reading one
// with its permissions and the one-time backup. The files can hold API keys, so every file made
// here gets the permissions of the file it copies, never wider.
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

// The file that `path` stands for: `path` itself, or, when `path` is a
// symbolic link (dotfiles kept in their own repository), the file at the end
// of its chain of links, each relative target taken from its link's folder.
// That file is the one read and replaced, in its own folder, so the link
// stays a link. It need not exist. Fails only on a chain that does not end
// (the system's text).
Result<std::filesystem::path> config_file_target(const std::filesystem::path& path);

// Writes `text` to `backup` only when nothing exists there yet, through the
// one file writer with `mode`, placed without replacing: an existing file
// (or link) is never touched, and a failed write leaves nothing behind, so a
// later run can make a whole backup.
Status save_backup_once(const std::filesystem::path& backup, std::string_view text, mode_t mode);

}  // namespace nv::install
