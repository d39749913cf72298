/*
 * Tests how a tool call settles on its context and talks to the service. `choose_context` checks a
 * given context against the folder's stored choice, and `resolve_context` fetches that choice for
 * a folder and refuses IDs that would change a request path. `project_api_path` escapes the ID as
 * one path segment. `service_result` turns service outcomes into tool results, replacing
 * passphrase errors with an instruction and dropping the session passphrase. `send_tool_request`
 * runs against the fixture's fake service and keychain to show when a project passphrase is
 * remembered.
 */
#include "tessary/tools/context_resolution.h"

#include <gtest/gtest.h>

#include "tessary/store/passphrase_vault.h"
#include "tessary/store/session_state.h"
#include "tessary/tools/interview_tools.h"
#include "tests/support/tessary_fixture.h"

namespace nv::tessary {
namespace {

using nv::test::json_answer;
using nv::test::TessaryFixture;

// Returned whenever the folder has no choice, whether or not a context was given.
constexpr const char* kNoChoice =
    "No context has been chosen for this folder. Call `tessary_contexts` (action `list`), show "
    "the user the list, and ask which one to use or whether to create a new one. Do not choose "
    "for them. Then call it again with action `select` (or `create`) and `chosen_by_user: true`.";

// Yields a marker unless the result holds exactly one item, so extra or missing items fail the
// comparison.
std::string text_of(const mcp::ToolResult& result) {
  return result.content.size() == 1 ? result.content[0].value("text", "") : "<no single item>";
}

// A blank context, even one made of a full-width space, falls back to the stored choice, and a
// given one is trimmed first. The match is case-sensitive, so "CTX-1" is refused. The mismatch
// message quotes the name without escaping and leaves it out when there is none.
TEST(ChooseContext, AnswersTheChosenIdOrGuidance) {
  const Chosen named{"ctx-1", "Shop \"main\""};
  const Chosen unnamed{"ctx-1", std::nullopt};
  struct Case {
    std::optional<Chosen> chosen;
    std::optional<std::string> context;
    std::string expected;  // the ID, or the error text
    bool ok;
  };
  const std::string mismatch_tail =
      "). If the user wants to switch, call `tessary_contexts`, show them the list and ask; then "
      "`select` with `chosen_by_user: true`.";
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, kNoChoice, false},
      {std::nullopt, "ctx-1", kNoChoice, false},
      {named, std::nullopt, "ctx-1", true},
      {named, "", "ctx-1", true},
      {named, " \t\u3000", "ctx-1", true},
      {named, "  ctx-1\n", "ctx-1", true},
      {named, " CTX-1 ",
       "`CTX-1` is not the context chosen for this folder (ctx-1, \"Shop \"main\"\"" +
           mismatch_tail,
       false},
      {unnamed, "other", "`other` is not the context chosen for this folder (ctx-1" + mismatch_tail,
       false},
  };
  for (const auto& c : cases) {
    auto got = choose_context(c.chosen, c.context);
    ASSERT_EQ(got.ok(), c.ok) << c.context.value_or("<none>");
    EXPECT_EQ(got.ok() ? *got : got.error().one_line(), c.expected);
  }
}

// The argument is returned unchanged, with no trimming or existence check, and even an empty
// string is kept. Only an absent argument falls back to the working directory.
TEST(RepoFolder, TakesTheArgumentUnchangedElseTheWorkingFolder) {
  for (const char* given : {"", " /x/ ", "relative/dir", "/does/not/exist"}) {
    auto folder = repo_folder(std::string(given));
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(folder->string(), given);
  }
  auto cwd = repo_folder(std::nullopt);
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(*cwd, std::filesystem::current_path());
}

// IDs with slashes, question marks or leading dots are accepted, and the folder with a trailing
// slash still finds the choice. Only "." and ".." are refused, since as a path segment they would
// change the request path.
TEST(ResolveContext, UsesTheFolderChoiceAndRefusesPathChangingIds) {
  TessaryFixture fx;
  std::string work = fx.work().string();
  auto none = resolve_context(fx.tools(), std::nullopt, work);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().one_line(), kNoChoice);

  for (const char* id : {"ctx-1", "a/b?c", ".x", "..."}) {
    ASSERT_TRUE(fx.tools().contexts->remember_choice(fx.work(), Chosen{id, std::nullopt}).ok());
    auto got = resolve_context(fx.tools(), id, work + "/");
    ASSERT_TRUE(got.ok()) << id;
    EXPECT_EQ(*got, id);
  }
  for (const char* id : {".", ".."}) {
    ASSERT_TRUE(fx.tools().contexts->remember_choice(fx.work(), Chosen{id, "n"}).ok());
    auto got = resolve_context(fx.tools(), std::nullopt, work);
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_EQ(got.error().one_line(),
              std::string("The context chosen for this folder has the ID `") + id +
                  "`, which cannot be used in a request. Call `tessary_contexts`, show the user "
                  "the list and ask which context to use; then `select` with `chosen_by_user: "
                  "true`.");
  }
}

TEST(ProjectApiPath, WritesTheIdAsOneSegment) {
  EXPECT_EQ(project_api_path("ctx-1", "/next"), "/projects/ctx-1/next");
  // Slash, question mark, space, hash and non-ASCII bytes are percent-encoded. The dots stay,
  // since they no longer form a segment of their own.
  EXPECT_EQ(project_api_path("../a/b?c d#é", "/submit"),
            "/projects/..%2Fa%2Fb%3Fc%20d%23%C3%A9/submit");
}

