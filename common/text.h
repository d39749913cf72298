// Text helpers shared by every family: UTF-8 checks, Unicode white space,
// case mapping, quoting for messages and the one percent-encoding of a path
// segment that request paths use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, putting one U+FFFD in place of each maximal
// invalid subpart (the usual "lossy" decoding).
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode White_Space (not just ASCII blanks) at both ends. Invalid
// UTF-8 is never trimmed.
std::string_view trim(std::string_view text);
// True when the text is empty after trimming.
bool is_blank(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Full Unicode case mappings (root locale); invalid UTF-8 is replaced first.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// Every occurrence of `from` (non-overlapping, scanning left to right)
// replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The text between double quotes with quotes, backslashes, control and other
// invisible characters escaped by a backslash (`\n`, `\"`, `\u{1b}`), as
// messages show a user's value.
std::string debug_quote(std::string_view text);

// One path segment: every byte other than ASCII letters, digits, "-", ".",
// "_" and "~" becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode_segment(std::string_view text);

// A request ID that must not become a path segment: the empty text, "." and
// "..", which percent-encoding leaves as they are and which would then name
// another resource (the list, the parent).
bool is_unsafe_path_segment(std::string_view id);

// The pieces of a NUL-separated text (git's "-z" outputs), empty ones dropped.
std::vector<std::string_view> split_nul_fields(std::string_view text);

// The lines of a text: split at "\n", a "\r" before it dropped with it; a
// last line without "\n" counts, the empty piece after a final "\n" does not.
std::vector<std::string_view> split_lines(std::string_view text);

// A path as a message shows it: its text, with U+FFFD for what is not UTF-8.
std::string path_text(const std::filesystem::path& path);

// An environment variable: absent when unset.
std::optional<std::string> env_var(const char* name);

}  // namespace nv
