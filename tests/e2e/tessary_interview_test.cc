// The interview and account tools through the real binary: the requests they
// send to a fake Tessary service, the texts they answer with, the context
// resolution and the review-sync targets they record.
#include <strings.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/fake_service.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nv::Json;
using nv::test::FakeService;
using nv::test::json_answer;
using nv::test::ProcessOptions;
using nv::test::read_text;
using nv::test::RecordedRequest;
using nv::test::ServerProcess;
using nv::test::TempDir;
using nv::test::write_text;

// Every request target the fake service records begins with this path: api_url() ends at
// "/apps/tessary/api", and the recorded targets show that the binary appends "/mcp/v1" to it.
constexpr const char* kPrefix = "/apps/tessary/api/mcp/v1";
// Only the model request carries a query string; handlers are registered under path_of(target), so
// the fake service is matched on the path without this query.
constexpr const char* kModelQuery = "?include=completeness,questions,findings,decisions";
// The tests compare whole result texts, so each of these constants must match the binary's wording
// character for character.
constexpr const char* kNoChoice =
    "No context has been chosen for this folder. Call `platform_contexts` (action `list`), show "
    "the user the list, and ask which one to use or whether to create a new one. Do not choose "
    "for them. Then call it again with action `select` (or `create`) and `chosen_by_user: true`.";
// This is the tail of a JSON object, ending in its closing brace; tests prepend
// `{"error":"passphrase_required",` or `{"error":"passphrase_incorrect",` to build the full
// expected text.
constexpr const char* kInstruction =
    "\"instruction\":\"Ask the user for their Architecture Passphrase, then call this tool again "
    "with it in the `passphrase` field.\"}";
constexpr const char* kNoKey =
    "No Tessary API key is set. Call `tessary_setup` to create an account and get one, or set "
    "TESSARY_API_KEY.";

// The headers this program adds itself, in the order it sends them.
std::vector<std::string> own_headers(const RecordedRequest& request) {
  // The list is both the filter and the spelling reported. Headers not in it, such as the content
  // type, are dropped, so the expected vectors list only these.
  static const std::vector<std::string> own = {"Authorization",   "X-Tessary-Client",
                                               "X-Request-Id",    "X-Architecture-Passphrase",
                                               "Idempotency-Key", "If-Match"};
  std::vector<std::string> out;
  // The outer loop follows the request's own header order, so the result shows the order of
  // sending. A header sent twice would appear twice.
  for (const auto& name : request.header_names()) {
    for (const auto& known : own) {
      // HTTP header names are case-insensitive, so the names are compared without case and the
      // canonical spelling is pushed. This makes "x-request-id" count as "X-Request-Id".
      if (strcasecmp(name.c_str(), known.c_str()) == 0) out.push_back(known);
    }
  }
  return out;
}

// Returns false for nullopt, so an absent header fails the check instead of throwing.
bool is_uuid_v4(const std::optional<std::string>& text) {
  // regex_match needs the whole string to fit. Only lowercase hex is accepted, the version digit
  // must be 4 and the variant digit one of 8, 9, a or b.
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return text && std::regex_match(*text, form);
}

// A tool as the agent calls it, and the request it must send.
struct ToolCall {
  std::string name;
  Json args;
  std::string method;
  // For tessary_model this includes kModelQuery; path_of strips it when a handler is registered.
  std::string target;  // after the API prefix
};

class TessaryInterview : public ::testing::Test {
 protected:
  // The working folder is made canonical so that the keys seed_choices writes, the cwd the binary
  // runs in and the folders expected in the targets file are the same string, with no symlink in
  // the path.
  TessaryInterview() {
    fs::create_directories(dir_ / "work");
    work_ = fs::canonical(dir_ / "work");
  }

  std::string api_url() const { return service_.base_url() + "/apps/tessary/api"; }
  // TESSARY_MCP_HOME points here, so contexts.json and the targets file are read and written in
  // this folder.
  fs::path state() const { return dir_ / "state"; }
  fs::path targets_file() const { return state() / "review-sync-targets.json"; }

  // Writes contexts.json as the context store keeps it, before the start.
  void seed_choices(const std::vector<std::tuple<fs::path, std::string, std::string>>& choices) {
    nv::Json file = nv::Json::object();
    for (const auto& [folder, id, name] : choices) {
      nv::Json chosen = {{"id", id}};
      if (!name.empty()) chosen["name"] = name;
      file[folder.string()] = chosen;
    }
    write_text(state() / "contexts.json", nv::to_pretty(file));
  }

