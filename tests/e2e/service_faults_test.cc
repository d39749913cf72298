// What the tools of every family do when their service misbehaves, through
// the real binary against a fake service on 127.0.0.1: an answer whose body
// breaks off is a failure to reach the service, and a call the client
// cancels while the service stays silent gives up its connection.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_service.h"
#include "tests/support/server_process.h"

namespace nv::test {
namespace {

// One tool of each family, the request it sends and the start of its text
// when no whole answer arrives.
struct FamilyCall {
  std::string tool;
  Json args;
  std::string method;
  std::string path;
  std::string unreachable;
};

class ServiceFaults : public ::testing::Test {
 protected:
  ProcessOptions options() {
    ProcessOptions out;
    out.env = {{"PLATFORM_API_URL", service.base_url() + "/apps/platform/api"},
               {"HALVORN_API_URL", service.base_url() + "/apps/halvorn/api"},
               {"TESSARY_API_URL", service.base_url() + "/apps/tessary/api"},
               {"PLATFORM_API_KEY", "pk-1"},
               {"TESSARY_API_KEY", "tk-1"}};
    return out;
  }

  std::vector<FamilyCall> calls() {
    const std::string halvorn_url = service.base_url() + "/apps/halvorn/api/mcp/v1/halvorn/alerts";
    return {
        {"platform_account", Json::object(), "GET", "/apps/platform/api/mcp/v1/account",
         "The platform could not be reached: error sending request: the answer broke off after "},
        {"platform_contexts", Json::object(), "GET", "/apps/platform/api/mcp/v1/contexts",
         "The platform could not be reached: error sending request: the answer broke off after "},
        {"halvorn_alerts", Json::object(), "GET", "/apps/halvorn/api/mcp/v1/halvorn/alerts",
         "Halvorn could not be reached: error sending request for url (" + halvorn_url + ")"},
        {"tessary_account", Json::object(), "GET", "/apps/tessary/api/mcp/v1/account",
         "could not reach Tessary: error sending request: the answer broke off after "},
        {"tessary_setup", Json{{"action", "signup_with_bitcoin"}}, "POST",
         "/apps/tessary/api/mcp/v1/signup",
         "could not reach Tessary: error sending request: the answer broke off after "},
    };
  }

  FakeService service;
};

TEST_F(ServiceFaults, AnAnswerThatBreaksOffIsAFailureInEveryFamily) {
  ServerProcess server(options());
  server.initialize();
  for (const char* how : {"short", "reset", "chunks"}) {
    for (const auto& call : calls()) {
      SCOPED_TRACE(call.tool + " " + how);
      // The start of a list: read as a whole answer, it would pass for a
      // short one.
      service.on(call.method, call.path, broken_answer(200, R"([{"id":"a1"})", how));
      bool is_error = false;
      std::string text = server.call_tool_text(call.tool, call.args, &is_error);
      EXPECT_TRUE(is_error);
      EXPECT_TRUE(text.starts_with(call.unreachable)) << text;
      if (std::string(how) == "short" && !call.tool.starts_with("halvorn_")) {
        EXPECT_EQ(text, call.unreachable + "12 bytes");
      }
    }
  }
}

TEST_F(ServiceFaults, ACancelledCallClosesItsConnectionAndTheServerGoesOn) {
  Answer never;
  never.never = true;
  for (const auto& call : calls()) service.on(call.method, call.path, never);
  ServerProcess server(options());
  server.initialize();
  size_t sent = 0;
  for (const auto& call : calls()) {
    SCOPED_TRACE(call.tool);
    Json id = "call-" + std::to_string(++sent);
    server.send(Json{{"jsonrpc", "2.0"},
                     {"id", id},
                     {"method", "tools/call"},
                     {"params", {{"name", call.tool}, {"arguments", call.args}}}});
    ASSERT_TRUE(service.wait_for_requests(sent));
    server.send(Json{{"jsonrpc", "2.0"},
                     {"method", "notifications/cancelled"},
                     {"params", {{"requestId", id}, {"reason", "user gave up"}}}});
    ASSERT_TRUE(service.wait_for_abandoned(sent));
    EXPECT_TRUE(server.request("ping").contains("result"));
  }
  // A cancelled call is never answered, whatever its work came to.
  for (const auto& line : server.stdout_lines()) {
    EXPECT_EQ(line.find("call-"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace nv::test
