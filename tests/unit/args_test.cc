// The argument decoder's exact messages: every message family, every way a
// found value is described, the integer ranges, enumerations, and records
// read by key or as arrays of their field values.
#include "mcp/args.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nv::mcp {
namespace {

// Parses test input; a parse failure is recorded as a non-fatal test failure naming the text, and
// a default Json is returned so the case still runs and fails on its own expectation.
Json json(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : Json();
}

// The message of a failed status, or "ok".
std::string message_of(const Status& status) {
  // Folding success into "ok" lets a single table column hold both passing and failing
  // expectations.
  return status.ok() ? "ok" : status.error().message;
}

using Reader = std::function<Status(const Json&)>;

// These readers decode into a throwaway output so tables compare only the returned status.
Status string_reader(const Json& v) {
  std::string out;
  return read_string(v, out);
}
Status u64_reader(const Json& v) {
  uint64_t out = 0;
  return read_u64(v, out);
}
Status u32_reader(const Json& v) {
  uint32_t out = 0;
  return read_u32(v, out);
}

TEST(ArgsDescribe, EveryKindOfFoundValue) {
  struct Case {
    std::string json;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"0", "integer `0`"},
      {"-5", "integer `-5`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"-0.5", "floating point `-0.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e2", "floating point `100.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e-7", "floating point `0.0000001`"},
      {"123456.789", "floating point `123456.789`"},
      {"\"x\"", "string \"x\""},
      {"\"\"", "string \"\""},
      {"\"say \\\"hi\\\"\"", "string \"say \\\"hi\\\"\""},
      {"\"back\\\\slash\"", "string \"back\\\\slash\""},
      {"\"line\\nbreak\\ttab\\u001b\"", "string \"line\\nbreak\\ttab\\u{1b}\""},
      {"[]", "sequence"},
      {"[1,2]", "sequence"},
      {"{}", "map"},
      {"{\"a\":1}", "map"},
  };
  for (const auto& c : cases) {
    Json value = json(c.json);
    EXPECT_EQ(describe_value(value), c.found) << c.json;
    // Only inputs starting with a quote are strings, so only they read as ok; every other kind
    // must give the invalid type message built from its found phrase.
    EXPECT_EQ(message_of(string_reader(value)),
              c.json.front() == '"' ? "ok" : "invalid type: " + c.found + ", expected a string")
        << c.json;
  }
}

TEST(ArgsReaders, TypesAndRangesTable) {
  struct Case {
    const char* reader;
    std::string json;
    std::string message;
  };
  // Cases name their reader by key; at() throws on an unknown name, so a misspelled table entry
  // fails the test instead of being skipped.
  const std::map<std::string, Reader> readers = {
      {"string", string_reader},
      {"opt_string",
       [](const Json& v) {
         std::optional<std::string> out;
         return read_opt_string(v, out);
       }},
      {"opt_bool",
       [](const Json& v) {
         std::optional<bool> out;
         return read_opt_bool(v, out);
       }},
      {"u64", u64_reader},
      {"opt_u64",
       [](const Json& v) {
         std::optional<uint64_t> out;
         return read_opt_u64(v, out);
       }},
      {"u32", u32_reader},
      {"opt_u32",
       [](const Json& v) {
         std::optional<uint32_t> out;
         return read_opt_u32(v, out);
       }},
      {"f64",
       [](const Json& v) {
         double out = 0;
         return read_f64(v, out);
       }},
      {"opt_f64",
       [](const Json& v) {
         std::optional<double> out;
         return read_opt_f64(v, out);
       }},
      {"object",
       [](const Json& v) {
         Json out;
         return read_object(v, out);
       }},
      {"opt_object",
       [](const Json& v) {
         std::optional<Json> out;
         return read_opt_object(v, out);
       }},
      {"opt_string_list",
       [](const Json& v) {
         std::optional<std::vector<std::string>> out;
         return read_opt_string_list(v, out);
       }},
  };
  // The opt_ readers accept null as absent, and the non-null cases shown give the same messages as
  // the required forms. Integer readers split wrong type from wrong value: a negative or too-large
  // integer is an invalid value, while anything parsed as floating point, even 7.0 or 1e2, is an
  // invalid type. So 4294967296, inside u64 but one past u32's maximum of 4294967295, is an
  // invalid value for u32. f64 accepts integers such as 1 and -2.
  const std::vector<Case> cases = {
      {"string", "null", "invalid type: null, expected a string"},
      {"opt_string", "null", "ok"},
      {"opt_string", "[\"x\"]", "invalid type: sequence, expected a string"},
      {"opt_bool", "null", "ok"},
      {"opt_bool", "false", "ok"},
      {"opt_bool", "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {"opt_bool", "1", "invalid type: integer `1`, expected a boolean"},
      // u64: negative integers are a wrong value, everything else not an integer a wrong type.
      {"u64", "0", "ok"},
      {"u64", "18446744073709551615", "ok"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"u64", "-9223372036854775808",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {"u64", "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"u64", "2.5", "invalid type: floating point `2.5`, expected u64"},
      {"u64", "7.0", "invalid type: floating point `7.0`, expected u64"},
      {"u64", "1e2", "invalid type: floating point `100.0`, expected u64"},
      {"u64", "\"7\"", "invalid type: string \"7\", expected u64"},
      {"u64", "true", "invalid type: boolean `true`, expected u64"},
      {"u64", "null", "invalid type: null, expected u64"},
      {"u64", "[]", "invalid type: sequence, expected u64"},
      {"u64", "{}", "invalid type: map, expected u64"},
      {"opt_u64", "null", "ok"},
      {"opt_u64", "-3", "invalid value: integer `-3`, expected u64"},
      // u32: above its range but inside u64 is a wrong value too.
      {"u32", "4294967295", "ok"},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected u32"},
      {"u32", "-1", "invalid value: integer `-1`, expected u32"},
      {"u32", "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {"u32", "1.5", "invalid type: floating point `1.5`, expected u32"},
      {"u32", "\"5\"", "invalid type: string \"5\", expected u32"},
      {"opt_u32", "null", "ok"},
      {"opt_u32", "1e20", "invalid type: floating point `100000000000000000000.0`, expected u32"},
      {"f64", "1", "ok"},
      {"f64", "-2", "ok"},
      {"f64", "0.9", "ok"},
      {"f64", "\"0.9\"", "invalid type: string \"0.9\", expected f64"},
      {"f64", "null", "invalid type: null, expected f64"},
      {"opt_f64", "null", "ok"},
      {"opt_f64", "true", "invalid type: boolean `true`, expected f64"},
      {"object", "{}", "ok"},
      {"object", "[]", "invalid type: sequence, expected a map"},
      {"object", "null", "invalid type: null, expected a map"},
      {"opt_object", "null", "ok"},
      {"opt_object", "\"{}\"", "invalid type: string \"{}\", expected a map"},
      {"opt_string_list", "null", "ok"},
      {"opt_string_list", "[]", "ok"},
      {"opt_string_list", "\"a\"", "invalid type: string \"a\", expected a sequence"},
      {"opt_string_list", "{}", "invalid type: map, expected a sequence"},
      {"opt_string_list", "[\"a\",1,null]", "invalid type: integer `1`, expected a string"},
      {"opt_string_list", "[\"a\",null]", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(readers.at(c.reader)(json(c.json))), c.message)
        << c.reader << " of " << c.json;
  }
}

// Checks decoded values rather than statuses: both integer maxima round-trip, integer 1 reads as
// 1.0, and an object and a list come back in input order.
TEST(ArgsReaders, ValuesReadBack) {
  uint64_t big = 0;
  ASSERT_TRUE(read_u64(json("18446744073709551615"), big).ok());
  EXPECT_EQ(big, 18446744073709551615ull);
  uint32_t top = 0;
  ASSERT_TRUE(read_u32(json("4294967295"), top).ok());
  EXPECT_EQ(top, 4294967295u);
  double f = 0;
  ASSERT_TRUE(read_f64(json("1"), f).ok());
  EXPECT_EQ(f, 1.0);
  // Starting from a filled optional shows that null clears it rather than leaving the old value.
  std::optional<std::string> s = "stale";
  ASSERT_TRUE(read_opt_string(json("null"), s).ok());
  EXPECT_FALSE(s.has_value());
  Json object;
  ASSERT_TRUE(read_object(json("{\"b\":1,\"a\":2}"), object).ok());
  EXPECT_EQ(to_compact(object), "{\"b\":1,\"a\":2}");  // keys keep their order
  std::optional<std::vector<std::string>> list;
  ASSERT_TRUE(read_opt_string_list(json("[\"x\",\"y\"]"), list).ok());
  EXPECT_EQ(*list, (std::vector<std::string>{"x", "y"}));
}

// Variant lists are worded by count: none, one name, two joined by or, and three or more as a
// comma list after one of.
TEST(ArgsMessages, BuildersAndVariantLists) {
  EXPECT_EQ(missing_field("facts").message, "missing field `facts`");
  EXPECT_EQ(duplicate_field("context").message, "duplicate field `context`");
  EXPECT_EQ(invalid_length(1, "struct Answer with 2 elements").message,
            "invalid length 1, expected struct Answer with 2 elements");
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> one = {"A"};
  const std::vector<std::string_view> two = {"A", "B"};
  const std::vector<std::string_view> three = {"A", "B", "C"};
  EXPECT_EQ(unknown_variant("x", none).message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", one).message, "unknown variant `x`, expected `A`");
  EXPECT_EQ(unknown_variant("x", two).message, "unknown variant `x`, expected `A` or `B`");
  EXPECT_EQ(unknown_variant("x", three).message,
            "unknown variant `x`, expected one of `A`, `B`, `C`");
}

// An enum value is its exact name as a string, or a map with a single key naming it and a null
// value. index starts at 99 and is compared only on success, so a read that reports ok without
// setting it would show up.
TEST(ArgsEnum, StringOrSingleKeyObjectWithNull) {
  const std::vector<std::string_view> kinds = {"MODULE", "SERVICE", "DIAGRAM"};
  struct Case {
    std::string json;
    std::string message;
    size_t index = 0;
  };
  // Names are case-sensitive and the empty string is no variant; a known name paired with a
  // non-null value such as 1, {} or "x" fails as expected unit, and a top-level value that is
  // neither string nor map fails as expected string or map.
  const std::vector<Case> cases = {
      {"\"MODULE\"", "ok", 0},
      {"\"DIAGRAM\"", "ok", 2},
      {"{\"SERVICE\":null}", "ok", 1},
      {"\"module\"", "unknown variant `module`, expected one of `MODULE`, `SERVICE`, `DIAGRAM`"},
      {"\"\"", "unknown variant ``, expected one of `MODULE`, `SERVICE`, `DIAGRAM`"},
      {"{\"module\":null}",
       "unknown variant `module`, expected one of `MODULE`, `SERVICE`, `DIAGRAM`"},
      {"{\"DIAGRAM\":1}", "invalid type: integer `1`, expected unit"},
      {"{\"DIAGRAM\":{}}", "invalid type: map, expected unit"},
      {"{\"DIAGRAM\":\"x\"}", "invalid type: string \"x\", expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"MODULE\":null,\"SERVICE\":null}", "invalid value: map, expected map with a single key"},
      // Two keys are refused before any name is looked at.
      {"{\"nope\":null,\"other\":null}", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"[\"MODULE\"]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    size_t index = 99;
    Status status = read_enum(json(c.json), kinds, index);
    EXPECT_EQ(message_of(status), c.message) << c.json;
    if (status.ok()) {
      EXPECT_EQ(index, c.index) << c.json;
    }
  }
}

// A record like an interview answer: a required text and a required value of
// any kind, plus an optional text with an alias.
struct Sample {
  // The optionals stay empty until their field's reader runs; value_seen is set whenever the value
  // field is read, a null included.
  std::optional<std::string> question;
  std::optional<Json> value;
  std::optional<std::string> context;
  bool value_seen = false;
};

// Each Field gives a key, an alias (empty here for none), whether it is required, and a reader
// storing into out. The readers hold out by reference, so out must outlive the returned fields. In
// the positional form this order, questionId, value, context, is the array order.
std::vector<Field> sample_fields(Sample& out) {
  return {
      Field{"questionId", "", true,
            [&out](const Json& v) {
              std::string text;
              if (auto s = read_string(v, text); !s) return s;
              out.question = text;
              return Status{};
            }},
      Field{"value", "", true,
            [&out](const Json& v) {
              out.value = v;
              out.value_seen = true;
              return Status{};
            }},
      Field{"context", "project", false,
            [&out](const Json& v) { return read_opt_string(v, out.context); }},
  };
}

// positional defaults to true, accepting arrays of field values; false makes an array a wrong
// type. "struct Answer" is the name used in the expected-type and length messages.
Status read_sample(const std::string& text, Sample& out, bool positional = true) {
  auto fields = sample_fields(out);
  return read_record(json(text), fields, "struct Answer", positional);
}

TEST(ArgsRecord, ByKeyTable) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Unknown keys are skipped whatever their values. When project comes before context, the later
  // key is refused as a duplicate before its value is read, so the last of these ordering cases
  // reports a duplicate rather than the integer. A null context still counts as present.
  const std::vector<Case> cases = {
      {"{\"questionId\":\"q\",\"value\":null}", "ok"},
      {"{\"questionId\":\"q\",\"value\":1,\"unknown\":{\"deep\":[]}}", "ok"},
      {"{\"value\":1}", "missing field `questionId`"},
      {"{}", "missing field `questionId`"},
      {"{\"questionId\":\"q\"}", "missing field `value`"},
      // A field and its alias together are a duplicate, named by the field.
      {"{\"questionId\":\"q\",\"value\":1,\"context\":\"a\",\"project\":\"b\"}",
       "duplicate field `context`"},
      {"{\"questionId\":\"q\",\"value\":1,\"project\":\"a\",\"context\":\"b\"}",
       "duplicate field `context`"},
      {"{\"questionId\":\"q\",\"value\":1,\"context\":null,\"project\":\"b\"}",
       "duplicate field `context`"},
      // The first failing key in key order wins; missing fields come last.
      {"{\"context\":5,\"questionId\":true}", "invalid type: integer `5`, expected a string"},
      {"{\"questionId\":true,\"context\":5}", "invalid type: boolean `true`, expected a string"},
      {"{\"context\":1,\"project\":\"x\"}", "invalid type: integer `1`, expected a string"},
      {"{\"project\":\"x\",\"context\":1}", "duplicate field `context`"},
      {"{\"questionId\":null,\"value\":1}", "invalid type: null, expected a string"},
      // Keys are exact: other letter case names no field.
      {"{\"QuestionId\":\"q\",\"value\":1}", "missing field `questionId`"},
      {"\"q\"", "invalid type: string \"q\", expected struct Answer"},
      {"null", "invalid type: null, expected struct Answer"},
      {"7", "invalid type: integer `7`, expected struct Answer"},
  };
  for (const auto& c : cases) {
    // A fresh Sample per case keeps one case's values out of the next.
    Sample out;
    EXPECT_EQ(message_of(read_sample(c.json, out)), c.message) << c.json;
  }
  Sample aliased;
  // The alias fills context, and value keeps any JSON as given, here an array.
  ASSERT_TRUE(read_sample("{\"project\":\"p\",\"questionId\":\"q\",\"value\":[1]}", aliased).ok());
  EXPECT_EQ(aliased.context, "p");
  EXPECT_EQ(aliased.question, "q");
  EXPECT_EQ(*aliased.value, json("[1]"));
}

TEST(ArgsRecord, AsArrayOfFieldValues) {
  struct Case {
    std::string json;
    std::string message;
  };
  // With three fields, any shorter array is too short even though context is optional, and a
  // longer one gets the fewer elements message. Elements are read in order before any length
  // complaint: [1] fails on its first element rather than as too short, and ["q",1,2,3] fails on 2
  // before the fourth element counts. A null in the value position is accepted.
  const std::vector<Case> cases = {
      {"[\"q\",{\"a\":1},null]", "ok"},
      {"[\"q\",null,\"ctx\"]", "ok"},
      {"[]", "invalid length 0, expected struct Answer with 3 elements"},
      {"[\"q\"]", "invalid length 1, expected struct Answer with 3 elements"},
      {"[\"q\",1]", "invalid length 2, expected struct Answer with 3 elements"},
      {"[\"q\",1,null,4]", "invalid length 4, expected fewer elements in array"},
      {"[\"q\",1,null,4,5,6]", "invalid length 6, expected fewer elements in array"},
      // Element messages pass through, the first element in order first.
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"[\"q\",1,2]", "invalid type: integer `2`, expected a string"},
      {"[\"q\",1,2,3]", "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    Sample out;
    EXPECT_EQ(message_of(read_sample(c.json, out)), c.message) << c.json;
  }
  Sample read;
  ASSERT_TRUE(read_sample("[\"q\",{\"a\":1},\"ctx\"]", read).ok());
  EXPECT_EQ(read.question, "q");
  EXPECT_EQ(*read.value, json("{\"a\":1}"));
  EXPECT_EQ(read.context, "ctx");

  // Without the positional form an array is a wrong type.
  Sample keyed;
  EXPECT_EQ(message_of(read_sample("[\"q\",1,null]", keyed, false)),
            "invalid type: sequence, expected struct Answer");
}

TEST(ArgsRecord, ListOfRecordsStopsAtTheFirstFailingElement) {
  int read_count = 0;
  // Each element gets a fresh Sample and bumps read_count, which shows how many elements read_list
  // handed over.
  auto element = [&](const Json& item) {
    Sample out;
    ++read_count;
    auto fields = sample_fields(out);
    return read_record(item, fields, "struct Answer", true);
  };
  // The first element passes, the second, an array of one field, fails on length, and the third,
  // 7, is never read, so read_count ends at 2.
  EXPECT_EQ(message_of(read_list(json("[{\"questionId\":\"a\",\"value\":1},[\"b\"],7]"), element)),
            "invalid length 1, expected struct Answer with 3 elements");
  EXPECT_EQ(read_count, 2);
  // A null list fails as a wrong type for a sequence, while a null element reaches the record
  // reader and fails there.
  EXPECT_EQ(message_of(read_list(json("null"), element)),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(message_of(read_list(json("[null]"), element)),
            "invalid type: null, expected struct Answer");
}

TEST(ArgsArguments, AbsentOrNullArgumentsAreAnEmptyObject) {
  // Both an absent value and a null become an empty object; any other value, here an object, comes
  // back as given.
  EXPECT_EQ(arguments_or_empty(std::nullopt), Json::object());
  EXPECT_EQ(arguments_or_empty(Json()), Json::object());
  Json given = Json{{"a", 1}};
  EXPECT_EQ(arguments_or_empty(given), given);
}

}  // namespace
}  // namespace nv::mcp
