// JSON for the whole program: objects keep the order in which keys were
// inserted. The reader is strict (no byte-order mark, nothing after the value,
// nesting at most 127 deep) and the writers never throw.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace nv {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects the reader accepts, the outermost included.
inline constexpr int kMaxJsonDepth = 127;

// Reads one JSON value. Blanks, tabs, line feeds and carriage returns may
// surround it; anything else after it, a leading byte-order mark, invalid
// UTF-8 inside strings and nesting deeper than kMaxJsonDepth are errors.
// Never recurses on the input, so hostile nesting cannot overflow the stack.
Result<Json> parse_json(std::string_view text);

// Compact text with no blanks between tokens. Invalid UTF-8 in strings is
// replaced by U+FFFD instead of throwing.
std::string to_compact(const Json& value);

// Text indented by two spaces per level.
std::string to_pretty(const Json& value);

// Sets `key` on an object: a key already present keeps its place and takes the
// new value; a new key goes to the end.
void set_key(Json& object, std::string_view key, Json value);

// Removes `key` from an object by moving the object's last key into its place
// (the other keys keep their order). A missing key changes nothing.
void remove_key(Json& object, std::string_view key);

// The member `key` of an object when it is a string; otherwise nullptr.
const std::string* string_member(const Json& object, std::string_view key);

}  // namespace nv
