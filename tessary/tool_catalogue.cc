#include "tessary/tool_catalogue.h"

#include "mcp/schema.h"
#include "tessary/setup/setup_params.h"
#include "tessary/tools/tool_params.h"

namespace nv::tessary {

mcp::ToolDef contexts_tool_attr() {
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
  return {"tessary_account",
          "Show the signed-in account: the user's name, how many credits they have and what one "
          "run of each service costs (and whether they can afford it), how many reviews they have "
          "run, and how many projects they have. Takes no arguments and needs no passphrase. Call "
          "it before `tessary_evaluate` to check the user has enough credits.",
          mcp::empty_object_schema()};
}

mcp::ToolDef next_tool_attr() {
  return {"tessary_next",
          "Submit observations (and answers to earlier questions) about the project and get back "
          "the current phase, the gaps in the architecture, and the next questions. Every "
          "question carries an `answerExample` and an `answerFormat`: answer in that shape. Call "
          "repeatedly until `done` is true.",
          next_params_schema()};
}

mcp::ToolDef submit_tool_attr() {
  return {"tessary_submit",
          "Submit facts (with source and confidence). They enter the Architecture Model directly; "
          "there is no approval step.",
          submit_params_schema()};
}

mcp::ToolDef model_tool_attr() {
  return {"tessary_model",
          "Read the current Architecture Model, completeness map, open questions, findings, and "
          "decisions for the project.",
          model_params_schema()};
}

}  // namespace nv::tessary
