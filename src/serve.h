// The `serve` command: builds the three tool families from the environment
// and serves MCP over standard input and output until the input ends.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace nv {

Status serve_stdio();

// The API key file: TESSARY_API_KEY_FILE, else ~/.config/tessary/api-key;
// its content trimmed. None when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_key_file();

// A base URL variable's value when set and valid UTF-8, else the default;
// trailing slashes are left for the caller.
std::string service_base_url(const char* variable, const char* default_url);

}  // namespace nv
