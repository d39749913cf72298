// A passphrase that can never go into a request header (a line break or
// another control character) is refused where a Tessary tool is given it:
// nothing is sent, nothing is remembered, and the value is never shown.
// (`tessary_contexts`, which the host hides, is checked in its own test.)
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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
using nv::test::ServerProcess;
using nv::test::TempDir;
using nv::test::write_text;

constexpr const char* kPrefix = "/apps/tessary/api/mcp/v1";
constexpr const char* kRefused =
    "`passphrase` holds a line break or another control character, which cannot be sent. Ask "
    "the user for the passphrase again and pass it without them.";

class TessaryPassphrase : public ::testing::Test {
 protected:
  TessaryPassphrase() {
    fs::create_directories(dir_ / "work");
    work_ = fs::canonical(dir_ / "work");
    write_text(dir_ / "state" / "contexts.json",
               nv::to_pretty(Json{{work_.string(), {{"id", "ctx-1"}}}}));
    const std::string project = std::string(kPrefix) + "/projects/ctx-1";
    service_.on("POST", project + "/next", json_answer(200, "{}"));
    service_.on("GET", project + "/model", json_answer(200, "{}"));
    service_.on("POST", project + "/submit", json_answer(200, "{}"));

    ProcessOptions options;
    options.env = {{"TESSARY_API_URL", service_.base_url() + "/apps/tessary/api"},
                   {"TESSARY_API_KEY", "key-1"},
                   {"TESSARY_MCP_HOME", (dir_ / "state").string()},
                   {"TESSARY_REMEMBER_PASSPHRASE", "off"},
                   {"TESSARY_REVIEW_SYNC", "off"}};
    options.cwd = work_;
    server_ = std::make_unique<ServerProcess>(options);
    server_->initialize();
  }

  // The passphrase header of the last request the service saw.
  std::optional<std::string> last_passphrase() const {
    auto requests = service_.requests();
    if (requests.empty()) return "(no request)";
    return requests.back().header("X-Architecture-Passphrase");
  }

  FakeService service_;
  TempDir dir_;
  fs::path work_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(TessaryPassphrase, EveryToolRefusesOneThatCannotBeSentAndForgetsNothing) {
  const std::vector<std::pair<std::string, Json>> tools = {
      {"tessary_next", Json::object()},
      {"tessary_model", Json::object()},
      {"tessary_submit", Json{{"facts", Json::array()}}},
  };
  // Each holds the word "sesame", which no answer may show.
  const std::vector<std::string> unsendable = {"sesame\n", "ses\r\nsesame", "open\tsesame\x01",
                                               "sesame\x7f", std::string("sesame\0", 7)};
  bool is_error = false;

  // A good passphrase is given once and then remembered for the session.
  server_->call_tool_text("tessary_model", Json{{"passphrase", "good one"}}, &is_error);
  EXPECT_FALSE(is_error);
  EXPECT_EQ(last_passphrase(), "good one");

  for (const auto& [tool, base] : tools) {
    for (const auto& passphrase : unsendable) {
      SCOPED_TRACE(tool + " " + nv::to_compact(Json(passphrase)));
      service_.clear_requests();
      Json args = base;
      args["passphrase"] = passphrase;
      nv::Json answer = server_->call_tool(tool, args);
      ASSERT_TRUE(answer.contains("result"));
      EXPECT_TRUE(answer["result"].value("isError", false));
      EXPECT_EQ(answer["result"]["content"][0].value("text", ""), kRefused);
      EXPECT_EQ(nv::to_compact(answer).find("sesame"), std::string::npos);
      EXPECT_TRUE(service_.requests().empty());
    }
    // The refused ones were not remembered: the next call without a
    // passphrase still sends the good one, and succeeds.
    service_.clear_requests();
    server_->call_tool_text(tool, base, &is_error);
    EXPECT_FALSE(is_error) << tool;
    EXPECT_EQ(last_passphrase(), "good one") << tool;
  }
}

}  // namespace
