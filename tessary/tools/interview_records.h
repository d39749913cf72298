// The records of the architecture interview: observations and answers that
// `tessary_next` sends, facts that `tessary_submit` sends. Each has a strict
// reader for tool arguments, a writer into request bodies and the schema
// definition the agent reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace nv::tessary {

enum class ObservationKind {
  Repository,
  Module,
  Dependency,
  EntryPoint,
  Build,
  Deployment,
  Api,
  DataStore,
  Document,
  Diagram,
  Source,
};

enum class FactCategory {
  Scope,
  BusinessGoal,
  Stakeholder,
  Concern,
  QualityAttribute,
  Constraint,
  Component,
  Relationship,
  Decision,
  Risk,
  Standard,
};

enum class FactSource {
  CodeScan,
  UserAnswer,
  ImportedDocument,
};

// The wire names ("ENTRY_POINT", "BUSINESS_GOAL", "USER_ANSWER", ...).
std::string_view observation_kind_name(ObservationKind kind);
std::string_view fact_category_name(FactCategory category);
std::string_view fact_source_name(FactSource source);

// A finding about the project. Absent optional fields are never sent.
struct Observation {
  std::optional<std::string> id;
  ObservationKind kind = ObservationKind::Repository;
  std::optional<std::string> path;
  std::optional<std::string> summary;
  std::optional<Json> attributes;  // an object, keys in the order received
  std::optional<std::string> content_hash;
  std::optional<std::string> content;
};

// An answer to a question `tessary_next` returned; `value` is any JSON value,
// null included, kept as it came.
struct Answer {
  std::string question_id;
  Json value;
};

// An architecture fact recorded directly in the model.
struct Fact {
  FactCategory category = FactCategory::Scope;
  Json data = Json::object();  // an object, keys in the order received
  std::optional<FactSource> source;
  std::optional<double> claimed_confidence;
  std::optional<std::vector<std::string>> observation_ids;
  std::optional<std::string> question_id;
};

// Readers: one record (an object by key, or an array of the field values in
// declaration order), or a list of them (a JSON array; the first failing
// element's message is the list's). Messages are the decoder's exact texts.
Result<Observation> observation_from_json(const Json& value);
Result<Answer> answer_from_json(const Json& value);
Result<Fact> fact_from_json(const Json& value);
Result<std::vector<Observation>> observations_from_json(const Json& value);
Result<std::vector<Answer>> answers_from_json(const Json& value);
Result<std::vector<Fact>> facts_from_json(const Json& value);

// Writers: the request-body form, keys in declaration order, absent fields
// left out, nothing added. `claimedConfidence` is always a floating-point
// number (1 goes out as 1.0).
Json observation_to_json(const Observation& observation);
Json answer_to_json(const Answer& answer);
Json fact_to_json(const Fact& fact);
Json observations_to_json(const std::vector<Observation>& observations);
Json answers_to_json(const std::vector<Answer>& answers);
Json facts_to_json(const std::vector<Fact>& facts);

// Schema definitions, each stored under "$defs" by its type's name.
Json observation_definition();
Json observation_kind_definition();
Json answer_definition();
Json fact_definition();
Json fact_category_definition();
Json fact_source_definition();

// {"$ref": "#/$defs/{name}"}
Json definition_ref(std::string_view name);
// {"type": "array", "items": {"$ref": "#/$defs/{name}"}}: a list of records.
Json list_of_definition(std::string_view name);

}  // namespace nv::tessary
