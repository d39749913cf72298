// The platform tools through the real binary against a fake platform on
// 127.0.0.1: each tool's request on the wire and its result for every kind
// of answer, the failures before any answer, and the folder's choice shared
// with the Tessary tools.
#include <gtest/gtest.h>

#include "tests/support/fake_service.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace nv::test {
namespace {

// Prefix of every platform path the fake service sees; the tests join it to each ToolCall's path
// both to register an answer and to check where the request went.
constexpr const char* kApi = "/apps/platform/api/mcp/v1";

// One tool invocation and the request it must cause: the tool and arguments sent through
// tools/call, then the method, path suffix and exact body expected on the wire, where a nullopt
// body means no body and no Content-Type header.
struct ToolCall {
  std::string tool;
  Json args;
  std::string method;
  std::string path;  // after "/mcp/v1"
  std::optional<std::string> body;
};

// The four requests the family sends, one per tool and action.
std::vector<ToolCall> tool_calls(const std::filesystem::path& created_folder) {
  // Account gets an argument it ignores and still sends a bare GET; contexts without an action
  // lists; create passes the new folder as repo_path and sends description as null; rename
  // percent-encodes the context ID, so its space, slash and é stay inside one path segment.
  return {
      {"platform_account", Json{{"ignored", true}}, "GET", "/account", std::nullopt},
      {"platform_contexts", Json::object(), "GET", "/contexts", std::nullopt},
      {"platform_contexts",
       Json{{"action", "create"},
            {"name", "Shop"},
            {"chosen_by_user", true},
            {"repo_path", created_folder.string()}},
       "POST", "/contexts", R"({"name":"Shop","description":null})"},
      {"platform_contexts",
       Json{{"action", "rename"}, {"context", "c 1/é"}, {"name", "New"}, {"description", "d"}},
       "PUT", "/contexts/c%201%2F%C3%A9", R"({"name":"New","description":"d"})"},
  };
}

// What a tool answers when the platform's answer is `answer` (compact JSON
// text of the value the platform request gives).
std::string success_text(const ToolCall& call, const std::string& answer) {
  // The expected text depends only on method and path: a list wraps the answer under "contexts",
  // and no folder choice is expected in this fixture.
  if (call.method == "GET" && call.path == "/contexts") {
    return R"({"contexts":)" + answer + R"(,"chosenForThisFolder":null})";
  }
  if (call.method == "POST") {
    // A create succeeds only when the answer holds contextId n1; every other successful answer
    // (204, plain text) yields the missing-ID message, which the loop also expects to be flagged
    // as an error.
    if (answer.find(R"("contextId":"n1")") == std::string::npos) {
      return "The platform did not return the new context's ID.";
    }
    return R"({"created":)" + answer + R"(,"selected":{"id":"n1","name":"Shop"}})";
  }
  // A rename wraps the answer under "renamed"; the account answer is returned as it came.
  if (call.method == "PUT") return R"({"renamed":)" + answer + "}";
  return answer;
}

// Each test gets its own fake service and temporary folder; options() and env() build the settings
// a ServerProcess is started with.
class PlatformTools : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  static ProcessOptions options(Env env, std::filesystem::path cwd = {}) {
    ProcessOptions out;
    out.env = std::move(env);
    out.cwd = std::move(cwd);
    return out;
  }

  // The default URL ends in a slash, yet requests must reach kApi with a single slash, so the
  // slash is dropped before paths are joined. Switching the review sync off keeps its requests out
  // of the service's record, which the tests expect to hold the tool's request alone.
  Env env(std::optional<std::string> key = "pk-1", std::optional<std::string> url = std::nullopt) {
    return {{"PLATFORM_API_URL", url.value_or(service.base_url() + "/apps/platform/api/")},
            {"PLATFORM_API_KEY", key},
            {"TESSARY_REVIEW_SYNC", "off"}};
  }

  FakeService service;
  TempDir folders;
};

