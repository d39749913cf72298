// Decoding of the Tessary tools' arguments: every failure message an agent
// can see, aliases, defaults, null as absent and records given as arrays.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "tessary/setup/setup_params.h"
#include "tessary/tools/tool_params.h"

namespace nv::tessary {
namespace {

// Returns the parsed value, or a default-constructed Json when the text does not parse.
// EXPECT_TRUE records a failure without stopping, so a bad literal in a case marks the test failed
// and still lets the decoder run on that default value.
Json parse(const char* text) {
  auto json = parse_json(text);
  EXPECT_TRUE(json.ok()) << text;
  return json.ok() ? json.value() : Json();
}

// The decoding message of `args` for `tool`, or "" when it decodes.
std::string decode_message(std::string_view tool, const char* args) {
  // A bad literal has already been reported by parse, so the decoder here sees the default Json
  // instead of stopping the test.
  Json json = parse(args);
  // A generic lambda because each decode function returns a different result type. All that is
  // needed is ok() and error().message. A success becomes "", which is how DecodeCase spells
  // "decodes".
  auto message = [](const auto& result) {
    return result.ok() ? std::string() : result.error().message;
  };
  // The tool names match the first field of DecodeCase, not the published tool names. A misspelt
  // name falls through to ADD_FAILURE and returns "". Without that failure, such a case would
  // silently pass whenever it expects success.
  if (tool == "next") return message(decode_next_params(json));
  if (tool == "model") return message(decode_model_params(json));
  if (tool == "submit") return message(decode_submit_params(json));
  if (tool == "contexts") return message(decode_contexts_params(json));
  if (tool == "setup") return message(decode_setup_params(json));
  ADD_FAILURE() << "unknown tool " << tool;
  return {};
}

// One row of kCases. The message is compared exactly, so the field and variant names, the backtick
// and double-quote styles, and the order of the enum lists are all part of what is checked.
struct DecodeCase {
  const char* tool;
  const char* args;
  const char* message;  // "" when the arguments decode
};

// A bare string literal, so it can be pasted next to another literal in kCases and joined at
// compile time. It lists the eleven observation kinds in the order the decoder reports them. The
// schema test shows ten of them in an enum and SOURCE as a separate constant.
#define KINDS                                                                           \
  "`REPOSITORY`, `MODULE`, `DEPENDENCY`, `ENTRY_POINT`, `BUILD`, `DEPLOYMENT`, `API`, " \
  "`DATA_STORE`, `DOCUMENT`, `DIAGRAM`, `SOURCE`"

// These cases pin down several decoder rules. `project` is an alias of `context`, so giving both
// is a duplicate in either order, even when one is null. Null on an optional scalar means absent,
// but null on a list is a type error. Unknown keys are ignored. Keys are checked in object order,
// so the first bad one is reported. A number above u64 range reads as floating point:
// 18446744073709551616 is reported as `18446744073709552000.0`, a type error, while -1 is a value
// error. Records may come as positional arrays: Observation has 7 slots, Answer 2 and Fact 6.
const DecodeCase kCases[] = {
    // The parameter records themselves.
    {"next", R"({})", ""},
    {"next", R"({"context":"a","project":"b"})", "duplicate field `context`"},
    {"next", R"({"project":"a","context":"b"})", "duplicate field `context`"},
    {"model", R"({"context":"a","project":null})", "duplicate field `context`"},
    {"next", R"({"observations":null})", "invalid type: null, expected a sequence"},
    {"next", R"({"answers":{}})", "invalid type: map, expected a sequence"},
    {"next", R"({"context":5})", "invalid type: integer `5`, expected a string"},
    {"next", R"({"passphrase":1.5})", "invalid type: floating point `1.5`, expected a string"},
    {"next", R"({"repo_path":true,"context":7})",
     "invalid type: boolean `true`, expected a string"},
    {"model", R"({"x":{"deep":[1]},"repo_path":[]})", "invalid type: sequence, expected a string"},
    {"submit", R"({})", "missing field `facts`"},
    {"submit", R"({"facts":[]})", ""},
    {"submit", R"({"facts":null})", "invalid type: null, expected a sequence"},
    {"submit", R"({"if_match":"x"})", "invalid type: string \"x\", expected u64"},
    {"submit", R"({"facts":[],"if_match":2.5})",
     "invalid type: floating point `2.5`, expected u64"},
    {"submit", R"({"facts":[],"if_match":-1})", "invalid value: integer `-1`, expected u64"},
    {"submit", R"({"facts":[],"if_match":"7"})", "invalid type: string \"7\", expected u64"},
    {"submit", R"({"facts":[],"if_match":18446744073709551615})", ""},
    {"submit", R"({"facts":[],"if_match":18446744073709551616})",
     "invalid type: floating point `18446744073709552000.0`, expected u64"},
    {"submit", R"({"facts":[],"if_match":null})", ""},
    {"contexts", R"({"chosen_by_user":"true"})",
     "invalid type: string \"true\", expected a boolean"},
    {"contexts", R"({"chosen_by_user":1})", "invalid type: integer `1`, expected a boolean"},
    {"contexts", R"({"name":"a\"b\\c\n"})", ""},
    {"contexts", R"({"description":{}})", "invalid type: map, expected a string"},
    {"contexts", R"({"action":"LIST","x":[1,2]})", ""},
    {"setup", R"({})", "missing field `action`"},
    {"setup", R"({"action":null})", "invalid type: null, expected a string"},
    {"setup", R"({"action":"buy_credits","credits":-1})",
     "invalid value: integer `-1`, expected u32"},
    {"setup", R"({"action":"buy_credits","credits":4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {"setup", R"({"action":"buy_credits","credits":2.5})",
     "invalid type: floating point `2.5`, expected u32"},
    {"setup", R"({"action":"buy_credits","credits":1e3})",
     "invalid type: floating point `1000.0`, expected u32"},
    {"setup", R"({"action":"buy_credits","credits":"5"})",
     "invalid type: string \"5\", expected u32"},
    {"setup", R"({"action":"buy_credits","credits":0})", ""},
    {"setup", R"({"action":"buy_credits","credits":4294967295})", ""},
    {"setup", R"({"action":"buy_credits","credits":null})", ""},
    {"setup", R"({"action":"x","replace_existing":"yes"})",
     "invalid type: string \"yes\", expected a boolean"},
    {"setup", R"({"email":5})", "invalid type: integer `5`, expected a string"},
    {"setup", R"({"action":"x","project":5,"claim_secret":null})", ""},
    // Observations, answers and facts inside the lists.
    {"next", R"({"observations":[null]})", "invalid type: null, expected struct Observation"},
    {"next", R"({"observations":[5]})", "invalid type: integer `5`, expected struct Observation"},
    {"next", R"({"answers":["q"]})", "invalid type: string \"q\", expected struct Answer"},
    {"submit", R"({"facts":[true]})", "invalid type: boolean `true`, expected struct Fact"},
    {"next", R"({"observations":[[]]})",
     "invalid length 0, expected struct Observation with 7 elements"},
    {"next", R"({"answers":[["q-1"]]})",
     "invalid length 1, expected struct Answer with 2 elements"},
    {"next", R"({"answers":[["q",1,2]]})", "invalid length 3, expected fewer elements in array"},
    {"submit", R"({"facts":[["SCOPE",{}]]})",
     "invalid length 2, expected struct Fact with 6 elements"},
    {"next", R"({"observations":[{}]})", "missing field `kind`"},
    {"next", R"({"answers":[{"value":1}]})", "missing field `questionId`"},
    {"next", R"({"answers":[{"questionId":"q"}]})", "missing field `value`"},
    {"submit", R"({"facts":[{"data":{}}]})", "missing field `category`"},
    {"submit", R"({"facts":[{"category":"SCOPE"}]})", "missing field `data`"},
    {"next", R"({"observations":[{"kind":"module"}]})",
     "unknown variant `module`, expected one of " KINDS},
    {"next", R"({"observations":[{"kind":"MODULE","type":"MODULE"}]})", "duplicate field `kind`"},
    {"next", R"({"observations":[{"type":"MODULE","kind":"API"}]})", "duplicate field `kind`"},
    {"submit", R"({"facts":[{"category":"scope","data":{}}]})",
     "unknown variant `scope`, expected one of `SCOPE`, `BUSINESS_GOAL`, `STAKEHOLDER`, "
     "`CONCERN`, `QUALITY_ATTRIBUTE`, `CONSTRAINT`, `COMPONENT`, `RELATIONSHIP`, `DECISION`, "
     "`RISK`, `STANDARD`"},
    {"submit", R"({"facts":[{"category":"SCOPE","data":{},"source":"ME"}]})",
     "unknown variant `ME`, expected one of `CODE_SCAN`, `USER_ANSWER`, `IMPORTED_DOCUMENT`"},
    {"next", R"({"observations":[{"kind":{}}]})",
     "invalid value: map, expected map with a single key"},
    {"next", R"({"observations":[{"kind":{"API":null,"BUILD":null}}]})",
     "invalid value: map, expected map with a single key"},
    {"next", R"({"observations":[{"kind":{"DIAGRAM":1}}]})",
     "invalid type: integer `1`, expected unit"},
    {"next", R"({"observations":[{"kind":null}]})", "invalid type: null, expected string or map"},
    {"submit", R"({"facts":[{"category":null,"data":{}}]})",
     "invalid type: null, expected string or map"},
    {"submit", R"({"facts":[{"category":"SCOPE","data":{},"source":5}]})",
     "invalid type: integer `5`, expected string or map"},
    {"next", R"({"observations":[{"kind":"API","path":5}]})",
     "invalid type: integer `5`, expected a string"},
    {"next", R"({"answers":[{"questionId":null,"value":1}]})",
     "invalid type: null, expected a string"},
    {"next", R"({"observations":[{"kind":"API","attributes":[]}]})",
     "invalid type: sequence, expected a map"},
    {"submit", R"({"facts":[{"category":"SCOPE","data":null}]})",
     "invalid type: null, expected a map"},
    {"submit", R"({"facts":[{"category":"SCOPE","data":[1]}]})",
     "invalid type: sequence, expected a map"},
    {"submit", R"({"facts":[{"category":"SCOPE","data":{},"claimedConfidence":"0.9"}]})",
     "invalid type: string \"0.9\", expected f64"},
    {"submit", R"({"facts":[{"category":"SCOPE","data":{},"observationIds":"a"}]})",
     "invalid type: string \"a\", expected a sequence"},
    {"submit", R"({"facts":[{"category":"SCOPE","data":{},"observationIds":["a",1]}]})",
     "invalid type: integer `1`, expected a string"},
    // The first failing element ends the list; later ones are not looked at.
    {"next", R"({"observations":[{"kind":"API"},{"kind":"x"},{}]})",
     "unknown variant `x`, expected one of " KINDS},
    // A failing list stops the decoding before a later key is seen.
    {"submit", R"({"facts":[{"category":"SCOPE"}],"if_match":"x"})", "missing field `data`"},
};

// SCOPED_TRACE adds the tool and raw arguments to any failure message, so the failing row of
// kCases can be told apart from the others.
TEST(ToolParams, DecodingMessages) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    EXPECT_EQ(decode_message(c.tool, c.args), c.message);
  }
}

