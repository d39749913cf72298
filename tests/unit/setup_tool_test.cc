// The `tessary_setup` tool handler: the route's argument decoding and the
// start-up storage warning carried by every result.
#include <gtest/gtest.h>

#include "tessary/setup/setup_tool.h"
#include "tests/unit/setup_test_fixture.h"

namespace nv::tessary {
namespace {

using test::json_answer;

// Runs the `tessary_setup` tool handler, call_setup, on raw arguments, with the fixture's backend,
// session and store placed in a TessaryTools. Each outcome is reduced to its text and error flag.
// Decoding problems come back as RPC errors with code -32602, and action failures come back as
// error results. A start-up storage warning set on TessaryTools is added to each result.
class SetupTool : public SetupFixture {
 protected:
  SetupTool() {
    tools_.backend = backend_;
    // The deleter does nothing, so the shared pointer borrows the fixture's session without
    // freeing it.
    tools_.session = std::shared_ptr<SessionState>(&session_, [](SessionState*) {});
  }
  // The tool's text and error flag for these arguments.
  std::pair<std::string, bool> call(std::optional<Json> args) {
    // This is set on each call because use_store may replace store_ after construction.
    tools_.credentials = store_;
    auto outcome = call_setup(tools_, args, mcp::RequestContext{});
    if (auto* error = std::get_if<mcp::RpcError>(&outcome)) {
      // An RPC error becomes text made of "rpc", its code and its message, flagged as an error.
      return {"rpc " + std::to_string(error->code) + " " + error->message, true};
    }
    const auto& result = std::get<mcp::ToolResult>(outcome);
    // Only the text of the first content item is read.
    return {result.content.at(0).at("text").get<std::string>(), result.is_error.value_or(false)};
  }

  TessaryTools tools_;
};

TEST_F(SetupTool, DecodingFailuresAreInvalidParams) {
  // Absent arguments fail to decode as a missing action.
  EXPECT_EQ(call(std::nullopt).first,
            "rpc -32602 failed to deserialize parameters: missing field `action`");
  EXPECT_EQ(call(Json{{"action", "buy_credits"}, {"credits", -1}}).first,
            "rpc -32602 failed to deserialize parameters: invalid value: integer `-1`, expected "
            "u32");
  EXPECT_EQ(call(Json{{"action", "x"}, {"replace_existing", "yes"}}).first,
            "rpc -32602 failed to deserialize parameters: invalid type: string \"yes\", expected a "
            "boolean");
}

TEST_F(SetupTool, ResultsWithoutStorageWarning) {
  // The action is not trimmed, so the leading space makes it unknown and the text quotes it
  // unchanged.
  auto [text, is_error] = call(Json{{"action", " buy_credits"}});
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text, unknown_action_text(" buy_credits"));

  backend_->set_current_api_key("tk");
  fake_.on("POST", std::string(kApi) + "/mcp/v1/credits/purchases", json_answer(200, "{}"));
  // The unknown field zzz is ignored rather than refused.
  auto [ok_text, ok_error] = call(Json{{"action", "buy_credits"}, {"credits", 1}, {"zzz", 2}});
  EXPECT_FALSE(ok_error);
  EXPECT_EQ(keys_of(Json::parse(ok_text)), "next");
}

TEST_F(SetupTool, StartupStorageWarningJoinsEveryResult) {
  tools_.storage_warning = "the file is damaged";
  // LOGIN is lowered in the text, and the warning is appended to the error text in parentheses.
  EXPECT_EQ(call(Json{{"action", "LOGIN"}}),
            std::make_pair(
                unknown_action_text("login") + " (Credential store: the file is damaged)", true));

  backend_->set_current_api_key("tk");
  fake_.on("POST", std::string(kApi) + "/mcp/v1/credits/purchases",
           json_answer(200, R"({"purchaseId":"p"})"));
  auto [text, is_error] = call(Json{{"action", "buy_credits"}, {"credits", 1}});
  EXPECT_FALSE(is_error);
  Json answer = Json::parse(text);
  // On success the warning is added as a storageWarning key at the end.
  EXPECT_EQ(keys_of(answer), "purchaseId,next,storageWarning");
  EXPECT_EQ(answer["storageWarning"], "the file is damaged");

  // An action's own warning keeps its place and takes the start-up text.
  use_store(std::nullopt, std::nullopt);
  fake_.on("POST", std::string(kApi) + "/mcp/v1/signup",
           json_answer(200, R"({"signupId":"s","claimSecret":"c"})"));
  auto [signup_text, signup_error] = call(Json{{"action", "signup_with_bitcoin"}});
  EXPECT_FALSE(signup_error);
  Json signup = Json::parse(signup_text);
  // When the action already set storageWarning, the key keeps its place before next and takes the
  // start-up text as its value.
  EXPECT_EQ(keys_of(signup), "signupId,claimSecret,storageWarning,next");
  EXPECT_EQ(signup["storageWarning"], "the file is damaged");
}

}  // namespace
}  // namespace nv::tessary
