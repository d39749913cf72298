// The arguments of `tessary_evaluate` as agents send them and see them: every
// decoding message, the alias and null as absent, and the listed definition
// byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "tessary/tool_catalogue.h"
#include "tessary/tools/evaluate_params.h"

namespace nv::tessary {
namespace {

// The compact serialisation of the input schema, compared byte for byte. Keys appear in their
// built order, with "required" and "$schema" last. Every optional field is typed as the value or
// null, so null is accepted. Only "service" is required, and "passphrase" has no description.
constexpr const char* kEvaluateParamsSchema =
    R"json({"type":"object","properties":{"context":{"type":["string","null"],"description":"See `tessary_next`: normally left out."},"service":{"type":"string","description":"Service to run: `review_full` (the whole project), `review_intermediate` (the changes since the last review, compared with the\narchitecture and the last full review), or `extract_design` (read the design documents in `design_folder` and record the\ncomponents they define, for the user to approve). Other services are not available through the MCP yet."},"design_folder":{"type":["string","null"],"description":"`extract_design` only: the folder that holds the design documents (Markdown, AsciiDoc, reStructuredText, plain text, PlantUML,\nMermaid), absolute or relative to `repo_path`. Ask the user where it is; never guess. The text is sent for the one call and is\nnot stored. Call with `quote_only` first: the price follows the size of the documents."},"base":{"type":["string","null"],"description":"`review_intermediate` only: the git ref (branch, tag, or commit) to review all changes since, committed or\nnot. When omitted, the uncommitted changes are reviewed, or the last commit when there are none."},"change_summary":{"type":["string","null"],"description":"`review_intermediate` only: a few words saying what the change is for. Defaults to the last commit's subject\nwhen the last commit is the change."},"sync_evidence":{"type":["boolean","null"],"description":"Bring the project's stored source evidence up to date with the files on disk before the review: send the files\nTessary already holds that have changed, and drop the ones that are gone. Defaults to true for `review_full`\nand false for `review_intermediate`, which updates the evidence from the change it just reviewed (it also\nreconciles by itself when history was rewritten)."},"include_source":{"type":["boolean","null"],"description":"`review_full` only, when Tessary holds no source evidence for the project yet: `true` to send the repository's\nsource, test and build files first so the review checks the implementation against the design, `false` for a\ndesign-only review. When this is left out and nothing is held, no review runs: the result asks which one is wanted,\nand you must ask the user and call again with their answer. Never choose for them: sending source is their decision."},"save_to":{"type":["string","null"],"description":"Directory to save a finished review's markdown report in, used as given. When omitted it is chosen for you:\nthe `reviews/` folder of the git repository around `repo_path`, or, when `repo_path` holds several\nrepositories, of its architecture, design, or admin folder, else the `reviews/` folder of `repo_path`; inside\nit, `full/` for a full review and `intermediate/` for an intermediate review."},"repo_path":{"type":["string","null"],"description":"Repository root, used to read the project's version and to build the suggested location.\nDefaults to the server's working directory."},"version":{"type":["string","null"],"description":"The project's version at the time of the review, recorded in the report. Detected from\npom.xml, package.json, Cargo.toml, or pyproject.toml when omitted; pass it when the project\nhas none of those."},"quote_only":{"type":["boolean","null"],"description":"When true, return what the review would cost in credits without running it or spending anything. A review is\npriced from the size of the project's model and the evidence submitted, so ask before running one and tell the\nuser the price when it is more than they expect."},"passphrase":{"type":["string","null"]}},"required":["service"],"$schema":"https://json-schema.org/draft/2020-12/schema"})json";

// The listed description, split into fixed-width literals that break mid-word. It is read as the
// single string they concatenate into, and any wording change must be repeated here exactly.
constexpr const char* kEvaluateDescription =
    "Run a Tessary review against the project: `review_full` for the whole project, or `revie"
    "w_intermediate` for the changes since the last review (the git diff since `base`, else s"
    "ince the last revision Tessary reviewed, else the uncommitted changes, else the last com"
    "mit), checked for architectural drift against the model and the last full review; run a "
    "full review first. `extract_design` reads the design documents in `design_folder` and re"
    "cords the components they define as discovered, for the user to approve (it is priced fr"
    "om their size: use `quote_only` first). The diff is not stored; after the review the fil"
    "es it touched replace the stored source evidence (deleted ones are removed), so the next"
    " change starts from where this one ended. Waits for the result. A finished review comes "
    "back as a markdown `report`, and is saved straight away: in `save_to` if given, otherwis"
    "e in the `reviews/` folder of the git repository it belongs in (or of an architecture, d"
    "esign, or admin folder when the work spans several repositories), otherwise in the `revi"
    "ews/` folder of `repo_path`; inside it, a full review goes in `full/` and an intermediat"
    "e review in `intermediate/`. The saved file records the project's version at the time of"
    " the review; `savedTo` says where it went. A review is priced from the size of the proje"
    "ct, so call it first with `quote_only` to see the price and whether the user can afford "
    "it (an intermediate review is priced from the size of the changes); credits are charged "
    "only if the review completes. A full review returns `score` (the alignment to push towar"
    "d 100) and `progress` (tasks done, new and open since the last full review), and its rep"
    "ort lists the tasks as checkboxes under each scorecard area. A full review of a project "
    "that holds no source asks first whether the user wants a design-only review or one that "
    "also sends the repository's source to check the implementation: ask the user, then pass "
    "`include_source`.";

// The definition must use the same schema object that evaluate_params_schema() returns. The
// pointer comparison checks that they share one object, not two equal copies.
TEST(EvaluateParams, ListedDefinitionIsExact) {
  mcp::ToolDef def = evaluate_tool_attr();
  EXPECT_EQ(def.name, "tessary_evaluate");
  EXPECT_EQ(def.description, kEvaluateDescription);
  ASSERT_NE(def.input_schema, nullptr);
  EXPECT_EQ(to_compact(*def.input_schema), kEvaluateParamsSchema);
  EXPECT_EQ(def.input_schema.get(), evaluate_params_schema().get());
}

// A raw argument text and the exact message decode_evaluate_params gives for it.
struct DecodeCase {
  const char* args;
  const char* message;  // "" when the arguments decode
};

// Field names are case-sensitive: "Service" does not satisfy "service" and is ignored like any
// unknown field. "project" is an alias for "context", so sending both is a duplicate in either
// order, even when one of them is null. Type errors show an integer in backticks, a string in
// quotes, and an array as "sequence" with no value. Fields are read in document order, so the
// error on "base" comes before the one on "service".
const DecodeCase kCases[] = {
    {R"({})", "missing field `service`"},
    {R"({"Service":"review_full"})", "missing field `service`"},
    {R"({"service":null})", "invalid type: null, expected a string"},
    {R"({"service":"review_full","context":"a","project":"b"})", "duplicate field `context`"},
    {R"({"service":"review_full","project":null,"context":"b"})", "duplicate field `context`"},
    {R"({"service":"review_full","sync_evidence":1})",
     "invalid type: integer `1`, expected a boolean"},
    {R"({"service":"review_full","include_source":"true"})",
     "invalid type: string \"true\", expected a boolean"},
    {R"({"service":"review_full","design_folder":5})",
     "invalid type: integer `5`, expected a string"},
    {R"({"service":7,"base":5})", "invalid type: integer `7`, expected a string"},
    // The first failure ends the reading.
    {R"({"base":[],"service":null})", "invalid type: sequence, expected a string"},
    {R"({"service":"review_full","Service":5,"verbose":true})", ""},
    {R"({"service":"review_full","quote_only":null,"save_to":null})", ""},
};

// Every case must parse as JSON first, so each message checked comes from decoding, not parsing.
TEST(EvaluateParams, DecodingMessages) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    auto args = parse_json(c.args);
    ASSERT_TRUE(args.ok());
    auto params = decode_evaluate_params(*args);
    // A successful decode is compared as the empty string, matching the "" cases.
    EXPECT_EQ(params.ok() ? std::string() : params.error().message, c.message);
  }
}