  // Must follow seed_choices and any direct write of the targets file, since those files are meant
  // to exist before the process starts. Entries in env override the defaults; the nullopt for
  // TESSARY_API_KEY in WithoutAKeyNothingIsSent is passed through as it stands.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions options;
    options.env = {{"TESSARY_API_URL", api_url()},
                   {"TESSARY_API_KEY", "key-1"},
                   {"TESSARY_MCP_HOME", state().string()}};
    for (auto& [k, v] : env) options.env[k] = v;
    // The binary runs in work_, so a call without repo_path is resolved against work_'s chosen
    // context.
    options.cwd = work_;
    server_ = std::make_unique<ServerProcess>(options);
    server_->initialize();
  }

  // A nullopt args, as in the account call, sends the tool call with no arguments at all. is_error
  // receives the result's error flag.
  std::string call(const std::string& name, std::optional<Json> args, bool* is_error) {
    return server_->call_tool_text(name, args, is_error);
  }

  // The targets file read back, or null when there is none.
  nlohmann::json targets() const {
    // A missing or empty file gives null, which lets tests expect nullptr when no folder was
    // recorded. Malformed text makes parse throw.
    std::string text = read_text(targets_file());
    if (text.empty()) return nullptr;
    return nlohmann::json::parse(text);
  }

  // id_segment is the form expected in the target, already percent-encoded. For example, "a/b?c"
  // is passed as "a%2Fb%3Fc". tessary_submit gets an empty facts array because its arguments fail
  // to decode without one.
  std::vector<ToolCall> project_tools(const std::string& id_segment) const {
    std::string project = std::string(kPrefix) + "/projects/" + id_segment;
    return {
        {"tessary_next", Json::object(), "POST", project + "/next"},
        {"tessary_model", Json::object(), "GET", project + "/model" + kModelQuery},
        {"tessary_submit", Json{{"facts", Json::array()}}, "POST", project + "/submit"},
    };
  }

  // This is the three project tools for ctx-1 plus tessary_account, which names no project.
  std::vector<ToolCall> all_tools() const {
    auto tools = project_tools("ctx-1");
    tools.push_back({"tessary_account", Json::object(), "GET", std::string(kPrefix) + "/account"});
    return tools;
  }

  static std::string path_of(const std::string& target) {
    // When there is no '?', find returns npos and substr keeps the whole target.
    return target.substr(0, target.find('?'));
  }

  // Members are destroyed in reverse order, so server_ is stopped before dir_ and service_ go
  // away. dir_ is built before the constructor body uses it.
  FakeService service_;
  TempDir dir_;
  fs::path work_;
  std::unique_ptr<ServerProcess> server_;
};

