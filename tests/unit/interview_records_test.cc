// The interview records as they reach the service: what is read from the
// agent's arguments is written into request bodies unchanged, in declaration
// order, with nothing added (decoding messages: tool_params_test).
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "tessary/tools/interview_records.h"

namespace nv::tessary {
namespace {

Json parse(const std::string& text) {
  auto json = parse_json(text);
  EXPECT_TRUE(json.ok()) << text;
  return json.ok() ? json.value() : Json();
}

// Reads a list of one record type from `input` and writes it back as body text.
template <class Record>
std::string round_trip(Result<std::vector<Record>> (*read)(const Json&),
                       Json (*write)(const std::vector<Record>&), const std::string& input) {
  auto records = read(parse(input));
  if (!records) return "error: " + records.error().message;
  return to_compact(write(records.value()));
}

std::string observations(const std::string& input) {
  return round_trip<Observation>(&observations_from_json, &observations_to_json, input);
}
std::string answers(const std::string& input) {
  return round_trip<Answer>(&answers_from_json, &answers_to_json, input);
}
std::string facts(const std::string& input) {
  return round_trip<Fact>(&facts_from_json, &facts_to_json, input);
}

TEST(InterviewRecords, ObservationBodies) {
  struct Case {
    const char* input;
    const char* body;
  } cases[] = {
      // `type` stands for `kind`; the body says `kind`.
      {R"([{"type":"MODULE"}])", R"([{"kind":"MODULE"}])"},
      // Absent, null and unknown keys are not written.
      {R"([{"kind":"REPOSITORY","id":null,"extra":[1,{"x":2}]}])", R"([{"kind":"REPOSITORY"}])"},
      {R"([{"kind":{"DIAGRAM":null}}])", R"([{"kind":"DIAGRAM"}])"},
      // Declaration order whatever the input order; empty texts are present.
      {R"([{"content":"","contentHash":"h","attributes":{"z":1,"a":[true]},"summary":"s",)"
       R"("path":"p","kind":"SOURCE","id":"i"}])",
       R"([{"id":"i","kind":"SOURCE","path":"p","summary":"s","attributes":{"z":1,"a":[true]},)"
       R"("contentHash":"h","content":""}])"},
      // The positional form, optional positions null.
      {R"([[null,"API",null,null,null,null,null],["i","BUILD","p","s",{},"h","c"]])",
       R"([{"kind":"API"},{"id":"i","kind":"BUILD","path":"p","summary":"s","attributes":{},)"
       R"("contentHash":"h","content":"c"}])"},
      {R"([])", R"([])"},
  };
  for (const auto& c : cases) EXPECT_EQ(observations(c.input), c.body) << c.input;
}

TEST(InterviewRecords, AnswerBodies) {
  EXPECT_EQ(answers(R"([{"value":null,"questionId":"q"}])"),
            R"([{"questionId":"q","value":null}])");
  EXPECT_EQ(answers(R"([["q-1",{"b":1,"a":2}],{"questionId":"q-2","value":[1,"x"],"n":0}])"),
            R"([{"questionId":"q-1","value":{"b":1,"a":2}},{"questionId":"q-2","value":[1,"x"]}])");
  EXPECT_EQ(answers(R"([{"questionId":"q","value":"plain"}])"),
            R"([{"questionId":"q","value":"plain"}])");
}

TEST(InterviewRecords, FactBodies) {
  struct Case {
    const char* input;
    const char* body;
  } cases[] = {
      // No source stays no source (the service applies its own default).
      {R"([{"category":"SCOPE","data":{}}])", R"([{"category":"SCOPE","data":{}}])"},
      {R"([{"category":"SCOPE","data":{},"source":null,"observationIds":null}])",
       R"([{"category":"SCOPE","data":{}}])"},
      // An integer confidence goes out as a floating-point number.
      {R"([{"category":"RISK","data":{"z":1,"a":2},"claimedConfidence":1}])",
       R"([{"category":"RISK","data":{"z":1,"a":2},"claimedConfidence":1.0}])"},
      {R"([{"questionId":"q","observationIds":[],"claimedConfidence":0.25,"source":"CODE_SCAN",)"
       R"("data":{"k":"v"},"category":"DECISION"}])",
       R"([{"category":"DECISION","data":{"k":"v"},"source":"CODE_SCAN","claimedConfidence":0.25,)"
       R"("observationIds":[],"questionId":"q"}])"},
      {R"([["COMPONENT",{"name":"db"},{"IMPORTED_DOCUMENT":null},0,["o1","o2"],null]])",
       R"([{"category":"COMPONENT","data":{"name":"db"},"source":"IMPORTED_DOCUMENT",)"
       R"("claimedConfidence":0.0,"observationIds":["o1","o2"]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(facts(c.input), c.body) << c.input;
}

TEST(InterviewRecords, LargeValuesAreSentUnchanged) {
  std::string summary(5000, 'x');
  Json attributes = Json::object();
  for (int i = 40; i > 0; --i) attributes["k" + std::to_string(i)] = i;
  Json input = Json::array({Json{{"kind", "DOCUMENT"}, {"summary", summary}}});
  input[0]["attributes"] = attributes;
  auto read = observations_from_json(input);
  ASSERT_TRUE(read.ok());
  Json body = observations_to_json(read.value());
  EXPECT_EQ(body[0]["summary"], summary);
  EXPECT_EQ(to_compact(body[0]["attributes"]), to_compact(attributes));
}

}  // namespace
}  // namespace nv::tessary