// Values are kept exactly as sent. Nothing is trimmed or changed in case, an empty change_summary
// stays an empty string instead of becoming absent, and "project" fills context.
TEST(EvaluateParams, FieldsAsSentWithTheAlias) {
  auto args = parse_json(
      R"({"service":" Review_Full ","project":"p-1","design_folder":" d","base":"main",)"
      R"("change_summary":"","sync_evidence":false,"include_source":true,"save_to":"out",)"
      R"("repo_path":"/r","version":"1.2","quote_only":true,"passphrase":" pw "})");
  ASSERT_TRUE(args.ok());
  auto p = decode_evaluate_params(*args);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->service, " Review_Full ");
  EXPECT_EQ(p->context, "p-1");
  EXPECT_EQ(p->design_folder, " d");
  EXPECT_EQ(p->base, "main");
  EXPECT_EQ(p->change_summary, "");
  EXPECT_EQ(p->sync_evidence, false);
  EXPECT_EQ(p->include_source, true);
  EXPECT_EQ(p->save_to, "out");
  EXPECT_EQ(p->repo_path, "/r");
  EXPECT_EQ(p->version, "1.2");
  EXPECT_EQ(p->quote_only, true);
  EXPECT_EQ(p->passphrase, " pw ");

  // Built as a Json value without parsing. A null quote_only decodes as absent, not false, and
  // context stays absent when neither it nor its alias is sent.
  auto bare = decode_evaluate_params(Json{{"service", "x"}, {"quote_only", nullptr}});
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->quote_only.has_value());
  EXPECT_FALSE(bare->context.has_value());
}

}  // namespace
}  // namespace nv::tessary