// The JSON escapes decode to the string a"b\c plus a newline. The message quotes it again with the
// same escapes, so the raw literal on the next line reads the same as the input.
TEST(ToolParams, DebugQuotedStringsInMessages) {
  EXPECT_EQ(decode_message("contexts", R"({"chosen_by_user":"a\"b\\c\n"})"),
            R"(invalid type: string "a\"b\\c\n", expected a boolean)");
}

// Json::object() skips parse, so no JSON text is involved. Every optional field is absent, and
// both lists are empty rather than missing.
TEST(ToolParams, NextDefaultsAndAlias) {
  auto empty = decode_next_params(Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->context);
  EXPECT_TRUE(empty->observations.empty());
  EXPECT_TRUE(empty->answers.empty());
  EXPECT_FALSE(empty->passphrase);
  EXPECT_FALSE(empty->repo_path);

  // Only `project` is given, and it fills `context`. The empty passphrase stays a present empty
  // string, not an absent one.
  auto aliased = decode_next_params(parse(R"({"project":"a","passphrase":"","repo_path":" x "})"));
  ASSERT_TRUE(aliased.ok());
  EXPECT_EQ(aliased->context, "a");
  // Texts are kept exactly: blanks and empty texts are the handlers' business.
  EXPECT_EQ(aliased->passphrase, "");
  EXPECT_EQ(aliased->repo_path, " x ");

  // An explicit null on an optional string gives the same absent value as leaving the key out. The
  // row with `"observations":null` shows that lists do not get this treatment.
  auto nulls = decode_next_params(parse(R"({"context":null,"passphrase":null,"repo_path":null})"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->context);
  EXPECT_FALSE(nulls->passphrase);
  EXPECT_FALSE(nulls->repo_path);
}

// Both record shapes are read in one list. The first observation names its kind through the `type`
// alias. The second is a 7-slot array whose slot 1 is the kind and whose other slots are null.
// Answers likewise mix [id, value] with the object form.
TEST(ToolParams, NextReadsRecordsInOrder) {
  auto p = decode_next_params(parse(R"({
    "observations": [{"type": "MODULE", "path": "src"}, [null, "API", null, null, null, null, null]],
    "answers": [["q-1", {"a": 1}], {"questionId": "q-2", "value": null}]
  })"));
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_EQ(p->observations.size(), 2u);
  EXPECT_EQ(p->observations[0].kind, ObservationKind::Module);
  EXPECT_EQ(p->observations[0].path, "src");
  EXPECT_EQ(p->observations[1].kind, ObservationKind::Api);
  ASSERT_EQ(p->answers.size(), 2u);
  EXPECT_EQ(p->answers[0].question_id, "q-1");
  // The answer value is kept as the whole JSON object, compared structurally against a freshly
  // parsed copy.
  EXPECT_EQ(p->answers[0].value, parse(R"({"a":1})"));
  EXPECT_EQ(p->answers[1].question_id, "q-2");
  // A null value is a present answer whose value is JSON null. Only a missing `value` key fails,
  // with "missing field `value`".
  EXPECT_TRUE(p->answers[1].value.is_null());
}

// The largest u64 for if_match must round-trip exactly. The `project` alias fills `context` here
// too.
TEST(ToolParams, SubmitFields) {
  auto p = decode_submit_params(parse(
      R"({"project":"p","facts":[{"category":"RISK","data":{}}],"if_match":18446744073709551615,)"
      R"("passphrase":"pw","repo_path":"/r"})"));
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->context, "p");
  ASSERT_EQ(p->facts.size(), 1u);
  EXPECT_EQ(p->facts[0].category, FactCategory::Risk);
  // 18446744073709551615 is UINT64_MAX. It must be read as an integer, not through floating point,
  // or it would lose precision.
  EXPECT_EQ(p->if_match, UINT64_MAX);
  EXPECT_EQ(p->passphrase, "pw");
  EXPECT_EQ(p->repo_path, "/r");
}