// A success returns the service's JSON text with its key order kept, a null body becomes "null",
// and a plain error becomes its message with `is_error` set.
TEST(ServiceResult, TurnsOutcomesIntoToolResults) {
  TessaryFixture fx;
  auto ok = service_result(fx.tools(), ApiOutcome(Json::parse(R"({"b":1,"a":[null]})")), false);
  EXPECT_EQ(text_of(ok), R"({"b":1,"a":[null]})");
  EXPECT_EQ(ok.is_error, false);
  EXPECT_EQ(text_of(service_result(fx.tools(), ApiOutcome(Json(nullptr)), true)), "null");

  auto message = service_result(fx.tools(), ApiOutcome(BackendError::text("boom")), true);
  EXPECT_EQ(text_of(message), "boom");
  EXPECT_EQ(message.is_error, true);

  const std::string instruction =
      "\"instruction\":\"Ask the user for their Architecture Passphrase, then call this tool "
      "again with it in the `passphrase` field.\"}";
  // The code follows whether a passphrase was sent, not which error came back.
  for (auto error : {BackendError::passphrase_required(), BackendError::passphrase_incorrect()}) {
    for (bool sent : {false, true}) {
      // A passphrase is put in the session before each call, and after any passphrase error
      // `merge_passphrase(std::nullopt)` must come back empty.
      fx.tools().session->merge_passphrase("pw");
      auto result = service_result(fx.tools(), ApiOutcome(error), sent);
      EXPECT_EQ(result.is_error, true);
      EXPECT_EQ(text_of(result), std::string("{\"error\":\"") +
                                     (sent ? "passphrase_incorrect" : "passphrase_required") +
                                     "\"," + instruction);
      EXPECT_EQ(fx.tools().session->merge_passphrase(std::nullopt), std::nullopt);
    }
  }
}

// The project "p/1" goes into the path as `p%2F1`. After a success the passphrase is kept in the
// session and in the keychain, under the service's base URL, a bar and the project ID.
TEST(SendToolRequest, RemembersAProjectPassphraseOnlyAfterSuccess) {
  TessaryFixture fx;
  auto& svc = fx.service();
  const std::string prefix = fx.api_prefix();
  svc.on("GET", prefix + "/projects/p%2F1/model", json_answer(200, R"({"v":1})"));
  svc.on("GET", prefix + "/account", json_answer(200, R"({"name":"a"})"));
  svc.on("GET", prefix + "/projects/bad/model",
         json_answer(409, R"({"code":"PASSPHRASE_INCORRECT","message":"no"})"));
  const std::string user = fx.tools().vault->base_url() + "|p/1";

  auto first = send_tool_request(fx.tools(), "GET", project_api_path("p/1", "/model"), "p/1", "pw",
                                 std::nullopt, std::nullopt, false);
  EXPECT_EQ(text_of(first), R"({"v":1})");
  EXPECT_EQ(fx.tools().session->project_passphrase("p/1"), "pw");
  EXPECT_EQ(fx.keychain().entries().at(user), "pw");
  // The same passphrase again, remembered from the session: no second write.
  send_tool_request(fx.tools(), "GET", project_api_path("p/1", "/model"), "p/1", std::nullopt,
                    std::nullopt, std::nullopt, false);
  EXPECT_EQ(fx.keychain().writes(), 1);
  auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("X-Architecture-Passphrase"), "pw");

  // No project: nothing stored under any ID.
  fx.tools().session->merge_passphrase("other");
  send_tool_request(fx.tools(), "GET", "/account", std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, false);
  EXPECT_EQ(fx.keychain().writes(), 1);

  // A rejected passphrase is neither stored nor kept for the next call.
  auto rejected = send_tool_request(fx.tools(), "GET", "/projects/bad/model", "bad", "wrong",
                                    std::nullopt, std::nullopt, false);
  EXPECT_EQ(rejected.is_error, true);
  EXPECT_NE(text_of(rejected).find("\"passphrase_incorrect\""), std::string::npos);
  EXPECT_EQ(fx.tools().session->project_passphrase("bad"), std::nullopt);
  EXPECT_EQ(fx.tools().session->merge_passphrase(std::nullopt), std::nullopt);
  // Only the "p/1" entry stored earlier remains in the keychain.
  EXPECT_EQ(fx.keychain().entries().size(), 1u);
}

// With the keychain turned off, a successful call keeps the passphrase in the session only. A 204
// with an empty body comes back as "null" and not as an error.
TEST(SendToolRequest, WithRememberingOffKeepsThePassphraseInTheSessionOnly) {
  nv::test::TessaryFixtureOptions options;
  options.keychain = false;
  TessaryFixture fx(options);
  fx.service().on("POST", fx.api_prefix() + "/projects/p/next", json_answer(204, ""));
  auto result = send_tool_request(fx.tools(), "POST", "/projects/p/next", "p", "pw", Json::object(),
                                  std::nullopt, false);
  EXPECT_EQ(text_of(result), "null");
  EXPECT_EQ(result.is_error, false);
  EXPECT_EQ(fx.tools().session->project_passphrase("p"), "pw");
  EXPECT_EQ(fx.keychain().writes(), 0);
}

}  // namespace
}  // namespace nv::tessary
