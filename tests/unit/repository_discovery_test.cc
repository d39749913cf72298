// The review sync's guess of which projects live in which repositories
// around the working folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "tessary/review/repository_discovery.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

using Pairs = std::vector<std::pair<std::string, fs::path>>;

class RepositoryDiscovery : public ::testing::Test {
 protected:
  RepositoryDiscovery() : root_(fs::canonical(dir_.path())) {}

  fs::path repo(const std::string& relative) {
    fs::create_directories(root_ / relative / ".git");
    return root_ / relative;
  }
  // An answer of GET "/projects" with these (id, name) pairs.
  static Json projects(const std::vector<std::pair<std::string, std::string>>& list) {
    Json array = Json::array();
    for (const auto& [id, name] : list) array.push_back(Json{{"projectId", id}, {"name", name}});
    return Json{{"projects", array}};
  }

  TempDir dir_;
  fs::path root_;
};

TEST_F(RepositoryDiscovery, WalksDepthFirstInByteOrderNoDeeperThanThreeLevels) {
  repo("alpha");
  repo("Alpha");
  repo("Shop");
  repo("Shop/Inner");  // inside a repository: not entered
  repo("a/b/Deep");
  repo("a/b/c/TooDeep");
  for (const char* skipped : {".hidden", "dist", "venv", "build", "target", "vendor", "__pycache__",
                              "node_modules", "site-packages"}) {
    repo(std::string(skipped) + "/Skipped");
    repo(std::string("a/") + skipped);
  }
  repo("Build/Found");  // the skipped names are matched in their own case
  // A ".git" file counts; a link to nothing does not.
  write_text(root_ / "worktree/.git", "gitdir: elsewhere\n");
  fs::create_directories(root_ / "dangling");
  fs::create_symlink(root_ / "nothing", root_ / "dangling/.git");

  std::vector<fs::path> found;
  find_nested_repositories(root_, 0, found);
  EXPECT_EQ(found,
            (std::vector<fs::path>{root_ / "Alpha", root_ / "Build/Found", root_ / "Shop",
                                   root_ / "a/b/Deep", root_ / "alpha", root_ / "worktree"}));
}

TEST_F(RepositoryDiscovery, PairsEachProjectWithTheFirstRepositoryOfItsName) {
  fs::path upper = repo("Alpha");
  repo("alpha");
  fs::path shop = repo("x/Shop");
  repo("Trail ");
  fs::path deep = repo("a/b/Deep");
  repo("a/b/c/Deeper");
  repo("node_modules/Dep");
  fs::path greek = repo("ΣΟΦΙΑ");

  Json answer = projects({{"p-alpha", "alpha"},
                          {"p-shop", "  SHOP\t"},
                          {"p-trail", "Trail"},
                          {"p-deep", "deep"},
                          {"p-deeper", "Deeper"},
                          {"p-dep", "Dep"},
                          {"p-greek", "σοφια"},
                          {"p-twice", "shop"}});
  answer["projects"].push_back(Json{{"projectId", 7}, {"name", "Shop"}});
  answer["projects"].push_back(Json{{"name", "Shop"}});
  answer["projects"].push_back("Shop");

  EXPECT_EQ(discover_project_repositories(answer, root_), (Pairs{{"p-alpha", upper},
                                                                 {"p-shop", shop},
                                                                 {"p-deep", deep},
                                                                 {"p-greek", greek},
                                                                 {"p-twice", shop}}));
}

TEST_F(RepositoryDiscovery, TheNearestRepositoryAtOrAboveTheWorkingFolderComesFirst) {
  fs::path outer = repo("outer");
  repo("outer/sub/Outer");
  fs::path nested = repo("outer/Nested");
  Json answer = projects({{"p-outer", "OUTER"}, {"p-nested", "nested"}});

  // Started inside a subfolder of a repository.
  EXPECT_EQ(discover_project_repositories(answer, outer / "sub"), (Pairs{{"p-outer", outer}}));
  // Started in the repository itself: what it holds is looked for too, and
  // a path that reaches it another way gives the same folders.
  EXPECT_EQ(discover_project_repositories(answer, outer / "sub/.."),
            (Pairs{{"p-outer", outer}, {"p-nested", nested}}));
}

TEST_F(RepositoryDiscovery, AnswersOfAnotherShapePairNothing) {
  repo("Shop");
  for (const char* text : {"null", R"([{"projectId":"p","name":"Shop"}])",
                           R"({"items":[{"projectId":"p","name":"Shop"}]})",
                           R"({"projects":{"projectId":"p","name":"Shop"}})"}) {
    EXPECT_TRUE(discover_project_repositories(parse_json(text).value(), root_).empty()) << text;
  }
  // A working folder that does not exist is walked as it is.
  EXPECT_TRUE(discover_project_repositories(projects({{"p", "Shop"}}), root_ / "missing").empty());
}

}  // namespace
}  // namespace nv::tessary