// The unknown key `x` is skipped, and `action` is kept exactly as written.
TEST(ToolParams, ContextsFields) {
  auto p = decode_contexts_params(
      parse(R"({"action":"LIST","x":[1,2],"project":"c","name":"n","description":"d",)"
            R"("passphrase":"s","chosen_by_user":false,"repo_path":"r"})"));
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->action, "LIST");
  EXPECT_EQ(p->context, "c");
  EXPECT_EQ(p->name, "n");
  EXPECT_EQ(p->description, "d");
  EXPECT_EQ(p->passphrase, "s");
  // An explicit false is present and kept as false. The next block shows that null makes it absent
  // instead.
  EXPECT_EQ(p->chosen_by_user, false);
  EXPECT_EQ(p->repo_path, "r");

  // Only chosen_by_user is given, and it is null. Both it and the missing action come out absent.
  auto none = decode_contexts_params(parse(R"({"chosen_by_user":null})"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->action);
  EXPECT_FALSE(none->chosen_by_user);
}

// Setup keeps the action text verbatim, with its leading space and mixed case. Trimming or case
// folding is left to later code. The largest u32 credit count is accepted, and the unknown key
// `extra` is ignored.
TEST(ToolParams, SetupFields) {
  auto p = decode_setup_params(
      parse(R"({"action":" Buy_Credits","username":"u","email":"e","password":"pw","phone":"1",)"
            R"("turnstile_token":"t","replace_existing":true,"credits":4294967295,"purchase":"pu",)"
            R"("signup":"s","claim_secret":"cs","extra":1})"));
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->action, " Buy_Credits");
  EXPECT_EQ(p->username, "u");
  EXPECT_EQ(p->email, "e");
  EXPECT_EQ(p->password, "pw");
  EXPECT_EQ(p->phone, "1");
  EXPECT_EQ(p->turnstile_token, "t");
  EXPECT_EQ(p->replace_existing, true);
  EXPECT_EQ(p->credits, 4294967295u);
  EXPECT_EQ(p->purchase, "pu");
  EXPECT_EQ(p->signup, "s");
  EXPECT_EQ(p->claim_secret, "cs");

  // `action` is required, but an empty string counts as present. Null credits and a missing email
  // both come out absent.
  auto bare = decode_setup_params(parse(R"({"action":"","credits":null})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->action, "");
  EXPECT_FALSE(bare->credits);
  EXPECT_FALSE(bare->email);
}

}  // namespace
}  // namespace nv::tessary
