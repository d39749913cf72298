/*
 * Byte-level UTF-8 and text helpers, with ICU for case mapping and character classes. Everything
 * rests on decode_one: is_valid_utf8, utf8_lossy and trim call it on raw bytes, while to_utf16 and
 * debug_quote call it only after utf8_lossy, so its failure case never reaches them. skip_ascii
 * lets the validating loops pass over ASCII runs without decoding them. unicode_lower and
 * unicode_upper convert to UTF-16 with to_utf16, let ICU map the case, and convert back with
 * from_utf16. The splitting helpers and trim return views into the caller's text, so the text must
 * outlive them.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace nv {

namespace {

// Decodes one code point at `i`; returns its length, or 0 with `bad` set to the
// length of the maximal invalid subpart.
size_t decode_one(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // A lead byte outside every accepted range (0x80–0xC1, 0xF5–0xFF) fails with this one-byte
  // subpart.
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t need;
  // lo and hi narrow only the first continuation byte: after E0 it must be A0–BF (no overlongs),
  // after ED 80–9F (no surrogates), after F0 90–BF (no overlongs), and after F4 80–8F (nothing
  // above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // Running out of input counts the lead and the k-1 good continuation bytes as one subpart;
    // "\xE2\x82" at the end gives bad = 2, so utf8_lossy puts one U+FFFD for both bytes.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      // The offending byte is not counted, so the caller decodes it again as a new start; "\xE2A"
      // gives bad = 1 and then a plain "A".
      bad = k;
      return 0;
    }
    // Six bits per continuation byte: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (t & 0x3F);
  }
  return need + 1;
}

// Encodes by range, with one to four bytes; U+20AC becomes E0|0x2, 80|0x2, 80|0x2C, which is E2 82
// AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The Unicode White_Space set: the listed code points plus U+2000–U+200A.
bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::u16string to_utf16(std::string_view utf8) {
  // Repairing first means decode_one never returns 0 below, so `i` always advances.
  std::string valid = utf8_lossy(utf8);
  std::u16string out;
  // A code point never takes more UTF-16 units than UTF-8 bytes, so this size is enough.
  out.reserve(valid.size());
  size_t i = 0;
  while (i < valid.size()) {
    char32_t cp;
    size_t bad;
    size_t n = decode_one(valid, i, cp, bad);
    i += n;
    if (cp >= 0x10000) {
      // Surrogate pair: for U+1F600, cp - 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate is joined with the unit after it; at the very end it is encoded alone.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, cp);
  }
  return out;
}

template <class F>
std::string map_case(std::string_view text, F icu_call) {
  std::u16string src = to_utf16(text);
  // A first guess at the size; when ICU reports U_BUFFER_OVERFLOW_ERROR, `n` holds the length it
  // needs, and the call is repeated with exactly that size.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = icu_call(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                       reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()),
                       "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = icu_call(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                 reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "",
                 &status);
  }
  // On any other ICU failure the input comes back unchanged, not the repaired copy.
  if (U_FAILURE(status)) return std::string(text);
  dst.resize(static_cast<size_t>(n));
  return from_utf16(dst);
}

// The end of the run of ASCII bytes that starts at `i`: most text is ASCII,
// and whole files pass through these checks, so the run is found eight bytes
// at a time.
size_t skip_ascii(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // Each byte's top bit is tested at once; a word holding any non-ASCII byte is left to the byte
    // loop below, which finds where the run ends.
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    i = skip_ascii(bytes, i);
    if (i == bytes.size()) break;
    char32_t cp;
    size_t bad;
    size_t n = decode_one(bytes, i, cp, bad);
    // The first bad sequence decides; nothing after it is read.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t ascii_end = skip_ascii(bytes, i);
    out.append(bytes.substr(i, ascii_end - i));
    i = ascii_end;
    if (i == bytes.size()) break;
    char32_t cp;
    size_t bad;
    size_t n = decode_one(bytes, i, cp, bad);
    if (n == 0) {
      // U+FFFD in UTF-8; `bad` skips the whole maximal invalid subpart, so "\xE2\x82A" becomes
      // U+FFFD then "A".
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    size_t bad;
    size_t n = decode_one(text, start, cp, bad);
    // An invalid byte counts as text, so trimming stops there.
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t cp;
    size_t bad;
    size_t n = decode_one(text, k, cp, bad);
    // k + n == end checks that the decoded code point ends exactly at `end`, so a stray
    // continuation byte is not taken as part of an earlier character.
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A–Z change; bytes of 0x80 and above are left as they are, so UTF-8 passes through
    // intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  return map_case(text, u_strToLower);
}
std::string unicode_upper(std::string_view text) {
  return map_case(text, u_strToUpper);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at the same position forever, so the text is returned unchanged
  // instead.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search resumes after the match, so "aaa" with "aa" → "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string debug_quote(std::string_view text) {
  // Repaired first, so each decode succeeds and U+FFFD shows as itself.
  std::string valid = utf8_lossy(text);
  std::string out = "\"";
  size_t i = 0;
  while (i < valid.size()) {
    char32_t cp;
    size_t bad;
    size_t n = decode_one(valid, i, cp, bad);
    std::string_view piece = std::string_view(valid).substr(i, n);
    i += n;
    switch (cp) {
      case U'\0':
        out += "\\0";
        // `continue` here moves on to the next code point in the while loop, not just out of the
        // switch.
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    int8_t type = u_charType(static_cast<UChar32>(cp));
    bool invisible =
        (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
         type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR ||
         type == U_PARAGRAPH_SEPARATOR || (type == U_SPACE_SEPARATOR && cp != U' ') ||
         u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND));
    if (invisible) {
      char buf[16];
      snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(piece);
    }
  }
  out += "\"";
  return out;
}

std::string percent_encode_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble, then the low one: a space gives "%20", and "é" (C3 A9) gives "%C3%A9".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_unsafe_path_segment(std::string_view id) {
  return id.empty() || id == "." || id == "..";
}

std::vector<std::string_view> split_nul_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    // With no NUL left, npos is clamped to the size, so the rest of the text is the last field.
    size_t end = std::min(text.find('\0'), text.size());
    if (end > 0) fields.push_back(text.substr(0, end));
    // Clamped so the prefix removal never goes past the end; "a\0\0b" gives "a" and "b".
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return fields;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A "\r" is dropped only before "\n"; "a\r\nb\n" gives "a" and "b", while a final "\r" with no
    // "\n" stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string path_text(const std::filesystem::path& path) {
  // On POSIX native() is the raw byte string, repaired here for display.
  return utf8_lossy(path.native());
}

}  // namespace nv