// One server serves every outcome and call: 8 outcomes times 4 calls gives 32 checked round trips.
TEST_F(PlatformTools, EachRequestAndItsResultForEveryKindOfAnswer) {
  ServerProcess server(options(env()));
  server.initialize();
  auto calls = tool_calls(folders.path());

  struct Outcome {
    const char* name;
    Answer answer;
    // A set answer_text marks the outcome as a success; failure is used only when it is nullopt.
    std::optional<std::string> answer_text;  // success: the value as compact JSON
    std::string failure;                     // otherwise: the failure text
  };
  // Success answers are re-emitted as compact JSON with key order kept (b before a); an empty 204
  // and a plain-text body both become JSON strings. 401 gives a fixed message whatever its body,
  // while 403 and 500 give the status followed by the raw body, which may be empty.
  const Outcome outcomes[] = {
      {"JSON", json_answer(200, "{\n \"contextId\": \"n1\", \"b\": [1, 2],\"a\": null}"),
       R"({"contextId":"n1","b":[1,2],"a":null})", ""},
      {"204", json_answer(204, ""), R"("")", ""},
      {"not JSON", Answer{200, "OK", "text/plain", {}, {}}, R"("OK")", ""},
      {"401", json_answer(401, R"({"message":"nope"})"), std::nullopt,
       "The API key was not accepted. Check it, or create a new one in your account."},
      {"403 with a body", Answer{403, "Forbidden", "text/plain", {}, {}}, std::nullopt,
       "The platform answered 403: Forbidden"},
      {"403 without a body", json_answer(403, ""), std::nullopt, "The platform answered 403: "},
      {"500 with a body", json_answer(500, R"({"error":"x"})"), std::nullopt,
       R"(The platform answered 500: {"error":"x"})"},
      {"500 without a body", json_answer(500, ""), std::nullopt, "The platform answered 500: "},
  };
  for (const auto& outcome : outcomes) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(outcome.name) + ": " + call.method + " " + call.path);
      // Clearing first makes the request list hold this call's request alone, so the size check of
      // 1 holds.
      service.clear_requests();
      service.on(call.method, kApi + call.path, outcome.answer);
      bool is_error = false;
      std::string text = server.call_tool_text(call.tool, call.args, &is_error);
      if (outcome.answer_text) {
        std::string expected = success_text(call, *outcome.answer_text);
        EXPECT_EQ(text, expected);
        // Only the create's missing-ID message is an error among the successes; every other
        // success must have is_error false.
        EXPECT_EQ(is_error, expected == "The platform did not return the new context's ID.");
      } else {
        EXPECT_EQ(text, outcome.failure);
        EXPECT_TRUE(is_error);
      }
      auto requests = service.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, call.method);
      EXPECT_EQ(requests[0].target, kApi + call.path);
      // The key goes out as a Bearer token, and no User-Agent header is sent.
      EXPECT_EQ(requests[0].header("Authorization"), "Bearer pk-1");
      EXPECT_EQ(requests[0].header("User-Agent"), std::nullopt);
      if (call.body) {
        EXPECT_EQ(requests[0].body, *call.body);
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
      } else {
        EXPECT_EQ(requests[0].body, "");
        EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
      }
    }
  }
}

TEST_F(PlatformTools, NoKeyOrNoPlatformFailsEveryToolBeforeAnAnswer) {
  auto calls = tool_calls(folders.path());
  // A select also fails here, even though it needs no new request of its own.
  calls.push_back({"platform_contexts",
                   Json{{"action", "select"}, {"context", "c1"}, {"chosen_by_user", true}}, "GET",
                   "/contexts", std::nullopt});
  {
    ServerProcess server(options(env(std::nullopt)));
    server.initialize();
    for (const auto& call : calls) {
      bool is_error = false;
      EXPECT_EQ(server.call_tool_text(call.tool, call.args, &is_error),
                "No API key is set. Create one in your account and set it for the connector.");
      EXPECT_TRUE(is_error);
    }
    // With no key no call reaches the service at all.
    EXPECT_TRUE(service.requests().empty());
  }
  {
    ServerProcess server(options(env("pk-1", unreachable_base_url())));
    server.initialize();
    for (const auto& call : calls) {
      bool is_error = false;
      std::string text = server.call_tool_text(call.tool, call.args, &is_error);
      // rfind(prefix, 0) == 0 is a prefix test; the rest of the text depends on the transport
      // error.
      EXPECT_EQ(text.rfind("The platform could not be reached: ", 0), 0u) << text;
      EXPECT_TRUE(is_error);
    }
  }
}

