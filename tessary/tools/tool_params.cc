/*
 * Decodes and describes the arguments of four tools. Each decode_* function builds an array of
 * Field readers that write straight into the members of a default params record. It then lets
 * mcp::read_record walk the arguments object against those fields, and returns the record only
 * when the walk succeeds. Record lists go through the interview record readers, so one bad
 * observation, answer or fact fails the whole call with that reader's message. Each
 * *_params_schema function builds its schema in a function-local static on first use and returns
 * that same shared pointer on every later call.
 */
#include "tessary/tools/tool_params.h"

#include <array>

#include "mcp/args.h"
#include "mcp/schema.h"

namespace nv::tessary {

namespace {

using mcp::Field;

// The shared "context" field: agents may also call it "project".
Field context_field(std::optional<std::string>& out) {
  // The third argument is the alias "project"; either key fills the same member.
  return mcp::optional_string_field("context", out, "project");
}

// Turns a list reader into a Field with an empty description. The lambda holds `out` by reference,
// so the Field must not outlive the record it fills.
template <class Record>
Field list_field(std::string_view key, bool required, std::vector<Record>& out,
                 Result<std::vector<Record>> (*read)(const Json&)) {
  return Field{key, "", required, [&out, read](const Json& v) -> Status {
                 auto records = read(v);
                 // If the list fails, the reader's error is returned and `out` keeps its earlier
                 // value, because it is assigned only after the whole list has read.
                 if (!records) return std::move(records).take_error();
                 out = std::move(records).value();
                 return {};
               }};
}

// A list of named records with its description (and, for the lists that
// default to empty, "default": []).
Json list_property(std::string_view definition, const char* description, bool empty_default) {
  // For example, ("Answer", d, true) gives an array schema whose items refer to #/$defs/Answer,
  // plus the description d and "default": [].
  Json p = list_of_definition(definition);
  p["description"] = description;
  if (empty_default) p["default"] = Json::array();
  return p;
}

// Makes the schema const so that every caller sees one shared, unchanging value.
std::shared_ptr<const Json> share(Json schema) {
  return std::make_shared<const Json>(std::move(schema));
}

// Shared by the model and submit schemas; the next schema writes a longer text that also covers
// reviews.
constexpr const char* kRepoPathDescription =
    "The folder of the repository this project is, if it is not the connector's working "
    "directory.";

// The context description for model and submit, which points to the fuller one in the next schema.
constexpr const char* kSeeNextDescription = "See `tessary_next`: normally left out.";

}  // namespace

Result<NextParams> decode_next_params(const Json& args) {
  NextParams p;
  // Both lists are optional, so when they are absent they stay empty vectors. The fields point
  // into `p`, which outlives read_record because both are locals here.
  std::array<Field, 5> fields = {
      context_field(p.context),
      list_field<Observation>("observations", false, p.observations, &observations_from_json),
      list_field<Answer>("answers", false, p.answers, &answers_from_json),
      mcp::optional_string_field("passphrase", p.passphrase),
      mcp::optional_string_field("repo_path", p.repo_path),
  };
  auto status = mcp::read_record(args, fields, "struct NextParams", false);
  if (!status) return std::move(status).take_error();
  return p;
}

Result<ModelParams> decode_model_params(const Json& args) {
  ModelParams p;
  std::array<Field, 3> fields = {
      context_field(p.context),
      mcp::optional_string_field("passphrase", p.passphrase),
      mcp::optional_string_field("repo_path", p.repo_path),
  };
  auto status = mcp::read_record(args, fields, "struct ModelParams", false);
  if (!status) return std::move(status).take_error();
  return p;
}

Result<SubmitParams> decode_submit_params(const Json& args) {
  SubmitParams p;
  // "facts" is the only required key here. "if_match" is read by read_opt_u64 into the optional
  // member.
  std::array<Field, 5> fields = {
      context_field(p.context),
      list_field<Fact>("facts", true, p.facts, &facts_from_json),
      Field{"if_match", "", false, [&](const Json& v) { return mcp::read_opt_u64(v, p.if_match); }},
      mcp::optional_string_field("passphrase", p.passphrase),
      mcp::optional_string_field("repo_path", p.repo_path),
  };
  auto status = mcp::read_record(args, fields, "struct SubmitParams", false);
  if (!status) return std::move(status).take_error();
  return p;
}

Result<ContextsParams> decode_contexts_params(const Json& args) {
  ContextsParams p;
  // All seven fields are optional. chosen_by_user is read as a bool and the rest as strings;
  // nothing here checks the action value or which fields it needs.
  std::array<Field, 7> fields = {
      mcp::optional_string_field("action", p.action),
      context_field(p.context),
      mcp::optional_string_field("name", p.name),
      mcp::optional_string_field("description", p.description),
      mcp::optional_string_field("passphrase", p.passphrase),
      mcp::optional_bool_field("chosen_by_user", p.chosen_by_user),
      mcp::optional_string_field("repo_path", p.repo_path),
  };
  auto status = mcp::read_record(args, fields, "struct ContextsParams", false);
  if (!status) return std::move(status).take_error();
  return p;
}

const std::shared_ptr<const Json>& next_params_schema() {
  // The lambda runs once, on the first call, and C++ makes that static initialization thread-safe.
  static const std::shared_ptr<const Json> schema = [] {
    Json properties = Json::object();
    properties["context"] = mcp::optional_string_property(
        "The context to use. Leave it out: the context the user chose for this folder is used. "
        "Naming another one is refused;\nthe user switches with `tessary_contexts` (`select`).");
    // true adds "default": [], matching the empty vector that decoding leaves when the key is
    // absent.
    properties["observations"] = list_property(
        "Observation",
        "Findings about the project: paths, counts, short summaries, and the text of architecture "
        "documents.",
        true);
    properties["answers"] = list_property(
        "Answer", "Answers to questions from an earlier call. They enter the model directly.",
        true);
    properties["passphrase"] = mcp::optional_string_property(
        "The user's Architecture Passphrase. Ask the user if you do not have it.");
    properties["repo_path"] = mcp::optional_string_property(
        "The folder of the repository this project is, if it is not the connector's working "
        "directory. Reviews run\nelsewhere (in the web app, say) are saved in that repository's "
        "`reviews/` folder.");
    // These $defs hold the definitions that the list properties name through $ref, plus
    // ObservationKind.
    Json defs = Json::object();
    defs["Observation"] = observation_definition();
    defs["ObservationKind"] = observation_kind_definition();
    defs["Answer"] = answer_definition();
    // With no required list, every property may be left out.
    return share(mcp::object_schema(std::move(properties), std::nullopt, std::move(defs)));
  }();
  return schema;
}

const std::shared_ptr<const Json>& model_params_schema() {
  static const std::shared_ptr<const Json> schema = [] {
    Json properties = Json::object();
    // Three properties, no required keys and no $defs.
    properties["context"] = mcp::optional_string_property(kSeeNextDescription);
    // The passphrase is listed here without a description.
    properties["passphrase"] = mcp::optional_string_property();
    properties["repo_path"] = mcp::optional_string_property(kRepoPathDescription);
    return share(mcp::object_schema(std::move(properties)));
  }();
  return schema;
}

const std::shared_ptr<const Json>& submit_params_schema() {
  static const std::shared_ptr<const Json> schema = [] {
    Json properties = Json::object();
    properties["context"] = mcp::optional_string_property(kSeeNextDescription);
    // false: facts gets no default, because it is required.
    properties["facts"] = list_property(
        "Fact",
        "Facts to record. They enter the Architecture Model directly; there is no approval step.",
        false);
    // Listed as an unsigned integer in uint64 format, the same kind of value that read_opt_u64
    // accepts.
    properties["if_match"] = mcp::optional_uint_property(
        "uint64", "Model version from a previous read; the write fails if the model has moved on.");
    properties["passphrase"] = mcp::optional_string_property();
    properties["repo_path"] = mcp::optional_string_property(kRepoPathDescription);
    Json defs = Json::object();
    defs["Fact"] = fact_definition();
    defs["FactCategory"] = fact_category_definition();
    defs["FactSource"] = fact_source_definition();
    // "facts" is the one required key, matching decode_submit_params.
    return share(
        mcp::object_schema(std::move(properties), Json::array({"facts"}), std::move(defs)));
  }();
  return schema;
}

const std::shared_ptr<const Json>& contexts_params_schema() {
  static const std::shared_ptr<const Json> schema = [] {
    Json properties = Json::object();
    // The three actions are described only here; the decoder accepts any string.
    properties["action"] = mcp::optional_string_property(
        "`list` (default) shows the contexts you can use and which one this folder uses; `select` "
        "makes one the folder's\ncontext (and remembers it); `create` makes a new one and selects "
        "it.");
    properties["context"] = mcp::optional_string_property(
        "For `select`: the ID of the context the user chose from the list.");
    properties["name"] = mcp::optional_string_property("Context name (required for `create`).");
    properties["description"] = mcp::optional_string_property("Optional description for `create`.");
    properties["passphrase"] = mcp::optional_string_property(
        "For `create`: the Architecture Passphrase to set for the new context. It cannot be "
        "recovered\nif lost, so ask the user to choose one (at least 8 characters).");
    // The schema lists this as an optional bool; the description tells the agent when it is
    // needed.
    properties["chosen_by_user"] = mcp::optional_bool_property(
        "Required (true) for `select` and `create`: the user made this choice. Never set it for "
        "them: show them the list and ask.");
    properties["repo_path"] = mcp::optional_string_property(
        "The folder of the repository the context is for, if it is not the connector's working "
        "directory.");
    // No required keys and no $defs: every field of this schema may be left out.
    return share(mcp::object_schema(std::move(properties)));
  }();
  return schema;
}

}  // namespace nv::tessary
