// The strict JSON reader, the writers that never throw, and the key rules of
// ordered objects (set keeps the place, remove moves the last key in).
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nv {
namespace {

// Collects keys in iteration order, which for these ordered objects is insertion order; the
// key-order tests compare against this list.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Writes depth opening brackets, then inner, then depth closing brackets; for example,
// nested_arrays(2, "0") gives "[[0]]", so depth equals the nesting level.
std::string nested_arrays(int depth, const std::string& inner = "") {
  return std::string(static_cast<size_t>(depth), '[') + inner +
         std::string(static_cast<size_t>(depth), ']');
}

// Wraps the number 1 in depth nested objects; for example, depth 2 gives {"a":{"a":1}}.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(static_cast<size_t>(depth), '}');
  return text;
}

TEST(JsonReader, AcceptsOneValueSurroundedByJsonWhiteSpace) {
  // Space, tab, carriage return and newline are all allowed around the single value, and keys keep
  // their input order b then a instead of being sorted.
  auto parsed = parse_json(" \t\r\n{\"b\":1,\"a\":[true,null,\"x\"]} \t\r\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(keys_of(*parsed), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(to_compact(*parsed), "{\"b\":1,\"a\":[true,null,\"x\"]}");
}

TEST(JsonReader, RefusesWhatIsNotExactlyOneValue) {
  // Each text must fail: empty or blank input, a leading byte-order mark, anything after the first
  // value, trailing commas, comments, white space that JSON does not allow, non-JSON literals and
  // single quotes.
  const std::vector<std::string> refused = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",  // byte-order mark
      "\xEF\xBB\xBF"
      "1",              // byte-order mark before a scalar
      "{} x",           // text after the value
      "1 2",            // a second value
      "{}{}",           // a second object
      "[1,]",           // trailing comma
      "{\"a\":1,}",     // trailing comma in an object
      "// c\n{}",       // comments are not JSON
      "{\"a\":1}\x0B",  // vertical tab is not JSON white space
      "\xC2\xA0{}",     // nor is a no-break space
      "NaN",
      "'x'",
      "\"tab\there\"",  // raw control character inside a string
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_json(text).ok()) << "accepted: " << text;
  }
}

// The limit lies between 127 and 128 levels, for arrays and objects alike.
TEST(JsonReader, NestingUpTo127IsAcceptedAnd128Refused) {
  EXPECT_TRUE(parse_json(nested_arrays(127)).ok());
  EXPECT_FALSE(parse_json(nested_arrays(128)).ok());
  EXPECT_TRUE(parse_json(nested_objects(127)).ok());
  EXPECT_FALSE(parse_json(nested_objects(128)).ok());
  // Arrays and objects count together.
  std::string mixed;
  // 64 object-and-array pairs make 128 levels, one past the limit, so the mixed text is refused
  // only if both kinds share one depth count.
  for (int i = 0; i < 64; ++i) mixed += "{\"k\":[";
  mixed += "0";
  for (int i = 0; i < 64; ++i) mixed += "]}";
  EXPECT_FALSE(parse_json(mixed).ok());  // 128 levels
}

// Texts 100000 levels deep, whether closed or not, must come back as an error instead of crashing
// the test process.
TEST(JsonReader, HostileNestingFailsCleanlyWithoutOverflowingTheStack) {
  EXPECT_FALSE(parse_json(std::string(100000, '[')).ok());
  EXPECT_FALSE(parse_json(nested_arrays(100000)).ok());
  EXPECT_FALSE(parse_json(nested_objects(100000)).ok());
  std::string open_objects;
  for (int i = 0; i < 100000; ++i) open_objects += "{\"a\":";
  EXPECT_FALSE(parse_json(open_objects).ok());
}

TEST(JsonReader, BracketsInsideStringsDoNotCountAsNesting) {
  // Builds one string holding 500 "[" and 500 "{" around an escaped quote, ending in an escaped
  // backslash. The reader must treat all of these as characters, so the result is a single string
  // and not deep nesting.
  std::string text = "[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\\\\\"]";
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_TRUE(parsed->is_array());
  EXPECT_EQ((*parsed)[0].get<std::string>(),
            std::string(500, '[') + "\"" + std::string(500, '{') + "\\");
  // Closing brackets inside strings do not lower the depth either.
  std::string deep =
      std::string(127, '[') + "\"]]]]\"," + std::string(1, '[') + "0]" + std::string(127, ']');
  EXPECT_FALSE(parse_json(deep).ok());
}

TEST(JsonReader, RefusesInvalidUtf8AndLoneSurrogatesInStrings) {
  const std::vector<std::string> refused = {
      "\"\xFF\"",
      "\"a\xC3\"",             // truncated sequence
      "\"\xC0\xAF\"",          // overlong
      "\"\xED\xA0\x80\"",      // encoded surrogate
      "\"\xF4\x90\x80\x80\"",  // beyond U+10FFFF
      "{\"\xFE\":1}",          // in a key
      "\"\\ud800\"",           // unpaired high surrogate escape
      "\"\\udc00\"",           // unpaired low surrogate escape
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_json(text).ok()) << "accepted: " << text;
  }
  // An escaped surrogate pair, raw two-byte UTF-8 and an escaped NUL all decode. The expected
  // string has 9 bytes because the NUL is kept: 4 + 1 + 2 + 1 + 1.
  auto good = parse_json("\"\\ud83d\\ude00 \xC3\xA9 \\u0000\"");
  ASSERT_TRUE(good.ok()) << good.error().message;
  EXPECT_EQ(good->get<std::string>(), std::string("\xF0\x9F\x98\x80 \xC3\xA9 \0", 9));
}

