// A throw-away git repository in a temporary folder, for tests of the git
// evidence. Git runs with no system or global configuration, a HOME of its
// own and a ceiling at the temporary folder, so neither the developer's
// configuration nor a repository around /tmp changes what the tests see.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace nv::test {

class GitRepo {
 public:
  // Creates an empty repository (branch "main", a user name and e-mail of its own).
  GitRepo();
  // The same with the object format git names ("sha1" or "sha256").
  explicit GitRepo(const std::string& object_format);

  const std::filesystem::path& root() const { return root_; }
  // A folder in the same temporary folder, outside the repository.
  const std::filesystem::path& outside() const { return outside_; }

  // Runs git in the repository; fails the test when git fails. Returns its output.
  std::string git(const std::vector<std::string>& args) const;
  // The same with `input` on git's standard input.
  std::string git_with_input(const std::vector<std::string>& args, const std::string& input) const;
  // Writes a file below the repository, creating its folders.
  void write(const std::string& path, const std::string& contents) const;
  // Stages everything and commits; returns the new HEAD.
  std::string commit_all(const std::string& message = "change") const;
  std::string head() const;

 private:
  std::string run(const std::vector<std::string>& args,
                  const std::optional<std::string>& input) const;

  TempDir dir_;
  ScopedEnv env_;
  std::filesystem::path root_;
  std::filesystem::path outside_;
};

}  // namespace nv::test
