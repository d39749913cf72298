// Golden tests for everything the Tessary family shows an agent before a
// call: each input schema byte for byte (key order included) and each tool's
// name and description.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "mcp/schema.h"
#include "tessary/setup/setup_params.h"
#include "tessary/tool_catalogue.h"
#include "tessary/tools/tool_params.h"

namespace nv::tessary {
namespace {
// The exact compact text an agent sees for the next tool. Keys appear in emission order: type,
// properties, required, $defs, and $schema last. Any change to a field, its order or a description
// must be made here too. Optional scalars are typed [type, null], but the two lists are plain
// arrays with default [], which matches the decoder refusing null lists. Answer.value has no type,
// so any JSON is allowed.
constexpr const char* kNextParamsSchema =
    R"json({"type":"object","properties":{"context":{"type":["string","null"],"description":"The context to use. Leave it out: the context the user chose for this folder is used. Naming another one is refused;\nthe user switches with `tessary_contexts` (`select`)."},"observations":{"type":"array","items":{"$ref":"#/$defs/Observation"},"description":"Findings about the project: paths, counts, short summaries, and the text of architecture documents.","default":[]},"answers":{"type":"array","items":{"$ref":"#/$defs/Answer"},"description":"Answers to questions from an earlier call. They enter the model directly.","default":[]},"passphrase":{"type":["string","null"],"description":"The user's Architecture Passphrase. Ask the user if you do not have it."},"repo_path":{"type":["string","null"],"description":"The folder of the repository this project is, if it is not the connector's working directory. Reviews run\nelsewhere (in the web app, say) are saved in that repository's `reviews/` folder."}},"$defs":{"Observation":{"type":"object","properties":{"id":{"type":["string","null"],"description":"Optional. If you leave it out, a stable one is made from the kind and path, so sending the\nsame finding again does not duplicate it."},"kind":{"$ref":"#/$defs/ObservationKind","description":"What kind of finding this is. Use the field name `kind`."},"path":{"type":["string","null"],"description":"Repository-relative path, when the finding has one."},"summary":{"type":["string","null"],"description":"A short description of the finding, at most 2000 characters."},"attributes":{"type":["object","null"],"additionalProperties":true,"description":"Small scalar values and counts, at most 32 keys."},"contentHash":{"type":["string","null"],"description":"A hash of the underlying content, so unchanged findings can be recognized."},"content":{"type":["string","null"],"description":"For `DOCUMENT`, `DIAGRAM` and `SOURCE`: the text of the file (an ADR, a design doc, diagram source,\nor a source file sent as evidence), up to 256 KiB."}},"required":["kind"],"description":"A structured finding about the project, found by looking at it locally."},"ObservationKind":{"oneOf":[{"type":"string","enum":["REPOSITORY","MODULE","DEPENDENCY","ENTRY_POINT","BUILD","DEPLOYMENT","API","DATA_STORE","DOCUMENT","DIAGRAM"]},{"type":"string","const":"SOURCE","description":"A source, test, configuration or build file sent as evidence of what is built, so a review can\ncompare the code with the design. Give its `path` and its `content`. It is stored encrypted under\nthe project passphrase; sending the same path again replaces the earlier copy."}],"description":"What kind of finding an observation is."},"Answer":{"type":"object","properties":{"questionId":{"type":"string","description":"The `questionId` of the question you are answering, for example `q-RISK-1`."},"value":{"description":"The answer. Follow the question's `answerExample` and `answerFormat`: an object like the\nexample, a list of such objects, or, when `answerFormat` says so, a plain string."}},"required":["questionId","value"],"description":"An answer to a question that `tessary_next` returned."}},"$schema":"https://json-schema.org/draft/2020-12/schema"})json";
// Nothing is required and passphrase has no description. The context text points readers back to
// the next tool's schema rather than repeating it.
constexpr const char* kModelParamsSchema =
    R"json({"type":"object","properties":{"context":{"type":["string","null"],"description":"See `tessary_next`: normally left out."},"passphrase":{"type":["string","null"]},"repo_path":{"type":["string","null"],"description":"The folder of the repository this project is, if it is not the connector's working directory."}},"$schema":"https://json-schema.org/draft/2020-12/schema"})json";
// facts is the only required key. if_match carries uint64 format with minimum 0, matching the
// decoder's u64 checks. source wraps its enum reference in anyOf with null because a $ref cannot
// take a type list. data is a non-null object, matching the rejection of null data.
constexpr const char* kSubmitParamsSchema =
    R"json({"type":"object","properties":{"context":{"type":["string","null"],"description":"See `tessary_next`: normally left out."},"facts":{"type":"array","items":{"$ref":"#/$defs/Fact"},"description":"Facts to record. They enter the Architecture Model directly; there is no approval step."},"if_match":{"type":["integer","null"],"format":"uint64","minimum":0,"description":"Model version from a previous read; the write fails if the model has moved on."},"passphrase":{"type":["string","null"]},"repo_path":{"type":["string","null"],"description":"The folder of the repository this project is, if it is not the connector's working directory."}},"required":["facts"],"$defs":{"Fact":{"type":"object","properties":{"category":{"$ref":"#/$defs/FactCategory","description":"The kind of fact."},"data":{"type":"object","additionalProperties":true,"description":"The fact itself, as an object shaped like the `answerExample` Tessary gives for that category."},"source":{"anyOf":[{"$ref":"#/$defs/FactSource"},{"type":"null"}],"description":"Where it came from. Defaults to `USER_ANSWER`."},"claimedConfidence":{"type":["number","null"],"format":"double","description":"How sure you are, 0 to 1. Kept as a note; Tessary assigns its own confidence."},"observationIds":{"type":["array","null"],"items":{"type":"string"},"description":"IDs of the observations this fact came from."},"questionId":{"type":["string","null"],"description":"The `questionId` this answers, if any."}},"required":["category","data"],"description":"An architecture fact to record. It enters the model directly."},"FactCategory":{"type":"string","enum":["SCOPE","BUSINESS_GOAL","STAKEHOLDER","CONCERN","QUALITY_ATTRIBUTE","CONSTRAINT","COMPONENT","RELATIONSHIP","DECISION","RISK","STANDARD"],"description":"The kind of architecture fact being submitted."},"FactSource":{"type":"string","enum":["CODE_SCAN","USER_ANSWER","IMPORTED_DOCUMENT"],"description":"Where a fact came from."}},"$schema":"https://json-schema.org/draft/2020-12/schema"})json";
// Every field is an optional nullable scalar. The action values named in its description are plain
// text, not an enum, so the decoder accepts any string there.
constexpr const char* kContextsParamsSchema =
    R"json({"type":"object","properties":{"action":{"type":["string","null"],"description":"`list` (default) shows the contexts you can use and which one this folder uses; `select` makes one the folder's\ncontext (and remembers it); `create` makes a new one and selects it."},"context":{"type":["string","null"],"description":"For `select`: the ID of the context the user chose from the list."},"name":{"type":["string","null"],"description":"Context name (required for `create`)."},"description":{"type":["string","null"],"description":"Optional description for `create`."},"passphrase":{"type":["string","null"],"description":"For `create`: the Architecture Passphrase to set for the new context. It cannot be recovered\nif lost, so ask the user to choose one (at least 8 characters)."},"chosen_by_user":{"type":["boolean","null"],"description":"Required (true) for `select` and `create`: the user made this choice. Never set it for them: show them the list and ask."},"repo_path":{"type":["string","null"],"description":"The folder of the repository the context is for, if it is not the connector's working directory."}},"$schema":"https://json-schema.org/draft/2020-12/schema"})json";
// action is the one plain "string" type with no null, and it is required. This matches the
// decoder's missing-field and null errors for it. credits carries uint32 format, matching the u32
// range checks.
constexpr const char* kSetupParamsSchema =
    R"json({"type":"object","properties":{"action":{"type":"string","description":"What to do. With no account yet and no email: `signup_with_bitcoin`, then `signup_status`. With an email: \n`create_account`, then `request_api_key`. `request_api_key` with no login details asks for the pay-first account's key: the key once paid, 402 until then. With an account: `buy_credits`, then `purchase_status`."},"username":{"type":["string","null"],"description":"`create_account`, `request_api_key`: the account's username (or its email, if no username was chosen)."},"email":{"type":["string","null"],"description":"`create_account`: the account's email; a verification link is sent to it. `request_api_key`: may be used\nin place of `username`."},"password":{"type":["string","null"],"description":"`create_account`, `request_api_key`: the account password (8-20 characters, at least one special\ncharacter). Ask the user to choose it; it is sent once and never stored."},"phone":{"type":["string","null"],"description":"`create_account`: optional phone number."},"turnstile_token":{"type":["string","null"],"description":"`create_account`: the Cloudflare Turnstile token, when the server requires one. Only a person in a browser\ncan produce it; if sign-up is refused for lack of it, send the user to the Tessary web app to sign up."},"replace_existing":{"type":["boolean","null"],"description":"`request_api_key`: true to revoke the account's current key and issue a new one. Anything using the old key\nstops working, so only set it when the user has said so."},"credits":{"type":["integer","null"],"format":"uint32","minimum":0,"description":"`signup_with_bitcoin`: optional. The first payment must be worth at least 20 USD, which is what is invoiced when\nthis is left out. It is a minimum, not a price: a Bitcoin payment of more buys more credits (at the credit rate,\nrounded down to whole credits). `buy_credits`: how many credits to buy (1 to 10000)."},"purchase":{"type":["string","null"],"description":"`purchase_status`: the `purchaseId` that `buy_credits` returned."},"signup":{"type":["string","null"],"description":"`signup_status`: the `signupId` and `claim_secret` that `signup_with_bitcoin` returned. Both are remembered\nfor this session, so they are only needed after a restart."},"claim_secret":{"type":["string","null"]}},"required":["action"],"$schema":"https://json-schema.org/draft/2020-12/schema"})json";
// Each accessor returns a pointer to a Json, dereferenced and serialized compactly. The check only
// holds if to_compact keeps insertion order and escapes strings such as the embedded newlines
// exactly as in the golden text.
TEST(ToolSchemas, EachSchemaIsExactlyTheListedText) {
  EXPECT_EQ(to_compact(*next_params_schema()), kNextParamsSchema);
  EXPECT_EQ(to_compact(*model_params_schema()), kModelParamsSchema);
  EXPECT_EQ(to_compact(*submit_params_schema()), kSubmitParamsSchema);
  EXPECT_EQ(to_compact(*contexts_params_schema()), kContextsParamsSchema);
  EXPECT_EQ(to_compact(*setup_params_schema()), kSetupParamsSchema);
}

// The schemas are built once and shared. Repeated calls return the same pointer, and the next
// tool's record holds that very pointer. The argument-less account tool uses the shared empty
// object schema, whose compact form is checked too.
TEST(ToolSchemas, BuiltOnceAndShared) {
  EXPECT_EQ(next_params_schema().get(), next_params_schema().get());
  EXPECT_EQ(next_tool_attr().input_schema.get(), next_params_schema().get());
  EXPECT_EQ(account_tool_attr().input_schema.get(), mcp::empty_object_schema().get());
  EXPECT_EQ(to_compact(*account_tool_attr().input_schema), R"({"type":"object","properties":{}})");
}

// build is a plain function pointer to a tool-record factory, so each row can build its record
// fresh inside the test.
struct ToolCase {
  mcp::ToolDef (*build)();
  const char* name;
  const char* description;
};

// The exact names and descriptions agents are shown. Each is compared with ==, so spacing and
// punctuation in the concatenated literals matter. The rows are checked independently, so their
// order is not tested.
const ToolCase kTools[] = {
    {&contexts_tool_attr, "tessary_contexts",
     "Tessary works on one context (a project's architecture) at a time, and nothing "
     "else runs until the user has chosen one. Call this first with action `list` (the "
     "default): it returns the contexts the user can use and which one this folder "
     "uses. SHOW THE LIST TO THE USER and ask which to use or whether to create a new "
     "one; never choose for them. Then call it with action `select` and the `context` "
     "ID, or `create` with a `name` and a passphrase the user chooses, each with "
     "`chosen_by_user: true`. The choice is remembered for this folder, so the next "
     "session continues there; to change it, list and select again."},
    {&setup_tool_attr, "tessary_setup",
     "Get a person started with Tessary from nothing. Fully automatic, no email or "
     "captcha: `signup_with_bitcoin` (N credits) returns a Bitcoin address and amount "
     "for the user to pay from their own wallet, and `signup_status` then waits for "
     "the payment and, once it confirms, collects the API key and starts using it. Or, "
     "with an email: action `create_account` signs them up (email, password, optional "
     "username; Tessary emails a verification link they must open); `request_api_key` "
     "signs in once and issues an API key, which this server then uses for the other "
     "tools (the key is shown only once: tell the user to keep it); `buy_credits` "
     "starts a Bitcoin purchase of N credits and returns the address and amount for "
     "the user to pay from their own wallet; `purchase_status` checks it (PAID when "
     "confirmed). Ask the user to choose and supply the password; it is never stored. "
     "Needs no API key for the first two actions."},
    {&account_tool_attr, "tessary_account",
     "Show the signed-in account: the user's name, how many credits they have and what "
     "one run of each service costs (and whether they can afford it), how many reviews "
     "they have run, and how many projects they have. Takes no arguments and needs no "
     "passphrase. Call it before `tessary_evaluate` to check the user has enough "
     "credits."},
    {&next_tool_attr, "tessary_next",
     "Submit observations (and answers to earlier questions) about the project and get "
     "back the current phase, the gaps in the architecture, and the next questions. "
     "Every question carries an `answerExample` and an `answerFormat`: answer in that "
     "shape. Call repeatedly until `done` is true."},
    {&submit_tool_attr, "tessary_submit",
     "Submit facts (with source and confidence). They enter the Architecture Model "
     "directly; there is no approval step."},
    {&model_tool_attr, "tessary_model",
     "Read the current Architecture Model, completeness map, open questions, findings, "
     "and decisions for the project."},
};

// ASSERT_NE returns from the whole test, not just this iteration. A null schema therefore stops
// the later tools from being checked, and keeps the dereferences below from running on null.
TEST(ToolSchemas, ToolRecordsCarryTheirNameDescriptionAndObjectSchema) {
  for (const auto& tool : kTools) {
    mcp::ToolDef def = tool.build();
    SCOPED_TRACE(tool.name);
    EXPECT_EQ(def.name, tool.name);
    EXPECT_EQ(def.description, tool.description);
    ASSERT_NE(def.input_schema, nullptr);
    // Tool input schemas must be objects with no root title or description.
    EXPECT_EQ(def.input_schema->at("type"), "object");
    EXPECT_FALSE(def.input_schema->contains("title"));
    EXPECT_FALSE(def.input_schema->contains("description"));
    // begin().key() reads the first member of the serialized record, so to_json must emit `name`
    // before any other key.
    Json listed = def.to_json();
    EXPECT_EQ(listed.begin().key(), "name");
  }
}

}  // namespace
}  // namespace nv::tessary
