/*
 * Assembles the Tessary tool family: a router that binds each tool definition from the catalogue
 * to its call function, and the instructions agents receive for the family as a whole. The router
 * is built fresh by each call and keeps no state of its own; the shared `TessaryTools` is what
 * each route's call function receives. The instructions set the order agents follow across the
 * tools: setup when there is no account, contexts before anything else, then the interview loop,
 * reviews and passphrase handling.
 */
#include "tessary/tool_router.h"

#include "tessary/setup/setup_tool.h"
#include "tessary/tool_catalogue.h"
#include "tessary/tools/account_tool.h"
#include "tessary/tools/contexts_tool.h"
#include "tessary/tools/evaluate_tool.h"
#include "tessary/tools/interview_tools.h"

namespace nv::tessary {

namespace {

// The error codes and fields named here (`passphrase_required`, `CHOICE_REQUIRED`, `unconfirmed`,
// `fullReviewAdvised`, `fullReviewAdvice`) are matched by agents against tool results, so renaming
// one in a tool's output needs the same change in this text. `passphrase_required` is the value
// service_result produces when no passphrase was sent. The INFERRED and CONFIRMED provenance rule
// keeps drafted answers from passing as user-approved.
constexpr const char* kInstructions =
    "Tessary captures a project's architecture through an interview. If the user has no account "
    "or API key yet, start with `tessary_setup`. Start with `tessary_contexts` and show the user "
    "the list: they choose a context, or create one, before anything else runs. Then call "
    "`tessary_next` repeatedly: it returns what is missing as questions. Answer from the "
    "repository where you can and ask the user where you cannot, then pass the answers back (as "
    "`answers` on `tessary_next`, or as facts with `tessary_submit`). Every question comes with "
    "an `answerExample`; answer in that shape. Send observations about the project: paths, "
    "counts, short summaries, and the text of architecture documents. Tools that read or write "
    "the model need the user's Architecture Passphrase; if a tool returns `passphrase_required`, "
    "ask the user for it and retry. Never invent a passphrase. Business goals, stakeholders, "
    "their concerns and decisions that the repository does not state may be drafted from what "
    "you can see (the README, design documents, the history). Draft them, add `\"provenance\": "
    "\"INFERRED\"` to each answer so the model marks them as unconfirmed, then show the user what "
    "you drafted in plain words and ask them to confirm or correct it. Send each correction or "
    "confirmation as the same item again (same id) with `\"provenance\": \"CONFIRMED\"`. "
    "`tessary_next` lists what is still unconfirmed in `unconfirmed`; do not treat the interview "
    "as finished while it is not empty. Never mark something CONFIRMED that the user has not "
    "seen. Before a first full review, if the result is `CHOICE_REQUIRED`, ask the user whether "
    "they want a design-only review or to send the repository's source as well, and pass their "
    "answer as `include_source`. Once a project is modelled, recommend this rule to the user and "
    "follow it only after they accept it: after each commit, run `tessary_evaluate` with "
    "`review_intermediate`; if the result has `fullReviewAdvised: true`, recommend a full review "
    "with the reason in `fullReviewAdvice`, and run `review_full` only after the user accepts, "
    "because it costs more. The user can decline or withdraw the rule at any time.";

}  // namespace

mcp::ToolRouter<TessaryTools> tessary_tool_router() {
  // Each tool name is added once, and each route pairs the catalogue's definition with the handler
  // that decodes and runs it.
  mcp::ToolRouter<TessaryTools> router;
  router.add(contexts_tool_attr(), call_contexts);
  router.add(setup_tool_attr(), call_setup);
  router.add(account_tool_attr(), call_account);
  router.add(next_tool_attr(), call_next);
  router.add(submit_tool_attr(), call_submit);
  router.add(model_tool_attr(), call_model);
  router.add(evaluate_tool_attr(), call_evaluate);
  return router;
}

// The state is not consulted: every server gets the same text, and the result is never empty.
std::optional<std::string> tessary_instructions(const TessaryTools&) {
  return std::string(kInstructions);
}

}  // namespace nv::tessary