// One seeded choice maps work_ to ctx-1, so every project call without context or repo_path goes
// to /projects/ctx-1.
TEST_F(TessaryInterview, RunsTheInterviewAndShowsTheAccount) {
  seed_choices({{work_, "ctx-1", "Shop"}});
  start();
  const std::string project = std::string(kPrefix) + "/projects/ctx-1";
  service_.on("POST", project + "/next",
              json_answer(200, R"({"phase":"SCOPE","done":false,"questions":[{"id":"q2"}]})"));
  service_.on("GET", project + "/model", json_answer(200, R"({"model":{"version":3}})"));
  service_.on("POST", project + "/submit", json_answer(204, ""));
  service_.on("GET", std::string(kPrefix) + "/account",
              json_answer(200, R"({"name":"Ada","credits":5})"));

  bool is_error = true;
  // The passphrase is left out of the body and sent as a header. The answer value keeps its key
  // order, "b" before "a", and its null.
  EXPECT_EQ(call("tessary_next", Json::parse(R"({"observations":[{"kind":"MODULE","path":"src"}],
                                 "answers":[{"questionId":"q1","value":{"b":1,"a":null}}],
                                 "passphrase":"pw"})"),
                 &is_error),
            R"({"phase":"SCOPE","done":false,"questions":[{"id":"q2"}]})");
  EXPECT_FALSE(is_error);
  EXPECT_EQ(call("tessary_model", Json::object(), &is_error), R"({"model":{"version":3}})");
  EXPECT_FALSE(is_error);
  // " ctx-1 " is trimmed before it is compared with the chosen ID. if_match becomes the If-Match
  // header instead of a body field, and a 204 with no body is returned as the text "null".
  EXPECT_EQ(call("tessary_submit", Json::parse(R"({"context":" ctx-1 ","if_match":3,"facts":[
                   {"category":"COMPONENT","data":{"name":"api"},"claimedConfidence":1}]})"),
                 &is_error),
            "null");
  EXPECT_FALSE(is_error);
  EXPECT_EQ(call("tessary_account", std::nullopt, &is_error), R"({"name":"Ada","credits":5})");
  EXPECT_FALSE(is_error);

  auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 4u);
  const RecordedRequest &next = sent[0], &model = sent[1], &submit = sent[2], &account = sent[3];
  EXPECT_EQ(next.method, "POST");
  EXPECT_EQ(next.target, project + "/next");
  EXPECT_EQ(next.body, R"({"observations":[{"kind":"MODULE","path":"src"}],)"
                       R"("answers":[{"questionId":"q1","value":{"b":1,"a":null}}]})");
  EXPECT_EQ(own_headers(next),
            (std::vector<std::string>{"Authorization", "X-Tessary-Client", "X-Request-Id",
                                      "X-Architecture-Passphrase", "Idempotency-Key"}));
  EXPECT_EQ(next.header("Authorization"), "Bearer key-1");
  // rfind at position 0 returns 0 only when the header starts with the prefix, so this is a
  // starts-with check. A missing header becomes "" and fails.
  EXPECT_EQ(next.header("X-Tessary-Client").value_or("").rfind("tessary-mcp/0.11.2 (", 0), 0u);
  EXPECT_EQ(next.header("X-Architecture-Passphrase"), "pw");
  EXPECT_TRUE(is_uuid_v4(next.header("X-Request-Id")));
  EXPECT_TRUE(is_uuid_v4(next.header("Idempotency-Key")));
  // Both values are fresh UUIDs, so the idempotency key is not simply the request ID.
  EXPECT_NE(next.header("X-Request-Id"), next.header("Idempotency-Key"));

  // The passphrase given once is sent by the later calls that give none.
  EXPECT_EQ(model.method, "GET");
  EXPECT_EQ(model.target, project + "/model" + kModelQuery);
  EXPECT_EQ(model.body, "");
  EXPECT_EQ(own_headers(model),
            (std::vector<std::string>{"Authorization", "X-Tessary-Client", "X-Request-Id",
                                      "X-Architecture-Passphrase"}));
  EXPECT_EQ(model.header("X-Architecture-Passphrase"), "pw");

  EXPECT_EQ(submit.method, "POST");
  EXPECT_EQ(submit.target, project + "/submit");
  // The integer confidence 1 is sent as 1.0, and context and if_match are absent from the body.
  EXPECT_EQ(
      submit.body,
      R"({"facts":[{"category":"COMPONENT","data":{"name":"api"},"claimedConfidence":1.0}]})");
  EXPECT_EQ(own_headers(submit),
            (std::vector<std::string>{"Authorization", "X-Tessary-Client", "X-Request-Id",
                                      "X-Architecture-Passphrase", "Idempotency-Key", "If-Match"}));
  // This is the if_match value 3 from the call, sent as text.
  EXPECT_EQ(submit.header("If-Match"), "3");

  EXPECT_EQ(account.method, "GET");
  EXPECT_EQ(account.target, std::string(kPrefix) + "/account");
  EXPECT_EQ(own_headers(account),
            (std::vector<std::string>{"Authorization", "X-Tessary-Client", "X-Request-Id",
                                      "X-Architecture-Passphrase"}));

  // The account call names no project, so it records no folder.
  EXPECT_EQ(targets(), nlohmann::json({{api_url(), {{"ctx-1", work_.string()}}}}));
}

