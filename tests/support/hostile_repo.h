// A repository whose own configuration would start programs if git obeyed
// it while we only read: an fsmonitor, a diff driver with text conversion
// and an external command (for *.txt), two required content filters (a
// long-running one for *.rs, and one whose name holds "=" for *.md), a
// post-index-change hook (in core.hooksPath and in .git/hooks) and signature
// display with a gpg program for its signed HEAD commit. Each program only
// appends its name to a marker file outside the repository, so a test sees
// whether any ran, and which; the filters and the text conversion also
// print text of their own, so output that went through one shows it.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/git_repo.h"

namespace nv::test {

class HostileRepo {
 public:
  // Two commits (the second signed, tagged "signed"; the first tagged
  // "base"), then the hostile configuration; the tree is clean.
  HostileRepo();

  GitRepo& repo() { return repo_; }
  const GitRepo& repo() const { return repo_; }
  const std::filesystem::path& root() const { return repo_.root(); }
  const std::string& base() const { return base_; }
  const std::string& head() const { return head_; }

  // What the programs wrote: empty while none ran.
  std::string marker_text() const;
  const std::filesystem::path& marker() const { return marker_; }
  // What a program that ran prints instead of the file's text.
  static constexpr const char* kConverted = "CONVERTED BY A PROGRAM";
  // A value of the repository's .git/config that must never be sent.
  static constexpr const char* kConfigSecret = "git-config-secret-3f9a";

  // Gives every file of the working tree a modification time no index entry
  // holds (a new one at each call), so that git would read each tracked
  // file again, through its filters, and refresh the index.
  void make_stat_dirty() const;

  // Uncommitted changes of every kind the configuration names: tracked
  // *.txt, *.rs and *.md files edited, new untracked ones of each, and an
  // ignored .env.
  void make_changes() const;
  static constexpr const char* kEnvSecret = "dotenv-secret-7c1e";

  // A copy of the repository and its working tree at `where` whose
  // configuration names no program: what plain git makes of the same files.
  void copy_plain(const std::filesystem::path& where) const;

 private:
  GitRepo repo_;
  std::filesystem::path bin_;
  std::filesystem::path marker_;
  std::string plain_config_;
  std::string base_;
  std::string head_;
};

}  // namespace nv::test
