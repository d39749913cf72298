// `platform_contexts` and `platform_account` in process, against a real HTTP
// server on 127.0.0.1 and a context store kept in a temporary folder.
#include "platform/platform_contexts_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/platform_account_tool.h"
#include "platform/platform_tools.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace nv::platform {
namespace {

using test::FakeService;
using test::TempDir;

// The service's context list: two named contexts and one without a name. The list answers expect
// it echoed verbatim.
constexpr const char* kList =
    R"([{"contextId":"c1","name":"One"},{"contextId":"c2","name":"Two"},{"contextId":"c3"}])";

class PlatformContexts : public ::testing::Test {
 protected:
  // Each test gets a repository folder under a temporary state folder and a context store backed
  // by contexts.json there. It also gets an API key and a fake service that answers GET
  // /mcp/v1/contexts with kList; tests can replace answers through service_.on.
  PlatformContexts() {
    std::filesystem::create_directories(repo());
    tools_.base_url = service_.base_url();
    tools_.api_key = "k-1";
    tools_.client = HttpClient::create().value();
    tools_.contexts = tessary::load_context_choices_from(state_ / "contexts.json");
    service_.on("GET", "/mcp/v1/contexts", test::json_answer(200, kList));
  }

  // Folder used as the repo_path key for stored choices.
  std::filesystem::path repo() const { return state_.path() / "repo"; }

  // Calls the tool through the router as the host does; returns the text and
  // sets `is_error`.
  std::string call(Json args, bool* is_error = nullptr) {
    // Builds a fresh router for each call and invokes platform_contexts with an empty request
    // context. An outcome that is not a ToolResult fails the test and returns empty text, and
    // is_error reads false when the result leaves it unset.
    auto router = platform_tool_router();
    auto outcome = router.find("platform_contexts")->call(tools_, args, mcp::RequestContext{});
    auto* result = std::get_if<mcp::ToolResult>(&outcome);
    if (!result) {
      ADD_FAILURE() << "not a tool result";
      return {};
    }
    if (is_error) *is_error = result->is_error.value_or(false);
    // Returns the text of the first content item, which holds either JSON text or a plain message.
    return result->content.at(0).at("text").get<std::string>();
  }

  // Sets repo_path, so the choice is stored against repo() and not against the working folder.
  Json with_repo(Json args) {
    args["repo_path"] = repo().string();
    return args;
  }

  // Reads the choice for repo() from the same store object the tool writes.
  std::optional<tessary::Chosen> chosen() const {
    return tessary::chosen_context(*tools_.contexts, repo());
  }