// Both calls give no answers, so neither gets an Idempotency-Key. Missing observations or answers
// are sent as empty arrays.
TEST_F(TessaryInterview, NextIsIdempotentOnlyWithAnswers) {
  seed_choices({{work_, "ctx-1", ""}});
  start();
  const std::string path = std::string(kPrefix) + "/projects/ctx-1/next";
  service_.on("POST", path, json_answer(200, "{}"));
  bool is_error = true;
  call("tessary_next", Json::parse(R"({"observations":[{"kind":"BUILD","summary":"cmake"}]})"),
       &is_error);
  call("tessary_next", Json::object(), &is_error);
  EXPECT_FALSE(is_error);
  auto sent = service_.requests_to("POST", path);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Idempotency-Key"), std::nullopt);
  EXPECT_EQ(sent[0].body, R"({"observations":[{"kind":"BUILD","summary":"cmake"}],"answers":[]})");
  EXPECT_EQ(sent[1].header("Idempotency-Key"), std::nullopt);
  EXPECT_EQ(sent[1].body, R"({"observations":[],"answers":[]})");
  for (const auto& request : sent) {
    // No call in this process gave a passphrase, so none is sent.
    EXPECT_EQ(request.header("X-Architecture-Passphrase"), std::nullopt);
    EXPECT_EQ(request.header("If-Match"), std::nullopt);
  }
}

TEST_F(TessaryInterview, ServiceAnswersBecomeTheResultsOfEveryTool) {
  seed_choices({{work_, "ctx-1", "Shop"}});
  start();
  // The process and its remembered passphrase carry over between iterations. Each iteration ends
  // with the passphrase forgotten, which the 403 step of the next tool relies on.
  for (const auto& tool : all_tools()) {
    SCOPED_TRACE(tool.name);
    const std::string path = path_of(tool.target);
    bool is_error = false;

    // Each step registers a new answer for the same method and path before calling, so the latest
    // registration is the one that answers.
    service_.on(tool.method, path, json_answer(204, ""));
    EXPECT_EQ(call(tool.name, tool.args, &is_error), "null");
    EXPECT_FALSE(is_error);

    // The error text is built from the status line, code, message, retryAfterSeconds as "(retry
    // after 3s)" and details as compact JSON.
    service_.on(tool.method, path,
                json_answer(500, R"({"code":"BOOM","message":"broke","retryAfterSeconds":3,)"
                                 R"("details":{"field":"x"}})"));
    EXPECT_EQ(call(tool.name, tool.args, &is_error),
              "Tessary returned 500 Internal Server Error BOOM: broke (retry after 3s) details: "
              "{\"field\":\"x\"}");
    EXPECT_TRUE(is_error);

    // The code says whether a passphrase went out, whichever one the service named.
    service_.on(tool.method, path, json_answer(403, R"({"code":"PASSPHRASE_INCORRECT"})"));
    EXPECT_EQ(call(tool.name, tool.args, &is_error),
              std::string("{\"error\":\"passphrase_required\",") + kInstruction);
    EXPECT_TRUE(is_error);
    Json with_passphrase = tool.args;
    if (tool.name == "tessary_account") {
      // It takes no passphrase of its own: it sends the one an earlier call gave.
      const std::string model = std::string(kPrefix) + "/projects/ctx-1/model";
      service_.on("GET", model, json_answer(200, "{}"));
      call("tessary_model", Json{{"passphrase", "pw"}}, &is_error);
    } else {
      with_passphrase["passphrase"] = "pw";
    }
    // Clearing here drops the priming model request, so exactly one request is counted below.
    service_.clear_requests();
    // A passphrase was sent this time, so the result is passphrase_incorrect despite the
    // PASSPHRASE_REQUIRED code.
    service_.on(tool.method, path, json_answer(409, R"({"code":"PASSPHRASE_REQUIRED"})"));
    EXPECT_EQ(call(tool.name, with_passphrase, &is_error),
              std::string("{\"error\":\"passphrase_incorrect\",") + kInstruction);
    EXPECT_TRUE(is_error);
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(service_.requests()[0].header("X-Architecture-Passphrase"), "pw");

    // The rejected passphrase is forgotten: the next call sends none.
    service_.clear_requests();
    service_.on(tool.method, path, json_answer(200, "[1]"));
    EXPECT_EQ(call(tool.name, tool.args, &is_error), "[1]");
    auto sent = service_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, tool.method);
    EXPECT_EQ(sent[0].target, tool.target);
    EXPECT_EQ(sent[0].header("X-Architecture-Passphrase"), std::nullopt);
  }
}

