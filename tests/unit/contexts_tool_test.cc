// `tessary_contexts` is hidden by the host, so it is exercised here
// in-process, against a fake service over real HTTP.
#include "tessary/tools/contexts_tool.h"

#include <gtest/gtest.h>

#include "tessary/store/context_choices.h"
#include "tessary/store/session_state.h"
#include "tessary/tool_router.h"
#include "tests/support/tessary_fixture.h"

namespace nv::tessary {
namespace {

using nv::test::json_answer;
using nv::test::read_text;
using nv::test::TessaryFixture;
using nv::test::write_text;

// The listing holds three shapes: p1 with a name, p2 without one, and an entry with only `id`.
// Tests below rely on each: p1 selects with its name, p2 selects with no name, and `case` is
// refused against this list.
constexpr const char* kList =
    R"({"projects":[{"projectId":"p1","name":"Shop"},{"projectId":"p2"},{"id":"Case"}]})";
// Must match the tool's text word for word, because the list test compares the whole JSON answer.
constexpr const char* kListInstruction =
    "Show this list to the user and ask which context to use or whether to create a new one. Do "
    "not choose for them. A context already selected for this folder is used until they choose "
    "another.";

// A result with zero or several content items yields a marker that no expected text equals, so
// such a result fails the comparison instead of throwing.
std::string text_of(const mcp::ToolResult& result) {
  return result.content.size() == 1 ? result.content[0].value("text", "") : "<no single item>";
}

class ContextsTool : public ::testing::Test {
 protected:
  // Every test starts with the listing answered. Tests that need another answer register again for
  // the same method and path, and the later registration is the one served.
  void SetUp() override { fx.service().on("GET", projects(), json_answer(200, kList)); }

  std::string projects() const { return fx.api_prefix() + "/projects"; }

  // repo_path is the fixture's work folder. A choice is remembered under that key and read back by
  // chosen_context.
  ContextsParams params(std::optional<std::string> action) const {
    ContextsParams p;
    p.action = std::move(action);
    p.repo_path = fx.work().string();
    return p;
  }

  // Calls the handler directly, without the router, so argument decoding is covered only by the
  // last test.
  mcp::ToolResult run(const ContextsParams& p) { return handle_contexts(fx.tools(), p); }

  TessaryFixture fx;
};

TEST_F(ContextsTool, ListsWithTheFolderChoiceAndRemembersButDoesNotSendThePassphrase) {
  auto p = params(std::nullopt);
  p.passphrase = "pw";
  auto result = run(p);
  EXPECT_EQ(result.is_error, false);
  EXPECT_EQ(text_of(result), std::string("{\"contexts\":") + kList +
                                 ",\"selectedForThisFolder\":null,\"instruction\":\"" +
                                 kListInstruction + "\"}");
  // The listing is a GET with no passphrase header, yet the passphrase stays in the session.
  // merge_passphrase with nothing new returns the one it holds.
  auto sent = fx.service().requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].header("X-Architecture-Passphrase"), std::nullopt);
  EXPECT_EQ(fx.tools().session->merge_passphrase(std::nullopt), "pw");

  // A choice remembered directly shows up in the next listing. `LiSt` shows that the action is
  // matched without regard to case.
  ASSERT_TRUE(fx.tools().contexts->remember_choice(fx.work(), Chosen{"p1", "Shop"}).ok());
  EXPECT_NE(
      text_of(run(params("LiSt"))).find(R"("selectedForThisFolder":{"id":"p1","name":"Shop"})"),
      std::string::npos);
}

TEST_F(ContextsTool, RefusesUnknownActionsBeforeSendingAnything) {
  // Case is folded, as `DELETE` echoed as `delete` shows. Spaces are not trimmed and an empty
  // action is not read as absent, so all three are refused.
  for (auto [action, shown] : std::vector<std::pair<std::string, std::string>>{
           {" list", " list"}, {"DELETE", "delete"}, {"", ""}}) {
    auto result = run(params(action));
    EXPECT_EQ(result.is_error, true);
    EXPECT_EQ(text_of(result), "Unknown action `" + shown + "`. Use `list`, `select` or `create`.");
  }
  EXPECT_TRUE(fx.service().requests().empty());
}

