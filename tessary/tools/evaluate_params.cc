/*
 * Turns a `tessary_evaluate` call's arguments into an EvaluateParams and builds the input schema
 * the tool lists. The decoder binds one mcp field to each member of a local record, and
 * read_record fills them from the arguments in one pass. The schema is built once into a
 * function-local static and then handed out by reference.
 */
#include "tessary/tools/evaluate_params.h"

#include <array>

#include "mcp/args.h"
#include "mcp/schema.h"

namespace nv::tessary {

Result<EvaluateParams> decode_evaluate_params(const Json& args) {
  EvaluateParams p;
  // Twelve entries, one per EvaluateParams member. The array size, the number of initialisers and
  // the struct's members must change together. Each field writes straight into p through the
  // reference it holds, and only `context` has an alias, `project`.
  std::array<mcp::Field, 12> fields = {
      mcp::optional_string_field("context", p.context, "project"),
      mcp::string_field("service", p.service),
      mcp::optional_string_field("design_folder", p.design_folder),
      mcp::optional_string_field("base", p.base),
      mcp::optional_string_field("change_summary", p.change_summary),
      mcp::optional_bool_field("sync_evidence", p.sync_evidence),
      mcp::optional_bool_field("include_source", p.include_source),
      mcp::optional_string_field("save_to", p.save_to),
      mcp::optional_string_field("repo_path", p.repo_path),
      mcp::optional_string_field("version", p.version),
      mcp::optional_bool_field("quote_only", p.quote_only),
      mcp::optional_string_field("passphrase", p.passphrase),
  };
  // On the first failing field, the error is moved out as the result and the partly filled p is
  // dropped.
  auto status = mcp::read_record(args, fields, "struct EvaluateParams", false);
  if (!status) return std::move(status).take_error();
  // Members whose keys were absent keep their empty defaults, and the texts are returned exactly
  // as sent.
  return p;
}

const std::shared_ptr<const Json>& evaluate_params_schema() {
  // Built by an immediately invoked lambda the first time the function runs. C++ runs that
  // initialisation once even with concurrent callers, and every caller then shares the same
  // immutable object.
  static const std::shared_ptr<const Json> schema = [] {
    Json properties = Json::object();
    properties["context"] = mcp::optional_string_property("See `tessary_next`: normally left out.");
    // `service` is written out by hand as a plain string property. It is also the one name listed
    // as required at the end, so agents must always send it.
    Json service = Json::object();
    service["type"] = "string";
    // The embedded newlines are part of the description text the client sees.
    service["description"] =
        "Service to run: `review_full` (the whole project), `review_intermediate` (the changes "
        "since the last review, compared with the\narchitecture and the last full review), or "
        "`extract_design` (read the design documents in `design_folder` and record the\ncomponents "
        "they define, for the user to approve). Other services are not available through the MCP "
        "yet.";
    properties["service"] = std::move(service);
    properties["design_folder"] = mcp::optional_string_property(
        "`extract_design` only: the folder that holds the design documents (Markdown, AsciiDoc, "
        "reStructuredText, plain text, PlantUML,\nMermaid), absolute or relative to `repo_path`. "
        "Ask the user where it is; never guess. The text is sent for the one call and is\nnot "
        "stored. Call with `quote_only` first: the price follows the size of the documents.");
    properties["base"] = mcp::optional_string_property(
        "`review_intermediate` only: the git ref (branch, tag, or commit) to review all changes "
        "since, committed or\nnot. When omitted, the uncommitted changes are reviewed, or the last "
        "commit when there are none.");
    properties["change_summary"] = mcp::optional_string_property(
        "`review_intermediate` only: a few words saying what the change is for. Defaults to the "
        "last commit's subject\nwhen the last commit is the change.");
    properties["sync_evidence"] = mcp::optional_bool_property(
        "Bring the project's stored source evidence up to date with the files on disk before the "
        "review: send the files\nTessary already holds that have changed, and drop the ones that "
        "are gone. Defaults to true for `review_full`\nand false for `review_intermediate`, which "
        "updates the evidence from the change it just reviewed (it also\nreconciles by itself when "
        "history was rewritten).");
    properties["include_source"] = mcp::optional_bool_property(
        "`review_full` only, when Tessary holds no source evidence for the project yet: `true` to "
        "send the repository's\nsource, test and build files first so the review checks the "
        "implementation against the design, `false` for a\ndesign-only review. When this is left "
        "out and nothing is held, no review runs: the result asks which one is wanted,\nand you "
        "must ask the user and call again with their answer. Never choose for them: sending "
        "source is their decision.");
    properties["save_to"] = mcp::optional_string_property(
        "Directory to save a finished review's markdown report in, used as given. When omitted it "
        "is chosen for you:\nthe `reviews/` folder of the git repository around `repo_path`, or, "
        "when `repo_path` holds several\nrepositories, of its architecture, design, or admin "
        "folder, else the `reviews/` folder of `repo_path`; inside\nit, `full/` for a full review "
        "and `intermediate/` for an intermediate review.");
    properties["repo_path"] = mcp::optional_string_property(
        "Repository root, used to read the project's version and to build the suggested "
        "location.\nDefaults to the server's working directory.");
    properties["version"] = mcp::optional_string_property(
        "The project's version at the time of the review, recorded in the report. Detected "
        "from\npom.xml, package.json, Cargo.toml, or pyproject.toml when omitted; pass it when the "
        "project\nhas none of those.");
    properties["quote_only"] = mcp::optional_bool_property(
        "When true, return what the review would cost in credits without running it or spending "
        "anything. A review is\npriced from the size of the project's model and the evidence "
        "submitted, so ask before running one and tell the\nuser the price when it is more than "
        "they expect.");
    // Listed with no description, so the schema offers no text about the passphrase.
    properties["passphrase"] = mcp::optional_string_property();
    // Only `service` is required. The `project` alias that the decoder accepts for `context` is
    // not among the listed properties.
    return std::make_shared<const Json>(
        mcp::object_schema(std::move(properties), Json::array({"service"})));
  }();
  return schema;
}

}  // namespace nv::tessary