TEST_F(TessaryInterview, AnUnreachableServiceIsAnErrorResultAndTheFolderIsStillRecorded) {
  seed_choices({{work_, "ctx-1", "Shop"}});
  // The trailing slash on the base URL still yields one section. Only its value is checked below,
  // not the key.
  start({{"TESSARY_API_URL", nv::test::unreachable_base_url() + "/apps/tessary/api/"}});
  for (const auto& tool : all_tools()) {
    bool is_error = false;
    std::string text = call(tool.name, tool.args, &is_error);
    EXPECT_EQ(text.rfind("could not reach Tessary: ", 0), 0u) << tool.name << ": " << text;
    EXPECT_TRUE(is_error);
  }
  // The folder is recorded even though every request failed. tessary_account records none, so a
  // single section with ctx-1 remains.
  auto recorded = targets();
  ASSERT_TRUE(recorded.is_object());
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded.begin().value(), nlohmann::json({{"ctx-1", work_.string()}}));
}

TEST_F(TessaryInterview, WithoutAKeyNothingIsSent) {
  seed_choices({{work_, "ctx-1", "Shop"}});
  start({{"TESSARY_API_KEY", std::nullopt}});
  for (const auto& tool : all_tools()) {
    bool is_error = false;
    EXPECT_EQ(call(tool.name, tool.args, &is_error), kNoKey) << tool.name;
    EXPECT_TRUE(is_error);
  }
  // The missing key is reported before any request, so the fake service sees nothing.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(TessaryInterview, ACallWorksOnlyOnTheContextChosenForItsFolder) {
  fs::create_directories(dir_ / "odd");
  fs::create_directories(dir_ / "dots");
  const fs::path odd = fs::canonical(dir_ / "odd"), dots = fs::canonical(dir_ / "dots");
  // There are three folders. work_ has a named choice, odd has an ID that needs encoding and no
  // name, and dots has the ID "..", which cannot be used as a path segment.
  seed_choices({{work_, "ctx-1", "Shop"}, {odd, "a/b?c", ""}, {dots, "..", "Up"}});
  start();
  const std::string mismatch_tail =
      "). If the user wants to switch, call `platform_contexts`, show them the list and ask; then "
      "`select` with `chosen_by_user: true`.";
  struct Case {
    Json args;
    std::string expected;
  };
  // The cases show what is checked. " other " is trimmed and shown as `other`. IDs are
  // case-sensitive, so "CTX-1" is refused. repo_path overrides the working folder, so ctx-1 is
  // refused for odd. A missing or empty folder has no choice, even when a context is named.
  std::vector<Case> cases = {
      {{{"context", " other "}},
       "`other` is not the context chosen for this folder (ctx-1, \"Shop\"" + mismatch_tail},
      {{{"project", "CTX-1"}},
       "`CTX-1` is not the context chosen for this folder (ctx-1, \"Shop\"" + mismatch_tail},
      {{{"context", "ctx-1"}, {"repo_path", odd.string()}},
       "`ctx-1` is not the context chosen for this folder (a/b?c" + mismatch_tail},
      {{{"repo_path", (dir_ / "missing").string()}}, kNoChoice},
      {{{"repo_path", ""}}, kNoChoice},
      {{{"context", "ctx-1"}, {"repo_path", (dir_ / "missing").string()}}, kNoChoice},
      {{{"repo_path", dots.string()}},
       "The context chosen for this folder has the ID `..`, which cannot be used in a request. "
       "Call `platform_contexts`, show the user the list and ask which context to use; then "
       "`select` with `chosen_by_user: true`."},
  };
  for (const auto& tool : project_tools("ctx-1")) {
    for (const auto& c : cases) {
      Json args = tool.args;
      // The case's fields are laid over the tool's defaults, so tessary_submit keeps its facts and
      // fails only on context resolution.
      for (const auto& [key, value] : c.args.items()) args[key] = value;
      bool is_error = false;
      EXPECT_EQ(call(tool.name, args, &is_error), c.expected) << tool.name << " " << args.dump();
      EXPECT_TRUE(is_error);
    }
  }
  // Refused calls send nothing and record no folder.
  EXPECT_TRUE(service_.requests().empty());
  // A refused call leaves no targets file at all, so targets() reads null.
  EXPECT_EQ(targets(), nullptr);

  // An ID that is not a plain path segment is sent encoded, as one segment.
  for (const auto& tool : project_tools("a%2Fb%3Fc")) {
    service_.on(tool.method, path_of(tool.target), json_answer(200, "{}"));
    Json args = tool.args;
    args["repo_path"] = odd.string();
    args["context"] = "a/b?c";
    bool is_error = true;
    EXPECT_EQ(call(tool.name, args, &is_error), "{}") << tool.name;
    EXPECT_FALSE(is_error);
    auto sent = service_.requests();
    ASSERT_FALSE(sent.empty());
    // Requests accumulate across the three tools, so the last one is the request from this call.
    EXPECT_EQ(sent.back().target, tool.target);
  }
  // The section records the decoded ID "a/b?c", not its encoded form.
  EXPECT_EQ(targets(), nlohmann::json({{api_url(), {{"a/b?c", odd.string()}}}}));
}

