// The HTTP stack and the keychain library are loaded by their first use, not
// at start: a server that only answers initialize and tools/list never maps
// them. The dynamic loader's own trace (LD_DEBUG) tells what was loaded.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_service.h"
#include "tests/support/server_process.h"

namespace nv::test {
namespace {

bool mentions(const std::string& text, const char* name) {
  return text.find(name) != std::string::npos;
}

TEST(LazyLibraries, StartingAndListingToolsLoadsNeitherCurlNorSecret) {
  FakeService service;
  ProcessOptions options;
  // Keys for every family and passphrase remembering on: everything a full
  // start builds is built.
  options.env = {{"LD_DEBUG", "libs"},
                 {"PLATFORM_API_KEY", "pk"},
                 {"TESSARY_API_KEY", "tk"},
                 {"TESSARY_REMEMBER_PASSPHRASE", "1"},
                 {"PLATFORM_API_URL", service.base_url() + "/apps/platform/api"},
                 {"HALVORN_API_URL", service.base_url() + "/apps/halvorn/api"},
                 {"TESSARY_API_URL", service.base_url() + "/apps/tessary/api"}};
  ServerProcess server(options);
  server.initialize();
  server.request("tools/list");
  server.close_stdin();
  EXPECT_EQ(server.wait_exit(), 0);
  std::string trace = server.stderr_text();
  ASSERT_TRUE(mentions(trace, "calling init")) << "no loader trace to judge by";
  EXPECT_FALSE(mentions(trace, "libcurl")) << trace;
  EXPECT_FALSE(mentions(trace, "libsecret")) << trace;
}

TEST(LazyLibraries, TheFirstRequestLoadsCurlAndIsAnswered) {
  FakeService service;
  service.on("GET", "/apps/platform/api/mcp/v1/account", json_answer(200, R"({"name":"n"})"));
  ProcessOptions options;
  options.env = {{"LD_DEBUG", "libs"},
                 {"PLATFORM_API_KEY", "pk"},
                 {"PLATFORM_API_URL", service.base_url() + "/apps/platform/api"}};
  ServerProcess server(options);
  server.initialize();
  bool is_error = true;
  std::string text = server.call_tool_text("platform_account", Json::object(), &is_error);
  EXPECT_FALSE(is_error) << text;
  EXPECT_EQ(service.requests_to("GET", "/apps/platform/api/mcp/v1/account").size(), 1u);
  server.close_stdin();
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_TRUE(mentions(server.stderr_text(), "libcurl.so.4"));
}

}  // namespace
}  // namespace nv::test