TEST(JsonReader, DuplicateKeyKeepsFirstPlaceWithLastValue) {
  // The repeated key a keeps its first position while its value becomes the later 3, so b stays
  // second.
  auto parsed = parse_json("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(keys_of(*parsed), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*parsed)["a"], 3);
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // The first number is the largest unsigned 64-bit value and stays unsigned; one more cannot fit
  // and is read as a float. A number written with a fraction or an exponent is a float even when
  // its value is whole.
  auto parsed = parse_json("[18446744073709551615,18446744073709551616,-1,1.0,1e2]");
  ASSERT_TRUE(parsed.ok());
  const Json& v = *parsed;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[0].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(v[1].is_number_float());  // beyond u64 becomes a float
  EXPECT_TRUE(v[2].is_number_integer());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());
}

TEST(JsonWriter, CompactHasNoBlanksAndPrettyIndentsByTwo) {
  Json value = Json::object();
  value["b"] = Json::array({1, 2.5, "x"});
  value["a"] = Json{{"c", nullptr}};
  EXPECT_EQ(to_compact(value), "{\"b\":[1,2.5,\"x\"],\"a\":{\"c\":null}}");
  EXPECT_EQ(
      to_pretty(value),
      "{\n  \"b\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"a\": {\n    \"c\": null\n  }\n}");
  // A float with a whole value keeps its ".0", so writing never turns a float into an integer.
  EXPECT_EQ(to_compact(Json(1.0)), "1.0");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  Json value = Json::object();
  // Both the key and the value hold bytes that are not valid UTF-8. Both writers must replace them
  // instead of throwing, and their output must parse again.
  value["bad\xFF key"] = std::string("a\xC3(b\xED\xA0\x80");
  std::string compact;
  ASSERT_NO_THROW(compact = to_compact(value));
  EXPECT_TRUE(parse_json(compact).ok()) << compact;
  EXPECT_NE(compact.find("bad\xEF\xBF\xBD key"), std::string::npos) << compact;
  EXPECT_NE(compact.find("a\xEF\xBF\xBD(b"), std::string::npos) << compact;
  EXPECT_EQ(compact.find("\xFF"), std::string::npos);
  std::string pretty;
  ASSERT_NO_THROW(pretty = to_pretty(value));
  EXPECT_TRUE(parse_json(pretty).ok()) << pretty;
}

TEST(JsonWriter, EscapesControlCharactersAndKeepsUnicode) {
  // The length 7 is given explicitly. The quote, backslash, newline and 0x01 are escaped, while
  // the two-byte character and the slash pass through unchanged.
  Json value = std::string("\"\\\n\x01\xC3\xA9/", 7);
  EXPECT_EQ(to_compact(value), "\"\\\"\\\\\\n\\u0001\xC3\xA9/\"");
}

TEST(JsonKeys, SetKeyKeepsThePlaceOfAnExistingKey) {
  Json object = Json::object();
  set_key(object, "a", 1);
  set_key(object, "b", 2);
  set_key(object, "c", 3);
  // Setting an existing key replaces its value in place; a new key, even with a null value, is
  // appended at the end.
  set_key(object, "a", "new");
  EXPECT_EQ(keys_of(object), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(object["a"], "new");
  set_key(object, "d", nullptr);
  EXPECT_EQ(keys_of(object), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(JsonKeys, RemoveKeyMovesTheLastKeyIntoTheHole) {
  struct Case {
    std::string remove;
    std::vector<std::string> keys;
  };
  // Starting from keys a to e, the last key e moves into the removed key's place; for example,
  // removing b gives a, e, c, d. Removing e or an absent key moves nothing.
  const std::vector<Case> cases = {
      {"a", {"e", "b", "c", "d"}},      {"b", {"a", "e", "c", "d"}},
      {"d", {"a", "b", "c", "e"}},      {"e", {"a", "b", "c", "d"}},  // the last key: nothing moves
      {"x", {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json("{\"a\":1,\"b\":[2],\"c\":{\"x\":3},\"d\":null,\"e\":\"five\"}");
    ASSERT_TRUE(parsed.ok());
    Json object = std::move(parsed).value();
    Json before = object;
    remove_key(object, c.remove);
    EXPECT_EQ(keys_of(object), c.keys) << "removing " << c.remove;
    // A moved key must carry its value, nested arrays and objects included, so every remaining key
    // is compared with the copy taken before the removal.
    for (const auto& key : c.keys) EXPECT_EQ(object[key], before[key]) << key;
  }
  Json single = Json{{"only", 1}};
  // Removing the only key leaves an empty object, not null; on a non-object, remove_key leaves the
  // value as it was.
  remove_key(single, "only");
  EXPECT_TRUE(single.is_object());
  EXPECT_TRUE(single.empty());
  Json not_object = Json::array({1});
  remove_key(not_object, "a");
  EXPECT_EQ(not_object, Json::array({1}));
}

TEST(JsonKeys, StringMemberOnlyForStrings) {
  // string_member returns a pointer only when the member exists and holds a string; numbers, null,
  // missing keys and a non-object value all give nullptr.
  auto parsed = parse_json("{\"s\":\"x\",\"n\":1,\"z\":null}");
  ASSERT_TRUE(parsed.ok());
  ASSERT_NE(string_member(*parsed, "s"), nullptr);
  EXPECT_EQ(*string_member(*parsed, "s"), "x");
  EXPECT_EQ(string_member(*parsed, "n"), nullptr);
  EXPECT_EQ(string_member(*parsed, "z"), nullptr);
  EXPECT_EQ(string_member(*parsed, "missing"), nullptr);
  EXPECT_EQ(string_member(Json("s"), "s"), nullptr);
}

}  // namespace
}  // namespace nv
