/*
 * Builds the definition of each Tessary tool: its name, the description an agent reads before
 * deciding when and how to call it, and its input schema, taken from the parameter modules. The
 * descriptions carry the call protocol the handlers enforce, such as listing contexts first and
 * passing `chosen_by_user: true`, so a change to a handler's rules usually needs the matching text
 * here. Each function builds a fresh value on every call and holds no state.
 */
#include "tessary/tool_catalogue.h"

#include "mcp/schema.h"
#include "tessary/setup/setup_params.h"
#include "tessary/tools/evaluate_params.h"
#include "tessary/tools/tool_params.h"

namespace nv::tessary {

mcp::ToolDef contexts_tool_attr() {
  // The `select` and `create` steps described here are refused by the contexts handlers unless
  // `chosen_by_user` is true, so this text and those checks must agree.
  return {
      "tessary_contexts",
      "Tessary works on one context (a project's architecture) at a time, and nothing else runs "
      "until the user has chosen one. Call this first with action `list` (the default): it "
      "returns the contexts the user can use and which one this folder uses. SHOW THE LIST TO "
      "THE USER and ask which to use or whether to create a new one; never choose for them. "
      "Then call it with action `select` and the `context` ID, or `create` with a `name` and a "
      "passphrase the user chooses, each with `chosen_by_user: true`. The choice is "
      "remembered for this folder, so the next session continues there; to change it, list "
      "and select again.",
      contexts_params_schema()};
}

mcp::ToolDef setup_tool_attr() {
  // The action names quoted in this text are the ones agents will send, so they must stay in step
  // with the actions the setup tool accepts.
  return {"tessary_setup",
          "Get a person started with Tessary from nothing. Fully automatic, no email or captcha: "
          "`signup_with_bitcoin` (N credits) returns a Bitcoin address and amount for the user to "
          "pay from their own wallet, and `signup_status` then waits for the payment and, once it "
          "confirms, collects the API key and starts using it. Or, with an email: action "
          "`create_account` signs them up (email, password, optional username; Tessary emails a "
          "verification link they must open); `request_api_key` signs in once and issues an API "
          "key, which this server then uses for the other tools (the key is shown only once: tell "
          "the user to keep it); `buy_credits` starts a Bitcoin purchase of N credits and returns "
          "the address and amount for the user to pay from their own wallet; `purchase_status` "
          "checks it (PAID when confirmed). Ask the user to choose and supply the password; it is "
          "never stored. Needs no API key for the first two actions.",
          setup_params_schema()};
}

mcp::ToolDef account_tool_attr() {
  // Uses the shared empty-object schema because the handler ignores any arguments it is given.
  return {"tessary_account",
          "Show the signed-in account: the user's name, how many credits they have and what one "
          "run of each service costs (and whether they can afford it), how many reviews they have "
          "run, and how many projects they have. Takes no arguments and needs no passphrase. Call "
          "it before `tessary_evaluate` to check the user has enough credits.",
          mcp::empty_object_schema()};
}

mcp::ToolDef next_tool_attr() {
  // The `answerExample` and `answerFormat` fields named here are what the interview answers are
  // expected to follow; `done` is the agent's stopping signal.
  return {"tessary_next",
          "Submit observations (and answers to earlier questions) about the project and get back "
          "the current phase, the gaps in the architecture, and the next questions. Every "
          "question carries an `answerExample` and an `answerFormat`: answer in that shape. Call "
          "repeatedly until `done` is true.",
          next_params_schema()};
}

mcp::ToolDef submit_tool_attr() {
  // Tells agents that submitted facts take effect at once, so there is no later step that could
  // reject them.
  return {"tessary_submit",
          "Submit facts (with source and confidence). They enter the Architecture Model directly; "
          "there is no approval step.",
          submit_params_schema()};
}

mcp::ToolDef model_tool_attr() {
  // A read-only tool; its schema comes from the shared tool parameters.
  return {"tessary_model",
          "Read the current Architecture Model, completeness map, open questions, findings, and "
          "decisions for the project.",
          model_params_schema()};
}

mcp::ToolDef evaluate_tool_attr() {
  // The longest text, because one tool covers three actions with different pricing and saving
  // rules. It asks agents to call with `quote_only` first and to ask the user before passing
  // `include_source`; the save locations and pricing it describes are carried out by the evaluate
  // handler, which has to match this text.
  return {
      "tessary_evaluate",
      "Run a Tessary review against the project: `review_full` for the whole project, or "
      "`review_intermediate` for the changes since the last review (the git diff since `base`, "
      "else since the last revision Tessary reviewed, else the uncommitted changes, else the last "
      "commit), checked for architectural drift against the model and the last full review; run "
      "a full review first. `extract_design` reads the design documents in `design_folder` and "
      "records the components they define as discovered, for the user to approve (it is priced "
      "from their size: use `quote_only` first). The diff is not stored; after the review the "
      "files it touched replace the stored source evidence (deleted ones are removed), so the "
      "next change starts from where this one ended. Waits for the result. A finished review "
      "comes back as a markdown `report`, and is saved straight away: in `save_to` if given, "
      "otherwise in the `reviews/` folder of the git repository it belongs in (or of an "
      "architecture, design, or admin folder when the work spans several repositories), "
      "otherwise in the `reviews/` folder of `repo_path`; inside it, a full review goes in "
      "`full/` and an intermediate review in `intermediate/`. The saved file records the "
      "project's version at the time of the review; `savedTo` says where it went. A review is "
      "priced from the size of the project, so call it first with `quote_only` to see the price "
      "and whether the user can afford it (an intermediate review is priced from the size of the "
      "changes); credits are charged only if the review completes. A full review returns `score` "
      "(the alignment to push toward 100) and `progress` (tasks done, new and open since the last "
      "full review), and its report lists the tasks as checkboxes under each scorecard area. A "
      "full review of a project that holds no source asks first whether the user wants a "
      "design-only review or one that also sends the repository's source to check the "
      "implementation: ask the user, then pass `include_source`.",
      evaluate_params_schema()};
}

}  // namespace nv::tessary
