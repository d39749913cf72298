/*
 * Formats an Error's message and its causes, either as one line or as the multi-line report shown
 * to the user.
 */
#include "common/result.h"

namespace nv {

std::string Error::one_line() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

namespace {

// Continuation lines of a cause are indented to the column where its text began.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = message;
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes[0], "    ");
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    std::string index = std::to_string(i);
    out += "\n";
    // Indexes are right-aligned in five columns, so three causes start with "    0: ", "    1: "
    // and "    2: ", and their continuation lines take seven spaces to line up.
    out += std::string(index.size() < 5 ? 5 - index.size() : 0, ' ') + index + ": ";
    append_indented(out, causes[i], "       ");
  }
  return out;
}

}  // namespace nv
