/*
 * Tests how settings and the state folder are read from the environment, and how a base URL is
 * trimmed. It also covers the backend's replaceable key slot, the client id, and the form and
 * uniqueness of new version-4 UUIDs. Each environment case holds its variables in a ScopedEnv for
 * its own block only.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "common/uuid.h"
#include "tessary/service/backend.h"
#include "tessary/service/settings.h"
#include "tessary/store/state_folder.h"
#include "tests/support/scoped_env.h"

namespace nv::tessary {
namespace {

using test::ScopedEnv;

TEST(LoadTessarySettings, UrlAndKeyRules) {
  {
    ScopedEnv env{{"TESSARY_API_URL", std::nullopt}, {"TESSARY_API_KEY", std::nullopt}};
    auto settings = load_tessary_settings();
    EXPECT_EQ(settings.api_url, kDefaultTessaryApiUrl);
    EXPECT_TRUE(std::string(kDefaultTessaryApiUrl).starts_with("https://"));
    EXPECT_TRUE(std::string(kDefaultTessaryApiUrl).ends_with("/apps/tessary/api"));
    EXPECT_EQ(settings.api_key, std::nullopt);
  }
  {
    // An empty URL is kept as given, not replaced by the default.
    ScopedEnv env{{"TESSARY_API_URL", ""}, {"TESSARY_API_KEY", " \t\xe2\x80\x83 "}};
    auto settings = load_tessary_settings();
    EXPECT_EQ(settings.api_url, "");
    EXPECT_EQ(settings.api_key, std::nullopt);  // only Unicode white space
  }
  {
    // A URL value that cannot be taken falls back to the default, and the key with the same bytes
    // is dropped.
    ScopedEnv env{{"TESSARY_API_URL", "\xff"}, {"TESSARY_API_KEY", "\xff"}};
    auto settings = load_tessary_settings();
    EXPECT_EQ(settings.api_url, kDefaultTessaryApiUrl);
    EXPECT_EQ(settings.api_key, std::nullopt);
  }
  {
    // Neither value is trimmed here: the key keeps its spaces, and the URL keeps its slashes for
    // base_url_of to remove.
    ScopedEnv env{{"TESSARY_API_URL", "http://h/api//"}, {"TESSARY_API_KEY", "  k y  "}};
    auto settings = load_tessary_settings();
    EXPECT_EQ(settings.api_url, "http://h/api//");
    EXPECT_EQ(settings.api_key, "  k y  ");
  }
}

// Only '/' is stripped from the end, so a trailing space stops the trimming and "///" becomes
// empty.
TEST(BaseUrlOf, DropsEveryTrailingSlashOnly) {
  EXPECT_EQ(base_url_of("http://h/api//"), "http://h/api");
  EXPECT_EQ(base_url_of("http://h/api/ "), "http://h/api/ ");
  EXPECT_EQ(base_url_of("///"), "");
}

// The current key is a slot apart from the settings. Replacing it leaves settings().api_key at
// "start", and the base URL loses its trailing slash.
TEST(TessaryBackend, KeySlotStartsWithTheSettingsKeyAndCanBeReplaced) {
  auto built = build_tessary_backend(TessarySettings{"http://h/api/", "start"});
  ASSERT_TRUE(built.ok());
  auto backend = built.value();
  EXPECT_EQ(backend->base_url(), "http://h/api");
  EXPECT_EQ(current_api_key(*backend), "start");
  set_current_api_key(*backend, "issued");
  EXPECT_EQ(current_api_key(*backend), "issued");
  EXPECT_EQ(backend->settings().api_key, "start");

  auto keyless = build_tessary_backend(TessarySettings{"x", std::nullopt}).value();
  EXPECT_EQ(keyless->current_api_key(), std::nullopt);
}

TEST(TessaryClientId, NamesTheBuildPlatform) {
  EXPECT_EQ(tessary_client_id(), "tessary-mcp/0.11.2 (linux/x86_64)");
}

TEST(NewUuidV4, LowerCaseVersionFourAndNeverRepeated) {
  // Version digit 4 and variant digit 8, 9, a or b, all in lower case. The set of 1000 ids must
  // hold 1000 entries, so no id repeats.
  static const std::regex form(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(StateFolder, WhichVariableWins) {
  struct Case {
    std::optional<std::string> home, app_data, xdg, user_home;
    std::optional<std::string> expected;
  };
  // Order: TESSARY_MCP_HOME is used as is, even when relative or "\xff". Next comes APPDATA plus
  // "tessary-mcp", where "/appdata/" gives no doubled slash. Then comes XDG_CONFIG_HOME, only when
  // absolute, and last HOME plus ".config/tessary-mcp". Empty values are skipped, and with none
  // left there is no folder.
  const Case cases[] = {
      {"rel/state", "/appdata", "/xdg", "/home/u", "rel/state"},
      {"", "/appdata/", "/xdg", "/home/u", "/appdata/tessary-mcp"},
      {std::nullopt, "", "/xdg", "/home/u", "/xdg/tessary-mcp"},
      {std::nullopt, std::nullopt, "relative", "/home/u", "/home/u/.config/tessary-mcp"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/u", "/home/u/.config/tessary-mcp"},
      {"", "", "", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"\xff", std::nullopt, std::nullopt, std::nullopt, "\xff"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"TESSARY_MCP_HOME", c.home},
                  {"APPDATA", c.app_data},
                  {"XDG_CONFIG_HOME", c.xdg},
                  {"HOME", c.user_home}};
    auto folder = state_folder();
    if (c.expected) {
      ASSERT_TRUE(folder.has_value()) << *c.expected;
      EXPECT_EQ(folder->string(), *c.expected);
    } else {
      EXPECT_EQ(folder, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace nv::tessary
