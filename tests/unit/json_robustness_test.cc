// Reader failures on text that holds secrets: the message says where and why
// the text is not JSON, never what it held there, because `install` shows it.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "install/install.h"
#include "tests/support/temp_dir.h"

namespace nv {
namespace {

constexpr const char* kSecret = "tsk_live_SECRET123";

TEST(JsonReaderRobustness, ErrorsNeverQuoteTheBytesBeingRead) {
  const std::string secret = kSecret;
  const std::string texts[] = {
      R"({"env":{"KEY":")" + secret + "\n\"}}",    // a raw line break inside the string
      R"({"env":{"KEY":")" + secret,               // the file breaks off inside the string
      R"({"env":{"KEY":")" + secret + R"(\q"}})",  // an invalid escape
      R"({"env":{"KEY":)" + secret + "}}",         // the key without its quotes
  };
  for (const auto& text : texts) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    const std::string& message = parsed.error().message;
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    EXPECT_EQ(message.find("tsk_"), std::string::npos) << message;
    // Still says where the text went wrong.
    EXPECT_NE(message.find("at line "), std::string::npos) << message;
  }
}

TEST(JsonReaderRobustness, InstallReportOfAnUnreadableConfigurationHoldsNoKey) {
  test::TempDir home;
  test::write_text(home / ".claude.json",
                   R"({"mcpServers":{"tessary":{"env":{"TESSARY_API_KEY":")" +
                       std::string(kSecret) + "\n\"}}}}");
  auto outcomes = install::install_agents("norvane-mcp", {home.path(), std::nullopt, "linux"},
                                          "/opt/norvane-mcp", "claude-code", false, true);
  ASSERT_TRUE(outcomes.ok());
  ASSERT_EQ(outcomes->size(), 1u);
  EXPECT_EQ(outcomes->at(0).outcome, install::OutcomeKind::Skipped);
  EXPECT_TRUE(
      outcomes->at(0).reason.starts_with("the file is not valid JSON, so it was left alone: "))
      << outcomes->at(0).reason;
  std::string report = install::install_report("Norvane", *outcomes, false, true);
  EXPECT_EQ(report.find("SECRET"), std::string::npos) << report;
}

}  // namespace
}  // namespace nv
