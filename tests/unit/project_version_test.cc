// The project version read from the repository's build file, and the TOML
// line scan behind the Cargo and Python files.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "tessary/review/project_version.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;
using Found = std::optional<std::pair<std::string, std::string>>;

TEST(ProjectVersionTest, DetectsTheVersionFromTheFirstBuildFileThatHasOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    Found expected;
  };
  // Versions inside parent blocks, on one line or over several, are skipped, and the project's own
  // version is trimmed, so " 1.4.0 " gives "1.4.0".
  const std::string pom_with_parents =
      "<project><parent><version>9.9</version></parent>\n"
      "<parent>\n<version>8.8</version>\n</parent>\n"
      "<version> 1.4.0 </version></project>";
  // A "${revision}" property or an unclosed tag gives no version from pom.xml, and detection moves
  // on to package.json; there the string is kept untrimmed and an empty one still counts, while a
  // number or broken JSON does not.
  std::vector<Case> cases = {
      {"pom after its parent blocks", {{"pom.xml", pom_with_parents}}, Found{{"1.4.0", "pom.xml"}}},
      {"pom property falls through to package.json",
       {{"pom.xml", "<version>${revision}</version>"}, {"package.json", R"({"version":"2.0.0"})"}},
       Found{{"2.0.0", "package.json"}}},
      {"pom without a closing tag", {{"pom.xml", "<version>1.0"}}, std::nullopt},
      {"package.json empty version is a version",
       {{"package.json", R"({"name":"x","version":""})"}},
       Found{{"", "package.json"}}},
      {"package.json kept as written",
       {{"package.json", R"({"version":" 1.0 "})"}},
       Found{{" 1.0 ", "package.json"}}},
      {"package.json number", {{"package.json", R"({"version":1})"}}, std::nullopt},
      {"package.json invalid", {{"package.json", R"({"version":"1")"}}, std::nullopt},
      {"Cargo workspace-inherited version",
       {{"Cargo.toml",
         "[package]\nname = \"x\"\nversion.workspace = true\n"
         "[workspace.package]\nversion = \"9.0.0\"\n"}},
       std::nullopt},
      {"Cargo version with a comment",
       {{"Cargo.toml", "[package]\r\nversion = \"0.3.1\" # released\r\n"}},
       Found{{"0.3.1\" # released", "Cargo.toml"}}},
      {"pyproject project",
       {{"pyproject.toml", "[project]\nversion = '3.1'\n"}},
       Found{{"3.1", "pyproject.toml"}}},
      {"pyproject poetry",
       {{"pyproject.toml", "[tool.poetry]\nname='x'\nversion = \"0.9\"\n"}},
       Found{{"0.9", "pyproject.toml"}}},
      {"pyproject poetry dependencies",
       {{"pyproject.toml", "[tool.poetry.dependencies]\nversion = \"1.0\"\n"}},
       std::nullopt},
      {"not UTF-8 is passed over",
       {{"pom.xml", "<version>1.0\xFF</version>"}, {"Cargo.toml", "[package]\nversion=\"7\""}},
       Found{{"7", "Cargo.toml"}}},
      {"no build file", {{"README.md", "version = 1"}}, std::nullopt},
  };
  // For Cargo.toml only the exact [package] section counts, so "version.workspace = true" with a
  // version under [workspace.package] gives none; the value runs from its opening quote to the
  // line's end less "\r", so a trailing comment stays in it. pyproject.toml is read under
  // [project] or [tool.poetry], but not [tool.poetry.dependencies].
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A fresh folder per case, so the build files of one case never reach another.
    for (const auto& [name, content] : c.files) write_text(dir / name, content);
    EXPECT_EQ(detect_project_version(dir.path()), c.expected);
  }
}

TEST(ProjectVersionTest, ABuildFileThatIsAFifoIsPassedOverWithoutBlocking) {
  TempDir dir;
  // Opening a FIFO that has no writer blocks, so this test only returns if pom.xml is passed over
  // without being read.
  ASSERT_EQ(::mkfifo((dir / "pom.xml").c_str(), 0600), 0);
  write_text(dir / "package.json", R"({"version":"1.2"})");
  EXPECT_EQ(detect_project_version(dir.path()), (Found{{"1.2", "package.json"}}));
}

TEST(ProjectVersionTest, LinksAndOversizedBuildFilesArePassedOver) {
  // 4 MiB, the largest build file that is still read.
  constexpr size_t kBound = 4 * 1024 * 1024;
  TempDir dir;
  const fs::path repo = dir / "repo";
  // A link counts as missing, wherever it leads.
  write_text(dir / "outside" / "pom.xml", "<version>6.6</version>");
  fs::create_directories(repo);
  fs::create_symlink(dir / "outside" / "pom.xml", repo / "pom.xml");
  // No real build file is this large.
  std::string oversized = R"({"version":"7.7","pad":")";
  oversized += std::string(kBound, 'x') + "\"}";
  write_text(repo / "package.json", oversized);
  // Up to the bound it is read.
  std::string cargo = "[package]\nversion = \"8.8\"\n";
  // Pads Cargo.toml to exactly kBound bytes with one long run of "#" after the version line: a
  // file at the bound is read, while package.json, with a full bound of padding plus its JSON, is
  // passed over.
  cargo += std::string(kBound - cargo.size(), '#');
  write_text(repo / "Cargo.toml", cargo);
  EXPECT_EQ(detect_project_version(repo), (Found{{"8.8", "Cargo.toml"}}));

  // With Cargo.toml gone, the oversized package.json is still passed over and pyproject.toml is
  // used.
  fs::remove(repo / "Cargo.toml");
  write_text(repo / "pyproject.toml", "[project]\nversion = \"9.9\"\n");
  EXPECT_EQ(detect_project_version(repo), (Found{{"9.9", "pyproject.toml"}}));
}

TEST(ProjectVersionTest, TomlLineScan) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // A key before any header is ignored; blanks around brackets, key and "=" are allowed; the array
  // table "[[package]]" is not the section; a "versions" key, an inline table and an empty ''
  // value are passed over until a quoted value turns up; a malformed header ("[" or "[other") does
  // not end the section, while "[dependencies]" does; a bare "version" with no "=" gives nothing.
  std::vector<Case> cases = {
      {"version = \"1\"\n[package]\nversion = \"2\"", "2"},
      {"[ package ]\n  version\t=  \"3\"  ", "3"},
      {"[[package]]\nversion = \"4\"", std::nullopt},
      {"[package]\nversions = \"5\"\nversion = { workspace = true }\nversion = ''\nversion=\"6\"",
       "6"},
      {"[package]\n[\nversion = \"7\"", "7"},
      {"[package]\n[other\nversion = \"8\"", "8"},
      {"[package]\n[dependencies]\nversion = \"9\"", std::nullopt},
      {"[package]\nversion", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toml_section_value(c.text, {"package"}), c.expected);
  }
}

}  // namespace
}  // namespace nv::tessary