TEST_F(PlatformTools, ArgumentFailuresAreErrorResults) {
  ServerProcess server(options(env()));
  server.initialize();
  bool is_error = false;
  // A string where a boolean is expected fails in deserialization, and the error becomes the
  // tool's result rather than a protocol failure.
  EXPECT_EQ(server.call_tool_text("platform_contexts", Json{{"chosen_by_user", "true"}}, &is_error),
            "failed to deserialize parameters: invalid type: string \"true\", expected a boolean");
  EXPECT_TRUE(is_error);
  // ".." is refused as a context ID before any request, since it would change the path if placed
  // in it.
  EXPECT_EQ(server.call_tool_text("platform_contexts",
                                  Json{{"action", "rename"}, {"context", ".."}, {"name", "N"}},
                                  &is_error),
            "`..` is not a valid context ID. Call `list` and use an ID from it.");
  EXPECT_TRUE(is_error);
  EXPECT_TRUE(service.requests().empty());
}

// Selecting c1 in the server's folder makes tessary_model, called without arguments, ask for
// project c1 under the Tessary key. The later list wraps the whole platform answer object under
// "contexts" and reports c1 as this folder's choice.
TEST_F(PlatformTools, TheChoiceMadeHereIsTheOneTheTessaryToolsUse) {
  service.on(
      "GET", std::string(kApi) + "/contexts",
      json_answer(200, R"({"contexts":[{"contextId":"c1","name":"Shop"},{"contextId":"c2"}]})"));
  service.on("GET", "/apps/tessary/api/mcp/v1/projects/c1/model",
             json_answer(200, R"({"model":"m"})"));
  auto run_env = env();
  run_env["TESSARY_API_URL"] = service.base_url() + "/apps/tessary/api";
  run_env["TESSARY_API_KEY"] = "tk-1";
  std::filesystem::path repo = folders.path() / "repo";
  // The server runs in this folder, so it must exist before start.
  std::filesystem::create_directories(repo);
  {
    ServerProcess server(options(run_env, repo));
    server.initialize();
    EXPECT_EQ(server.call_tool_text(
                  "platform_contexts",
                  Json{{"action", "select"}, {"context", "c1"}, {"chosen_by_user", true}}),
              R"({"selected":{"id":"c1","name":"Shop"}})");
    bool is_error = true;
    EXPECT_EQ(server.call_tool_text("tessary_model", Json::object(), &is_error),
              R"({"model":"m"})");
    EXPECT_FALSE(is_error);
    auto model = service.requests_to("GET", "/apps/tessary/api/mcp/v1/projects/c1/model");
    ASSERT_EQ(model.size(), 1u);
    EXPECT_EQ(model[0].header("Authorization"), "Bearer tk-1");

    EXPECT_EQ(server.call_tool_text("platform_contexts", Json::object()),
              R"({"contexts":{"contexts":[{"contextId":"c1","name":"Shop"},{"contextId":"c2"}]},)"
              R"("chosenForThisFolder":{"id":"c1","name":"Shop"}})");
    // The choice outlives the process: the next one reads it from contexts.json.
    EXPECT_NE(read_text(server.state() / "contexts.json").find("\"c1\""), std::string::npos);
  }
}

TEST_F(PlatformTools, AChoiceAlreadyInTheStoreIsListedForItsFolder) {
  std::filesystem::path repo = folders.path() / "repo";
  std::filesystem::create_directories(repo);
  service.on("GET", std::string(kApi) + "/contexts", json_answer(200, "[]"));
  // The probe is never initialized; it runs only so that state() names a state folder to seed, and
  // it is ended before the second server reads that folder.
  ServerProcess probe(options(env(), repo));
  // Written as a previous run (of either family) leaves it, keyed by the
  // folder's canonical path.
  Json stored = Json::object();
  // The key is the canonical path, so a temporary folder reached through a symlink still matches
  // the folder the server resolves.
  stored[std::filesystem::canonical(repo).string()] = Json{{"id", "t9"}, {"name", "Chosen before"}};
  write_text(probe.state() / "contexts.json", to_pretty(stored));
  probe.close_stdin();
  probe.wait_exit();

  auto run_env = env();
  // Pointing TESSARY_MCP_HOME at the probe's state folder makes this server read the seeded store.
  run_env["TESSARY_MCP_HOME"] = probe.state().string();
  ServerProcess server(options(run_env, repo));
  server.initialize();
  EXPECT_EQ(server.call_tool_text("platform_contexts", Json{{"action", "list"}}),
            R"({"contexts":[],"chosenForThisFolder":{"id":"t9","name":"Chosen before"}})");
}

}  // namespace
}  // namespace nv::test