TEST_F(ContextsTool, SelectStoresTheTrimmedListedIdForTheFolder) {
  auto p = params("SELECT");
  // The ID is trimmed of spaces and tabs before matching. The stored name comes from the listing,
  // not from the caller.
  p.context = "  p1\t";
  p.chosen_by_user = true;
  auto result = run(p);
  EXPECT_EQ(result.is_error, false);
  EXPECT_EQ(text_of(result),
            R"({"selected":{"id":"p1","name":"Shop"},"folder":")" + fx.work().string() + "\"}");
  EXPECT_EQ(fx.tools().contexts->chosen_context(fx.work()), (Chosen{"p1", "Shop"}));
  // The choice is written to contexts.json in the state folder, pretty-printed with two-space
  // indents and keyed by the folder path.
  EXPECT_EQ(read_text(fx.state() / "contexts.json"),
            "{\n  \"" + fx.work().string() +
                "\": {\n    \"id\": \"p1\",\n    \"name\": \"Shop\"\n  }\n}");

  p.context = "p2";  // listed without a name
  run(p);
  // The new selection replaces the folder's earlier choice of p1 rather than adding to it.
  EXPECT_EQ(fx.tools().contexts->chosen_context(fx.work()), (Chosen{"p2", std::nullopt}));
}

TEST_F(ContextsTool, SelectGuidesTheAgentWhenItCannotSelect) {
  struct Case {
    std::optional<bool> chosen_by_user;
    std::optional<std::string> context;
    std::string expected;
    bool sends;
  };
  const std::string ask =
      "Show the user the list and ask which context to use; call again with `chosen_by_user: "
      "true` once they have chosen.";
  const std::string required =
      "`context` is required to select: the ID of the context the user chose from the list.";
  // Consent is checked first: without chosen_by_user true, even a valid ID gets the ask text and
  // sends no request. Then a missing or blank ID is refused locally. Only a non-blank ID costs one
  // listing request: `case` matches no listed entry, and ` p3 ` is reported trimmed.
  std::vector<Case> cases = {
      {std::nullopt, "p1", ask, false},
      {false, "p1", ask, false},
      {true, std::nullopt, required, false},
      {true, " \n", required, false},
      {true, "case", "`case` is not one of the user's contexts. Call `list` and use an ID from it.",
       true},
      {true, " p3 ", "`p3` is not one of the user's contexts. Call `list` and use an ID from it.",
       true},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the request count below belongs to this call alone.
    fx.service().clear_requests();
    auto p = params("select");
    p.chosen_by_user = c.chosen_by_user;
    p.context = c.context;
    auto result = run(p);
    EXPECT_EQ(result.is_error, true);
    EXPECT_EQ(text_of(result), c.expected);
    EXPECT_EQ(fx.service().requests().size(), c.sends ? 1u : 0u) << c.expected;
  }
  EXPECT_EQ(fx.tools().contexts->chosen_context(fx.work()), std::nullopt);
}

TEST_F(ContextsTool, CreateSendsTheNameAndPassphraseAndRecordsTheNewContext) {
  fx.service().on("POST", projects(),
                  json_answer(201, R"({"selected":false,"projectId":"p9","state":"NEW"})"));
  auto p = params("create");
  p.chosen_by_user = true;
  p.name = " New one ";
  p.passphrase = "pw";
  auto result = run(p);
  EXPECT_EQ(result.is_error, false);
  // The tool's `selected` object takes the place of the service's `selected` member, and the rest
  // of the service's answer follows unchanged.
  EXPECT_EQ(text_of(result),
            R"({"selected":{"id":"p9","name":" New one "},"projectId":"p9","state":"NEW"})");
  auto sent = fx.service().requests_to("POST", projects());
  ASSERT_EQ(sent.size(), 1u);
  // The name goes out untrimmed and an absent description is sent as null. The new ID and that
  // name become the folder's choice.
  EXPECT_EQ(sent[0].body, R"({"name":" New one ","description":null})");
  EXPECT_EQ(sent[0].header("X-Architecture-Passphrase"), "pw");
  EXPECT_EQ(sent[0].header("Idempotency-Key"), std::nullopt);
  EXPECT_EQ(fx.tools().contexts->chosen_context(fx.work()), (Chosen{"p9", " New one "}));

  p.description = "d";
  p.passphrase.reset();  // the remembered one goes out
  // An answer whose projectId is a number is passed back as is and records nothing, so the choice
  // from the first create still holds.
  fx.service().on("POST", projects(), json_answer(200, R"({"projectId":7})"));
  EXPECT_EQ(text_of(run(p)), R"({"projectId":7})");
  sent = fx.service().requests_to("POST", projects());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, R"({"name":" New one ","description":"d"})");
  EXPECT_EQ(sent[1].header("X-Architecture-Passphrase"), "pw");
  EXPECT_EQ(fx.tools().contexts->chosen_context(fx.work()), (Chosen{"p9", " New one "}));
}