  // Declared first, so the temporary folder exists before the constructor uses its paths and is
  // destroyed after the other members.
  TempDir state_;
  FakeService service_;
  PlatformTools tools_;
};

TEST_F(PlatformContexts, ListSelectThenListShowsTheChoiceSharedWithTheStore) {
  bool is_error = true;
  // With no action the tool lists; with no choice yet, chosenForThisFolder is null.
  EXPECT_EQ(call(with_repo(Json::object()), &is_error),
            std::string(R"({"contexts":)") + kList + R"(,"chosenForThisFolder":null})");
  EXPECT_FALSE(is_error);

  // Select needs chosen_by_user true; the answer gives the chosen ID with the name taken from the
  // list.
  EXPECT_EQ(call(with_repo({{"action", "select"}, {"context", "c2"}, {"chosen_by_user", true}}),
                 &is_error),
            R"({"selected":{"id":"c2","name":"Two"}})");
  EXPECT_FALSE(is_error);
  // The store the Tessary tools read holds it, and so does contexts.json.
  EXPECT_EQ(chosen(), (tessary::Chosen{"c2", "Two"}));
  // Loading contexts.json again from disk shows that the choice was written out, not only kept in
  // memory.
  auto reloaded = tessary::load_context_choices_from(state_.path() / "contexts.json");
  EXPECT_EQ(tessary::chosen_context(*reloaded, repo()), (tessary::Chosen{"c2", "Two"}));

  EXPECT_EQ(call(with_repo({{"action", "list"}})),
            std::string(R"({"contexts":)") + kList +
                R"(,"chosenForThisFolder":{"id":"c2","name":"Two"}})");
  // List, select and list each fetched the context list, three GETs in all.
  EXPECT_EQ(service_.requests_to("GET", "/mcp/v1/contexts").size(), 3u);
}

TEST_F(PlatformContexts, ArgumentChecksFailBeforeAnyRequest) {
  struct Case {
    Json args;
    std::string text;
  };
  const std::string choose =
      "Show the user their contexts and ask which to use; then call again with "
      "`chosen_by_user: true`.";
  const std::string ask_create =
      "Ask the user for the context's name and whether they want a new one; then call again with "
      "`chosen_by_user: true`.";
  const std::string unknown_tail = "`. Use `list`, `select`, `create` or `rename`.";
  // Every case fails in the tool's own checks, so no request reaches the service and no choice is
  // stored. Select and create need chosen_by_user to be exactly true, and blank names, Unicode
  // white space included, count as missing. "." and ".." are refused as IDs, and actions match
  // exactly, case and spaces included.
  const Case cases[] = {
      {{{"action", "select"}}, choose},
      {{{"action", "select"}, {"context", "c1"}, {"chosen_by_user", false}}, choose},
      {{{"action", "select"}, {"context", "c1"}, {"chosen_by_user", nullptr}}, choose},
      {{{"action", "select"}, {"chosen_by_user", true}},
       "`context` is required: the ID the user chose from the list."},
      {{{"action", "create"}, {"name", "New"}}, ask_create},
      {{{"action", "create"}, {"chosen_by_user", true}}, "`name` is required to create a context."},
      {{{"action", "create"}, {"name", " \t\u3000"}, {"chosen_by_user", true}},
       "`name` is required to create a context."},
      {{{"action", "rename"}}, "`context` is required."},
      {{{"action", "rename"}, {"context", "c1"}, {"name", "  "}}, "`name` is required."},
      {{{"action", "rename"}, {"context", ".."}, {"name", "N"}},
       "`..` is not a valid context ID. Call `list` and use an ID from it."},
      {{{"action", "rename"}, {"context", "."}, {"name", "N"}},
       "`.` is not a valid context ID. Call `list` and use an ID from it."},
      {{{"action", "List"}}, "Unknown action `List" + unknown_tail},
      {{{"action", " list"}}, "Unknown action ` list" + unknown_tail},
      {{{"action", ""}}, "Unknown action `" + unknown_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    bool is_error = false;
    EXPECT_EQ(call(with_repo(c.args), &is_error), c.text);
    EXPECT_TRUE(is_error);
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(chosen(), std::nullopt);
}

TEST_F(PlatformContexts, SelectMatchesIdsExactlyAsTheListReadsThem) {
  // Contexts under the first array member; an entry whose "contextId" is not
  // a string is skipped even though it has a string "id".
  service_.on("GET", "/mcp/v1/contexts",
              test::json_answer(200, R"({"total":2,"items":[{"contextId":5,"id":"five"},)"
                                     R"({"contextId":"Abc"},{"id":"plain","name":7}]})"));
  bool is_error = false;
  // "five" appears only as an id field, not as a string contextId, so it does not match; matching
  // is case-sensitive, so abc misses Abc.
  EXPECT_EQ(call(with_repo({{"action", "select"}, {"context", "five"}, {"chosen_by_user", true}}),
                 &is_error),
            "`five` is not one of the user's contexts. Call `list` and use an ID from it.");
  EXPECT_TRUE(is_error);
  EXPECT_EQ(call(with_repo({{"action", "select"}, {"context", "abc"}, {"chosen_by_user", true}})),
            "`abc` is not one of the user's contexts. Call `list` and use an ID from it.");
  EXPECT_EQ(chosen(), std::nullopt);

  // No string name: the choice is the ID alone.
  EXPECT_EQ(call(with_repo({{"action", "select"}, {"context", "plain"}, {"chosen_by_user", true}}),
                 &is_error),
            R"({"selected":{"id":"plain"}})");
  EXPECT_FALSE(is_error);
  // The stored choice mirrors the answer: the name is absent, not the number 7.
  EXPECT_EQ(chosen(), (tessary::Chosen{"plain", std::nullopt}));
}

TEST_F(PlatformContexts, PlatformFailuresPassThroughUnchanged) {
  // An error status and body from the service reach the user as "The platform answered <status>:
  // <body>", for list and select alike, and select stores nothing when the list cannot be read.
  service_.on("GET", "/mcp/v1/contexts", test::json_answer(500, "down"));
  bool is_error = false;
  EXPECT_EQ(call(with_repo(Json::object()), &is_error), "The platform answered 500: down");
  EXPECT_TRUE(is_error);
  EXPECT_EQ(call(with_repo({{"action", "select"}, {"context", "c1"}, {"chosen_by_user", true}})),
            "The platform answered 500: down");
  EXPECT_EQ(chosen(), std::nullopt);

  // Rename passes the argument checks, so the missing key is what the answer reports.
  tools_.api_key = std::nullopt;
  EXPECT_EQ(call(with_repo({{"action", "rename"}, {"context", "c1"}, {"name", "N"}})),
            "No API key is set. Create one in your account and set it for the connector.");
}

TEST_F(PlatformContexts, CreateSendsTheNameUntrimmedAndSelectsTheNewContext) {
  // Create posts the name and description and, given a string contextId in the answer, selects
  // that context under the name the service returned.
  service_.on("POST", "/mcp/v1/contexts",
              test::json_answer(201, R"({"contextId":"new-1","name":" Shop ","owner":"ann"})"));
  bool is_error = true;
  EXPECT_EQ(call(with_repo({{"action", "create"}, {"name", " Shop "}, {"chosen_by_user", true}}),
                 &is_error),
            R"({"created":{"contextId":"new-1","name":" Shop ","owner":"ann"},)"
            R"("selected":{"id":"new-1","name":" Shop "}})");
  EXPECT_FALSE(is_error);
  auto posts = service_.requests_to("POST", "/mcp/v1/contexts");
  ASSERT_EQ(posts.size(), 1u);
  // The name keeps its spaces, and an absent description is sent as null.
  EXPECT_EQ(posts[0].body, R"({"name":" Shop ","description":null})");
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
  EXPECT_EQ(chosen(), (tessary::Chosen{"new-1", " Shop "}));
}

TEST_F(PlatformContexts, CreateWithoutAStringContextIdSelectsNothing) {
  // Answers lacking a string contextId, non-object JSON included, give this error and store no
  // choice.
  for (const char* answer : {R"({"id":"x"})", R"({"contextId":7})", R"("created")", "[]"}) {
    SCOPED_TRACE(answer);
    service_.on("POST", "/mcp/v1/contexts", test::json_answer(200, answer));
    bool is_error = false;
    EXPECT_EQ(call(with_repo({{"action", "create"},
                              {"name", "N"},
                              {"description", "d"},
                              {"chosen_by_user", true}}),
                   &is_error),
              "The platform did not return the new context's ID.");
    EXPECT_TRUE(is_error);
  }
  // A given description is sent in place of null.
  EXPECT_EQ(service_.requests_to("POST", "/mcp/v1/contexts").at(0).body,
            R"({"name":"N","description":"d"})");
  EXPECT_EQ(chosen(), std::nullopt);
}

TEST_F(PlatformContexts, RenameEncodesTheIdAsOneSegmentAndLeavesTheStoreAlone) {
  // A prior choice for repo(); the rename must not change it, not even its stored name.
  ASSERT_TRUE(tools_.contexts->remember_choice(repo(), {"a/b é", "Old"}).ok());
  // The ID is percent-encoded as one path segment, so the slash, the space and the non-ASCII bytes
  // of "a/b é" become a%2Fb%20%C3%A9.
  service_.on("PUT", "/mcp/v1/contexts/a%2Fb%20%C3%A9", test::json_answer(200, R"({"ok":true})"));
  bool is_error = true;
  // No chosen_by_user needed for a rename.
  EXPECT_EQ(
      call(with_repo({{"action", "rename"}, {"context", "a/b é"}, {"name", "New"}}), &is_error),
      R"({"renamed":{"ok":true}})");
  EXPECT_FALSE(is_error);
  auto puts = service_.requests_to("PUT", "/mcp/v1/contexts/a%2Fb%20%C3%A9");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/mcp/v1/contexts/a%2Fb%20%C3%A9");
  EXPECT_EQ(puts[0].body, R"({"name":"New","description":null})");
  EXPECT_EQ(chosen(), (tessary::Chosen{"a/b é", "Old"}));

  // Letters, digits and - . _ ~ are sent as they are, and an empty 204 body appears as the empty
  // string under renamed.
  service_.on("PUT", "/mcp/v1/contexts/Az09-._~", test::json_answer(204, ""));
  EXPECT_EQ(
      call(with_repo(
          {{"action", "rename"}, {"context", "Az09-._~"}, {"name", "N"}, {"description", "D"}})),
      R"({"renamed":""})");
  EXPECT_EQ(service_.requests_to("PUT", "/mcp/v1/contexts/Az09-._~").at(0).body,
            R"({"name":"N","description":"D"})");
}

TEST_F(PlatformContexts, AnUnwritableStoreReportsButKeepsTheChoiceInMemory) {
  // contexts.json would live under a regular file: its folder cannot be made.
  test::write_text(state_.path() / "blocker", "x");
  // The store path's parent is a regular file, so writing contexts.json fails.
  tools_.contexts = tessary::load_context_choices_from(state_.path() / "blocker" / "contexts.json");
  bool is_error = false;
  std::string text = call(
      with_repo({{"action", "select"}, {"context", "c1"}, {"chosen_by_user", true}}), &is_error);
  // The tool reports an error starting with this text, yet chosen() still returns c1 with its
  // name.
  EXPECT_EQ(text.rfind("could not remember the choice: ", 0), 0u) << text;
  EXPECT_TRUE(is_error);
  EXPECT_EQ(chosen(), (tessary::Chosen{"c1", "One"}));
}

TEST_F(PlatformContexts, EmptyRepoPathIsItsOwnFolderKey) {
  // An empty repo_path is a key of its own and does not fall back to the working folder, so
  // nothing is stored under repo().
  EXPECT_EQ(
      call({{"action", "select"}, {"context", "c3"}, {"chosen_by_user", true}, {"repo_path", ""}}),
      R"({"selected":{"id":"c3"}})");
  EXPECT_EQ(tessary::chosen_context(*tools_.contexts, ""), (tessary::Chosen{"c3", std::nullopt}));
  EXPECT_EQ(chosen(), std::nullopt);
  // Listing with the same empty key shows c3 without a name, since kList gives it none.
  EXPECT_EQ(call({{"repo_path", ""}}),
            std::string(R"({"contexts":)") + kList + R"(,"chosenForThisFolder":{"id":"c3"}})");
}

TEST_F(PlatformContexts, WithoutRepoPathTheWorkingFolderIsUsed) {
  // The process working folder is changed here and restored after the calls in the deleted folder,
  // before the last checks.
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(repo());
  std::string selected = call({{"action", "select"}, {"context", "c1"}, {"chosen_by_user", true}});
  EXPECT_EQ(selected, R"({"selected":{"id":"c1","name":"One"}})");
  EXPECT_EQ(chosen(), (tessary::Chosen{"c1", "One"}));

  // A working folder that no longer exists: every action, an unknown one
  // too, fails with the folder text and sends nothing.
  std::filesystem::path gone = state_.path() / "gone";
  std::filesystem::create_directories(gone);
  std::filesystem::current_path(gone);
  // The folder is deleted while it is current, so the tool cannot read the working directory and
  // must report this before looking at the action.
  std::filesystem::remove(gone);
  // Drops the requests of the first select, so the check below sees only calls made in the deleted
  // folder.
  service_.clear_requests();
  bool is_error = false;
  std::string list_text = call(Json::object(), &is_error);
  std::string unknown_text = call({{"action", "nope"}});
  std::filesystem::current_path(saved);
  EXPECT_EQ(list_text.rfind("no repository path and no working directory: ", 0), 0u) << list_text;
  EXPECT_TRUE(is_error);
  EXPECT_EQ(unknown_text, list_text);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(PlatformContexts, WrongArgumentTypesAreInvalidParameters) {
  struct Case {
    Json args;
    std::string message;
  };
  // Mistyped arguments fail while the parameters are decoded, giving an RpcError with
  // kInvalidParams and a message naming the found and expected types instead of a ToolResult.
  const Case cases[] = {
      {{{"chosen_by_user", "true"}},
       "failed to deserialize parameters: invalid type: string \"true\", expected a boolean"},
      {{{"context", 5}},
       "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {{{"action", Json::array()}},
       "failed to deserialize parameters: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto router = platform_tool_router();
    auto outcome = router.find("platform_contexts")->call(tools_, c.args, mcp::RequestContext{});
    auto* error = std::get_if<mcp::RpcError>(&outcome);
    ASSERT_NE(error, nullptr) << c.args.dump();
    EXPECT_EQ(error->code, mcp::kInvalidParams);
    EXPECT_EQ(error->message, c.message);
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(PlatformContexts, AccountIgnoresItsArguments) {
  service_.on("GET", "/mcp/v1/account", test::json_answer(200, R"({"email":"a@b","credits":3})"));
  auto router = platform_tool_router();
  // Called with no arguments and with an unrelated object; both return the service's account body
  // as text and fetch it, two GETs in all.
  for (std::optional<Json> args :
       {std::optional<Json>(), std::optional<Json>(Json{{"x", Json::array()}})}) {
    auto outcome = router.find("platform_account")->call(tools_, args, mcp::RequestContext{});
    auto& result = std::get<mcp::ToolResult>(outcome);
    EXPECT_EQ(result.content.at(0).at("text"), R"({"email":"a@b","credits":3})");
    // Comparing the optional with false also requires is_error to be set, not left empty.
    EXPECT_EQ(result.is_error, false);
  }
  EXPECT_EQ(service_.requests_to("GET", "/mcp/v1/account").size(), 2u);
}

}  // namespace
}  // namespace nv::platform
