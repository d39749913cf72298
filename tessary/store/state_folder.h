// The one folder where the server keeps what outlives a process: credentials,
// the context chosen per folder and the review-sync records. Each user asks
// for it once, when it is built, and keeps the path it got.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace nv::tessary {

// TESSARY_MCP_HOME when set and not empty (taken unchanged, even relative);
// else "tessary-mcp" under APPDATA when that is set and not empty; else this
// platform's per-user configuration folder: "tessary-mcp" under an absolute
// XDG_CONFIG_HOME, else under "$HOME/.config"; else none. Looks at nothing on disk.
std::optional<std::filesystem::path> state_folder();

// Creates `folder` with every missing parent; each folder it creates is
// owner-only (0700). An existing folder is fine. The error is the system's text.
Status create_private_folder(const std::filesystem::path& folder);

}  // namespace nv::tessary
