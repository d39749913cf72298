/*
 * Reads and writes the interview records (observations, answers and facts) as JSON, and builds the
 * schema definitions that describe them. Readers bind one mcp Field per key to a local record and
 * let read_record fill it, and the list readers apply them element by element. Writers emit only
 * the optional members that are set. Enumerations travel as names: the tables below map each
 * enumerator by position in both directions and also feed the schema enums. Definitions refer to
 * each other by `$ref` names under `#/$defs/`, so they must be filed under those names.
 */
#include "tessary/tools/interview_records.h"

#include <array>
#include <functional>

#include "mcp/args.h"

namespace nv::tessary {

namespace {

using mcp::Field;

// Position N names the ObservationKind whose value is N, both when reading and when writing, so
// the order must follow the enum's. SOURCE must stay last, because the kind definition lists the
// first ten entries as plain names.
constexpr std::array<std::string_view, 11> kObservationKinds = {
    "REPOSITORY", "MODULE",     "DEPENDENCY", "ENTRY_POINT", "BUILD",  "DEPLOYMENT",
    "API",        "DATA_STORE", "DOCUMENT",   "DIAGRAM",     "SOURCE",
};

// Ordered like FactCategory, for the same position mapping in both directions.
constexpr std::array<std::string_view, 11> kFactCategories = {
    "SCOPE",     "BUSINESS_GOAL", "STAKEHOLDER", "CONCERN", "QUALITY_ATTRIBUTE", "CONSTRAINT",
    "COMPONENT", "RELATIONSHIP",  "DECISION",    "RISK",    "STANDARD",
};

// Ordered like FactSource. The names are also the schema's enum values.
constexpr std::array<std::string_view, 3> kFactSources = {"CODE_SCAN", "USER_ANSWER",
                                                          "IMPORTED_DOCUMENT"};

// read_enum gives the position of the matched name, which is cast to Enum. On failure, `out` is
// left as it was.
template <class Enum, size_t N>
Status read_enum_into(const Json& value, const std::array<std::string_view, N>& names, Enum& out) {
  size_t index = 0;
  if (auto s = mcp::read_enum(value, names, index); !s) return s;
  out = static_cast<Enum>(index);
  return {};
}

// Reads each element with read_one and collects it. If read_list reports a failure, the records
// read so far are discarded and only the error is returned.
template <class Record>
Result<std::vector<Record>> read_list_of(const Json& value,
                                         Result<Record> (*read_one)(const Json&)) {
  std::vector<Record> records;
  auto status = mcp::read_list(value, [&](const Json& element) -> Status {
    auto record = read_one(element);
    if (!record) return std::move(record).take_error();
    records.push_back(std::move(record).value());
    return {};
  });
  if (!status) return std::move(status).take_error();
  return records;
}

template <class Record>
Json list_to_json(const std::vector<Record>& records, Json (*write_one)(const Record&)) {
  Json array = Json::array();
  for (const auto& record : records) array.push_back(write_one(record));
  return array;
}

// Copies the names into a JSON array of strings for an `enum` keyword.
Json string_enum(std::span<const std::string_view> names) {
  Json array = Json::array();
  for (auto name : names) array.push_back(std::string(name));
  return array;
}

Json with_description(Json property, const char* description) {
  property["description"] = description;
  return property;
}

// A property that accepts a string or null, so agents may send null for an absent text.
Json optional_text(const char* description) {
  return with_description(Json{{"type", Json::array({"string", "null"})}}, description);
}

}  // namespace

// Indexes the table directly, so the value must be one of the declared enumerators. The same holds
// for the two functions below.
std::string_view observation_kind_name(ObservationKind kind) {
  return kObservationKinds[static_cast<size_t>(kind)];
}

std::string_view fact_category_name(FactCategory category) {
  return kFactCategories[static_cast<size_t>(category)];
}

std::string_view fact_source_name(FactSource source) {
  return kFactSources[static_cast<size_t>(source)];
}

Result<Observation> observation_from_json(const Json& value) {
  Observation o;
  // The third Field argument is true for exactly the keys that the schema definitions list as
  // required; here that is `kind`.
  std::array<Field, 7> fields = {
      mcp::optional_string_field("id", o.id),
      // Agents often write `type` for the kind; both are accepted, never both at once.
      Field{"kind", "type", true,
            [&](const Json& v) { return read_enum_into(v, kObservationKinds, o.kind); }},
      mcp::optional_string_field("path", o.path),
      mcp::optional_string_field("summary", o.summary),
      Field{"attributes", "", false,
            [&](const Json& v) { return mcp::read_opt_object(v, o.attributes); }},
      mcp::optional_string_field("contentHash", o.content_hash),
      mcp::optional_string_field("content", o.content),
  };
  if (auto s = mcp::read_record(value, fields, "struct Observation", true); !s) {
    return std::move(s).take_error();
  }
  return o;
}

// `value` is kept as raw JSON, with no check against the question's format.
Result<Answer> answer_from_json(const Json& value) {
  Answer a;
  std::array<Field, 2> fields = {
      Field{"questionId", "", true,
            [&](const Json& v) { return mcp::read_string(v, a.question_id); }},
      // Any value, null included, is an answer; it goes to the service unchanged.
      Field{"value", "", true,
            [&](const Json& v) {
              a.value = v;
              return Status{};
            }},
  };
  if (auto s = mcp::read_record(value, fields, "struct Answer", true); !s) {
    return std::move(s).take_error();
  }
  return a;
}

// `category` and `data` are the required keys, matching fact_definition.
Result<Fact> fact_from_json(const Json& value) {
  Fact f;
  std::array<Field, 6> fields = {
      Field{"category", "", true,
            [&](const Json& v) { return read_enum_into(v, kFactCategories, f.category); }},
      Field{"data", "", true, [&](const Json& v) { return mcp::read_object(v, f.data); }},
      Field{"source", "", false,
            [&](const Json& v) -> Status {
              // Null is accepted as absent and clears the source, and a missing key also leaves it
              // empty. Nothing here applies the USER_ANSWER default that the schema describes.
              if (v.is_null()) {
                f.source.reset();
                return {};
              }
              // This starting value never reaches f.source, because a failed read returns before
              // the assignment.
              FactSource source = FactSource::UserAnswer;
              if (auto s = read_enum_into(v, kFactSources, source); !s) return s;
              f.source = source;
              return {};
            }},
      Field{"claimedConfidence", "", false,
            [&](const Json& v) { return mcp::read_opt_f64(v, f.claimed_confidence); }},
      Field{"observationIds", "", false,
            [&](const Json& v) { return mcp::read_opt_string_list(v, f.observation_ids); }},
      mcp::optional_string_field("questionId", f.question_id),
  };
  if (auto s = mcp::read_record(value, fields, "struct Fact", true); !s) {
    return std::move(s).take_error();
  }
  return f;
}

Result<std::vector<Observation>> observations_from_json(const Json& value) {
  return read_list_of<Observation>(value, &observation_from_json);
}

Result<std::vector<Answer>> answers_from_json(const Json& value) {
  return read_list_of<Answer>(value, &answer_from_json);
}

Result<std::vector<Fact>> facts_from_json(const Json& value) {
  return read_list_of<Fact>(value, &fact_from_json);
}

// Unset optionals are left out rather than written as null. `kind` is always written, as its name.
Json observation_to_json(const Observation& o) {
  Json out = Json::object();
  if (o.id) out["id"] = *o.id;
  out["kind"] = std::string(observation_kind_name(o.kind));
  if (o.path) out["path"] = *o.path;
  if (o.summary) out["summary"] = *o.summary;
  if (o.attributes) out["attributes"] = *o.attributes;
  if (o.content_hash) out["contentHash"] = *o.content_hash;
  if (o.content) out["content"] = *o.content;
  return out;
}

// Both keys are always written, `value` even when it is null.
Json answer_to_json(const Answer& a) {
  Json out = Json::object();
  out["questionId"] = a.question_id;
  out["value"] = a.value;
  return out;
}

Json fact_to_json(const Fact& f) {
  Json out = Json::object();
  out["category"] = std::string(fact_category_name(f.category));
  out["data"] = f.data;
  // An unset source is omitted, not replaced by USER_ANSWER.
  if (f.source) out["source"] = std::string(fact_source_name(*f.source));
  // Held as a double, so the writer always shows a fraction (1 -> 1.0).
  if (f.claimed_confidence) out["claimedConfidence"] = Json(*f.claimed_confidence);
  if (f.observation_ids) out["observationIds"] = *f.observation_ids;
  if (f.question_id) out["questionId"] = *f.question_id;
  return out;
}

Json observations_to_json(const std::vector<Observation>& observations) {
  return list_to_json<Observation>(observations, &observation_to_json);
}

Json answers_to_json(const std::vector<Answer>& answers) {
  return list_to_json<Answer>(answers, &answer_to_json);
}

Json facts_to_json(const std::vector<Fact>& facts) {
  return list_to_json<Fact>(facts, &fact_to_json);
}

// Example: "FactCategory" gives {"$ref": "#/$defs/FactCategory"}.
Json definition_ref(std::string_view name) {
  Json ref = Json::object();
  ref["$ref"] = "#/$defs/" + std::string(name);
  return ref;
}

// An array schema whose items are the named definition.
Json list_of_definition(std::string_view name) {
  Json list = Json::object();
  list["type"] = "array";
  list["items"] = definition_ref(name);
  return list;
}

// Only `kind` is required. The optional texts accept null as well as a string.
Json observation_definition() {
  Json properties = Json::object();
  properties["id"] = optional_text(
      "Optional. If you leave it out, a stable one is made from the kind and path, so sending the\n"
      "same finding again does not duplicate it.");
  properties["kind"] = with_description(definition_ref("ObservationKind"),
                                        "What kind of finding this is. Use the field name `kind`.");
  properties["path"] = optional_text("Repository-relative path, when the finding has one.");
  properties["summary"] =
      optional_text("A short description of the finding, at most 2000 characters.");
  Json attributes = Json::object();
  attributes["type"] = Json::array({"object", "null"});
  attributes["additionalProperties"] = true;
  properties["attributes"] =
      with_description(std::move(attributes), "Small scalar values and counts, at most 32 keys.");
  properties["contentHash"] =
      optional_text("A hash of the underlying content, so unchanged findings can be recognized.");
  properties["content"] = optional_text(
      "For `DOCUMENT`, `DIAGRAM` and `SOURCE`: the text of the file (an ADR, a design doc, "
      "diagram source,\nor a source file sent as evidence), up to 256 KiB.");

  Json def = Json::object();
  def["type"] = "object";
  def["properties"] = std::move(properties);
  def["required"] = Json::array({"kind"});
  def["description"] = "A structured finding about the project, found by looking at it locally.";
  return def;
}

// The first ten names are every kind but SOURCE, so the two branches never match the same string,
// as `oneOf` requires.
Json observation_kind_definition() {
  // The names without a description of their own share one schema; SOURCE has its own.
  Json plain = Json::object();
  plain["type"] = "string";
  plain["enum"] = string_enum(std::span(kObservationKinds).first(10));
  Json source = Json::object();
  source["type"] = "string";
  source["const"] = "SOURCE";
  source["description"] =
      "A source, test, configuration or build file sent as evidence of what is built, so a review "
      "can\ncompare the code with the design. Give its `path` and its `content`. It is stored "
      "encrypted under\nthe project passphrase; sending the same path again replaces the earlier "
      "copy.";
  Json def = Json::object();
  def["oneOf"] = Json::array({std::move(plain), std::move(source)});
  def["description"] = "What kind of finding an observation is.";
  return def;
}

Json answer_definition() {
  Json properties = Json::object();
  properties["questionId"] = with_description(
      Json{{"type", "string"}},
      "The `questionId` of the question you are answering, for example `q-RISK-1`.");
  // An empty schema object places no constraint, so any JSON value, null included, is a valid
  // answer.
  properties["value"] = with_description(
      Json::object(),
      "The answer. Follow the question's `answerExample` and `answerFormat`: an object like the\n"
      "example, a list of such objects, or, when `answerFormat` says so, a plain string.");
  Json def = Json::object();
  def["type"] = "object";
  def["properties"] = std::move(properties);
  def["required"] = Json::array({"questionId", "value"});
  def["description"] = "An answer to a question that `tessary_next` returned.";
  return def;
}

Json fact_definition() {
  Json properties = Json::object();
  properties["category"] = with_description(definition_ref("FactCategory"), "The kind of fact.");
  Json data = Json::object();
  data["type"] = "object";
  data["additionalProperties"] = true;
  properties["data"] = with_description(
      std::move(data),
      "The fact itself, as an object shaped like the `answerExample` Tessary gives for that "
      "category.");
  Json source = Json::object();
  // Either a FactSource name or null, matching the reader's handling of null.
  source["anyOf"] = Json::array({definition_ref("FactSource"), Json{{"type", "null"}}});
  properties["source"] =
      with_description(std::move(source), "Where it came from. Defaults to `USER_ANSWER`.");
  Json confidence = Json::object();
  // A number or null, which the reader keeps as a double.
  confidence["type"] = Json::array({"number", "null"});
  confidence["format"] = "double";
  properties["claimedConfidence"] = with_description(
      std::move(confidence),
      "How sure you are, 0 to 1. Kept as a note; Tessary assigns its own confidence.");
  Json ids = Json::object();
  ids["type"] = Json::array({"array", "null"});
  ids["items"] = Json{{"type", "string"}};
  properties["observationIds"] =
      with_description(std::move(ids), "IDs of the observations this fact came from.");
  properties["questionId"] = optional_text("The `questionId` this answers, if any.");

  Json def = Json::object();
  def["type"] = "object";
  def["properties"] = std::move(properties);
  def["required"] = Json::array({"category", "data"});
  def["description"] = "An architecture fact to record. It enters the model directly.";
  return def;
}

// The enum is the full category table, in enum order.
Json fact_category_definition() {
  Json def = Json::object();
  def["type"] = "string";
  def["enum"] = string_enum(kFactCategories);
  def["description"] = "The kind of architecture fact being submitted.";
  return def;
}

Json fact_source_definition() {
  Json def = Json::object();
  def["type"] = "string";
  def["enum"] = string_enum(kFactSources);
  def["description"] = "Where a fact came from.";
  return def;
}

}  // namespace nv::tessary