TEST_F(TessaryInterview, RecordsFoldersBesideOtherServicesSections) {
  fs::create_directories(dir_ / "other-checkout");
  const fs::path other = fs::canonical(dir_ / "other-checkout");
  // Both folders choose ctx-1, so a call from either is accepted and they compete for the one
  // recorded folder.
  seed_choices({{work_, "ctx-1", "Shop"}, {other, "ctx-1", "Shop"}});
  write_text(targets_file(), R"({"https://elsewhere/api":{"p":"/srv/p"}})");
  // The same service named with trailing slashes uses the same section.
  start({{"TESSARY_API_URL", api_url() + "//"}});
  const std::string project = std::string(kPrefix) + "/projects/ctx-1";
  service_.on("POST", project + "/next", json_answer(200, "{}"));
  service_.on("GET", project + "/model", json_answer(200, "{}"));
  const nlohmann::json elsewhere = {{"p", "/srv/p"}};
  bool is_error = true;

  call("tessary_next", Json::object(), &is_error);
  EXPECT_FALSE(is_error);
  // The other service's section is kept unchanged beside this one.
  EXPECT_EQ(targets(), nlohmann::json({{"https://elsewhere/api", elsewhere},
                                       {api_url(), {{"ctx-1", work_.string()}}}}));

  // A folder the agent names moves the project; the working folder never does.
  call("tessary_model", Json{{"repo_path", other.string()}}, &is_error);
  EXPECT_FALSE(is_error);
  EXPECT_EQ(targets(), nlohmann::json({{"https://elsewhere/api", elsewhere},
                                       {api_url(), {{"ctx-1", other.string()}}}}));
  // This call comes from work_ without repo_path and leaves other as the recorded folder.
  call("tessary_next", Json::object(), &is_error);
  EXPECT_EQ(targets(), nlohmann::json({{"https://elsewhere/api", elsewhere},
                                       {api_url(), {{"ctx-1", other.string()}}}}));
}

TEST_F(TessaryInterview, ACorruptTargetsFileIsReplacedByThisServicesSection) {
  seed_choices({{work_, "ctx-1", "Shop"}});
  // A folder value that is a number and not a string makes the file unusable.
  write_text(targets_file(), R"({"https://elsewhere/api":{"p":7}})");
  start();
  service_.on("POST", std::string(kPrefix) + "/projects/ctx-1/next", json_answer(200, "{}"));
  bool is_error = true;
  call("tessary_next", Json::object(), &is_error);
  EXPECT_FALSE(is_error);
  // Comparing exact text shows the whole file is rewritten in compact form with only this
  // service's section, and the other section is dropped.
  EXPECT_EQ(read_text(targets_file()),
            nv::to_compact(Json{{api_url(), {{"ctx-1", work_.string()}}}}));
}

TEST_F(TessaryInterview, ArgumentsThatDoNotDecodeAreErrorResults) {
  seed_choices({{work_, "ctx-1", "Shop"}});
  start();
  bool is_error = false;
  EXPECT_EQ(call("tessary_submit", Json::object(), &is_error),
            "failed to deserialize parameters: missing field `facts`");
  EXPECT_TRUE(is_error);
  // context and project together do not decode, and the result carries the decoder's prefix.
  // Neither call sends anything.
  EXPECT_EQ(call("tessary_model", Json{{"context", "a"}, {"project", "a"}}, &is_error)
                .rfind("failed to deserialize parameters: ", 0),
            0u);
  EXPECT_TRUE(is_error);
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
