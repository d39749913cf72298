// UTF-8 checks and lossy decoding, Unicode trimming, case mapping, the
// quoting messages use for user values and the path-segment encoding.
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace nv {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(TextUtf8, ValidationTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xEF\xBF\xBF", true},                          // U+FFFF
      {std::string("a\0b", 3), true},
      {"\x80", false},
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte
      {"\xED\xA0\x80", false},      // surrogate
      {"\xED\xBF\xBF", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},  // truncated
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(TextUtf8, LossyDecodingPutsOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      // The example of the Unicode standard: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + repeat_fffd(3) + "b" + kFffd + "c" + repeat_fffd(2) + "d"},
      {"\xC0\xAF", repeat_fffd(2)},          // C0 never starts a sequence
      {"\xE0\x80\xAF", repeat_fffd(3)},      // E0 80 is no prefix of a valid sequence
      {"\xED\xA0\x80", repeat_fffd(3)},      // surrogates
      {"\xF4\x90\x80\x80", repeat_fffd(4)},  // beyond U+10FFFF
      {"\xF0\x9F\x98", kFffd},               // a truncated prefix is one subpart
      {"\xF0\x9F\x98"
       "A",
       kFffd + "A"},
      {"\xE2\x82"
       "x\xE2\x82",
       kFffd + "x" + kFffd},
      {"\xFF\xFE", repeat_fffd(2)},
      {"\xF5\x80", repeat_fffd(2)},
      {"a\x80\x80\x80z", "a" + repeat_fffd(3) + "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.decoded) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(TextTrim, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  key  ", "key"},
      {"\xE3\x80\x80key\xE3\x80\x80", "key"},  // U+3000 ideographic space
      {"\xC2\xA0key\xC2\xA0", "key"},          // U+00A0 no-break space
      {"\xE2\x80\xA8key\xE2\x80\xA9", "key"},  // U+2028, U+2029
      {"\xC2\x85key\xE1\x9A\x80", "key"},      // U+0085, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Akey\xE2\x80\xAF\xE2\x81\x9F",
       "key"},  // U+2000, U+200A, U+202F, U+205F
      {"a b\xE3\x80\x80"
       "c",
       "a b\xE3\x80\x80"
       "c"},  // inside stays
      // Not White_Space: zero-width space, BOM, Mongolian vowel separator.
      {"\xE2\x80\x8Bkey\xE2\x80\x8B", "\xE2\x80\x8Bkey\xE2\x80\x8B"},
      {"\xEF\xBB\xBFkey", "\xEF\xBB\xBFkey"},
      {"\xE1\xA0\x8Ekey", "\xE1\xA0\x8Ekey"},
      // Invalid UTF-8 is never trimmed, nor what lies beyond it.
      {"\xA0key", "\xA0key"},
      {"key \xC2", "key \xC2"},
      {" \xFF ", "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(trim(c.text)), c.trimmed) << testing::PrintToString(c.text);
  }
}

TEST(TextTrim, BlankMeansEmptyAfterTrimming) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_TRUE(is_blank("\xE3\x80\x80\xC2\xA0"));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero-width space is not white space
  EXPECT_FALSE(is_blank(" x "));
}

TEST(TextCase, AsciiMappingLeavesOtherLettersAlone) {
  EXPECT_EQ(ascii_upper("stra\xC3\x9F"
                        "e \xC3\xA9"),
            "STRA\xC3\x9F"
            "E \xC3\xA9");
  EXPECT_EQ(ascii_lower("\xC4\xB0STANBUL \xC3\x80"), "\xC4\xB0stanbul \xC3\x80");
  EXPECT_EQ(ascii_lower("MiXeD-123"), "mixed-123");
  EXPECT_EQ(ascii_upper("MiXeD-123"), "MIXED-123");
}

TEST(TextCase, UnicodeMappingUsesFullMappings) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const std::vector<Case> cases = {
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRASSE"},                                                      // ß → SS
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                            // İ → i + U+0307
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},                           // ﬁ → FI
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // Été
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82", "\xCE\x91\xCE\xA3"},     // final sigma
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},     // Deseret, outside the BMP
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_lower(c.text), c.lower) << testing::PrintToString(c.text);
    EXPECT_EQ(unicode_upper(c.text), c.upper) << testing::PrintToString(c.text);
  }
  // Invalid UTF-8 is replaced before mapping.
  EXPECT_EQ(unicode_upper("a\xFF"), "A" + kFffd);
}

TEST(TextReplace, ReplacesNonOverlappingOccurrencesLeftToRight) {
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("", "x", "y"), "");
  EXPECT_EQ(replace_all("abc", "", "y"), "abc");
  EXPECT_EQ(replace_all("xx", "x", "xx"), "xxxx");  // the replacement is not scanned again
}

TEST(TextPercent, EncodesOnePathSegment) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"../x", "..%2Fx"},
      {"a?b", "a%3Fb"},
      {"\xC3\xA9", "%C3%A9"},
      {"a b", "a%20b"},
      {"%2F", "%252F"},
      {"a+b&c=d#e", "a%2Bb%26c%3Dd%23e"},
      {"\\", "%5C"},
      {std::string("\0\xFF", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_segment(c.text), c.encoded) << testing::PrintToString(c.text);
  }
}

TEST(TextQuote, DebugQuoteEscapesAsMessagesShowValues) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"nobody", "\"nobody\""},
      {"Claude Code", "\"Claude Code\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"it's", "\"it's\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x1B[0m", "\"\\u{1b}[0m\""},
      {"\x7F", "\"\\u{7f}\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},  // printable stays
      {"\xC2\xA0", "\"\\u{a0}\""},                                   // no-break space
      {"\xE2\x80\x8B", "\"\\u{200b}\""},                             // zero-width space
      {"\xC2\xAD", "\"\\u{ad}\""},                                   // soft hyphen
      {"e\xCC\x81", "\"e\\u{301}\""},                                // combining accent
      {"\xE2\x80\xA8", "\"\\u{2028}\""},
      {"x\xFFy", "\"x\xEF\xBF\xBDy\""},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.quoted) << testing::PrintToString(c.text);
  }
}

TEST(TextEnv, UnsetIsAbsentAndEmptyIsPresent) {
  ::unsetenv("NV_TEXT_TEST_VAR");
  EXPECT_FALSE(env_var("NV_TEXT_TEST_VAR").has_value());
  ::setenv("NV_TEXT_TEST_VAR", "", 1);
  ASSERT_TRUE(env_var("NV_TEXT_TEST_VAR").has_value());
  EXPECT_EQ(*env_var("NV_TEXT_TEST_VAR"), "");
  ::setenv("NV_TEXT_TEST_VAR", " v ", 1);
  EXPECT_EQ(*env_var("NV_TEXT_TEST_VAR"), " v ");
  ::unsetenv("NV_TEXT_TEST_VAR");
}

}  // namespace
}  // namespace nv