TEST_F(ContextsTool, APassphraseThatCannotBeSentIsRefusedAndNotRemembered) {
  fx.service().on("POST", projects(), json_answer(201, R"({"projectId":"p9"})"));
  ASSERT_EQ(fx.tools().session->merge_passphrase(std::string("pw")), "pw");
  // Every action checks the passphrase before acting, so none sends a request or records a choice.
  // The passphrase already in the session is neither replaced nor dropped.
  for (const char* action : {"list", "select", "create"}) {
    auto p = params(action);
    p.chosen_by_user = true;
    p.context = "p1";
    p.name = "New";
    p.passphrase = "open\nsesame";
    auto result = run(p);
    EXPECT_EQ(result.is_error, true) << action;
    EXPECT_EQ(text_of(result),
              "`passphrase` holds a line break or another control character, which cannot be "
              "sent. Ask the user for the passphrase again and pass it without them.");
  }
  EXPECT_TRUE(fx.service().requests().empty());
  EXPECT_EQ(fx.tools().contexts->chosen_context(fx.work()), std::nullopt);
  // The session still sends the passphrase it had.
  auto p = params("create");
  p.chosen_by_user = true;
  p.name = "New";
  EXPECT_EQ(run(p).is_error, false);
  EXPECT_EQ(fx.service().requests_to("POST", projects()).at(0).header("X-Architecture-Passphrase"),
            "pw");
}

TEST_F(ContextsTool, CreateGuidesAndReportsFailures) {
  auto p = params("create");
  p.name = "x";
  // Without chosen_by_user the tool asks before any other check. With it, a name of only spaces
  // and tabs is refused. Neither case sends a request.
  EXPECT_EQ(text_of(run(p)),
            "Ask the user whether to create a new context and what to call it; call again with "
            "`chosen_by_user: true` once they have said so.");
  p.chosen_by_user = true;
  p.name = " \t ";
  EXPECT_EQ(text_of(run(p)), "`name` is required to create a context.");
  EXPECT_TRUE(fx.service().requests().empty());

  p.name = "x";
  // A 403 with PASSPHRASE_REQUIRED maps to passphrase_required when no passphrase was given and to
  // passphrase_incorrect when one was. The refused passphrase is then dropped from the session.
  fx.service().on("POST", projects(), json_answer(403, R"({"code":"PASSPHRASE_REQUIRED"})"));
  auto result = run(p);
  EXPECT_EQ(result.is_error, true);
  EXPECT_NE(text_of(result).find(R"({"error":"passphrase_required",)"), std::string::npos);
  p.passphrase = "pw";
  EXPECT_NE(text_of(run(p)).find(R"({"error":"passphrase_incorrect",)"), std::string::npos);
  EXPECT_EQ(fx.tools().session->merge_passphrase(std::nullopt), std::nullopt);

  // Other failures report the HTTP status with its reason phrase, then the service's code and
  // message.
  fx.service().on("GET", projects(), json_answer(502, R"({"code":"DOWN","message":"later"})"));
  result = run(params("list"));
  EXPECT_EQ(result.is_error, true);
  EXPECT_EQ(text_of(result), "Tessary returned 502 Bad Gateway DOWN: later");
}

TEST_F(ContextsTool, AChoiceThatCannotBeSavedIsReportedAndStillHolds) {
  // A file where the state folder should be makes the save fail. The error is reported, but the
  // choice is already held in memory and chosen_context still returns it.
  write_text(fx.state(), "a file where the state folder should be");
  auto p = params("select");
  p.context = "p1";
  p.chosen_by_user = true;
  auto result = run(p);
  EXPECT_EQ(result.is_error, true);
  EXPECT_EQ(text_of(result).rfind("could not remember the choice: ", 0), 0u) << text_of(result);
  EXPECT_EQ(fx.tools().contexts->chosen_context(fx.work()), (Chosen{"p1", "Shop"}));
}

TEST_F(ContextsTool, IsRoutedWithItsArgumentsDecoded) {
  auto router = tessary_tool_router();
  const auto* route = router.find("tessary_contexts");
  ASSERT_NE(route, nullptr);
  // The selection is passed under `project`, and the selection of p2 shows the router maps it onto
  // the context argument.
  auto outcome = route->call(fx.tools(),
                             Json{{"project", "p2"},
                                  {"action", "select"},
                                  {"chosen_by_user", true},
                                  {"repo_path", fx.work().string()}},
                             mcp::RequestContext{});
  ASSERT_TRUE(std::holds_alternative<mcp::ToolResult>(outcome));
  EXPECT_EQ(std::get<mcp::ToolResult>(outcome).is_error, false);
  EXPECT_EQ(fx.tools().contexts->chosen_context(fx.work()), (Chosen{"p2", std::nullopt}));

  // A string where chosen_by_user expects a boolean fails decoding, so the outcome is an RPC error
  // rather than a tool result.
  outcome = route->call(fx.tools(), Json{{"chosen_by_user", "yes"}}, mcp::RequestContext{});
  ASSERT_TRUE(std::holds_alternative<mcp::RpcError>(outcome));
  EXPECT_EQ(std::get<mcp::RpcError>(outcome).message.rfind("failed to deserialize parameters: ", 0),
            0u);
}

}  // namespace
}  // namespace nv::tessary
