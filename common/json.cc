#include "common/json.h"

#include <vector>

namespace nv {

namespace {

// Checks the nesting depth before the real parse: the parser keeps its own
// stack on the heap, but writing or walking a very deep value recurses.
Status check_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return make_error("recursion limit exceeded at byte " + std::to_string(i + 1));
      }
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return {};
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return make_error("expected value at byte 1: a byte-order mark is not allowed");
  }
  if (auto depth = check_depth(text); !depth) return depth.take_error();
  try {
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    // The parser quotes the bytes it was reading when it failed. In a file
    // they may be a secret (an API key in an agent's configuration), and the
    // message is shown, so it ends before them.
    if (auto quoted = what.find("; last read: "); quoted != std::string::npos) {
      what.erase(quoted);
    }
    return make_error(what);
  }
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

void set_key(Json& object, std::string_view key, Json value) {
  object[std::string(key)] = std::move(value);
}

void remove_key(Json& object, std::string_view key) {
  if (!object.is_object()) return;
  auto found = object.find(std::string(key));
  if (found == object.end()) return;
  auto last_key = std::prev(object.end()).key();
  if (last_key == key) {
    object.erase(found);
    return;
  }
  // The ordered map cannot move its last entry into a hole, so rebuild it.
  Json rebuilt = Json::object();
  Json last = object[last_key];
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == last_key) continue;
    if (it.key() == key) {
      rebuilt[last_key] = std::move(last);
    } else {
      rebuilt[it.key()] = std::move(it.value());
    }
  }
  object = std::move(rebuilt);
}

const std::string* string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace nv
