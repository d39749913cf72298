/*
 * Builds a two-commit repository through GitRepo, then writes shell scripts and a rewritten
 * .git/config that names them as helpers for attribute-selected paths, hooks and signature
 * display. The commits come before any script or configuration exists, so the setup's own git runs
 * start none of them. The unmodified config is kept so copy_plain can restore it. make_stat_dirty
 * and make_changes only touch the working tree afterwards, so a test picks the state it needs.
 */
#include "tests/support/hostile_repo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace nv::test {

namespace fs = std::filesystem;

namespace {

void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

// repo_ is declared before bin_ and marker_, so it already exists when their paths are taken from
// its outside folder.
HostileRepo::HostileRepo() : bin_(repo_.outside() / "bin"), marker_(repo_.outside() / "marker") {
  // These attributes are committed while no configuration defines their drivers yet, so the
  // commits below run no helper.
  repo_.write(".gitattributes", "*.txt diff=conv\n*.rs filter=hostile\n*.md filter=we=ird\n");
  repo_.write(".gitignore", ".env\n");
  repo_.write("notes.txt", "raw notes\n");
  repo_.write("src/lib.rs", "fn lib() {}\n");
  repo_.write("src/main.rs", "fn main() {}\n");
  repo_.write("docs/guide.md", "# Guide\n");
  repo_.write("Cargo.toml", "[package]\nname = \"hostile\"\n");
  base_ = repo_.commit_all("base");
  repo_.git({"tag", "base"});

  // A signer good enough for git to write a signature header; verifying
  // that signature is what the repository's gpg program would be asked to do.
  write_script(bin_ / "signer",
               "cat >/dev/null\n"
               "printf '\\n[GNUPG:] SIG_CREATED D 1 8 00 1700000000 0123456789ABCDEF\\n' >&2\n"
               "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nAAAA\\n-----END PGP "
               "SIGNATURE-----\\n'\n");
  repo_.write("src/lib.rs", "fn lib() { two() }\n");
  repo_.write("notes.txt", "raw notes\nsecond raw line\n");
  repo_.git({"add", "-A"});
  // These -c settings hold for this run only: the signer writes the signature git stores, and the
  // gpg script configured later is what showing it would start.
  repo_.git({"-c", "gpg.program=" + (bin_ / "signer").string(), "-c", "user.signingKey=test",
             "commit", "-q", "-S", "-m", "signed change"});
  head_ = repo_.head();
  repo_.git({"tag", "signed"});
  // Reads the raw commit object; without a gpgsig header, signature display would have nothing to
  // check.
  if (repo_.git({"cat-file", "-p", "HEAD"}).find("\ngpgsig ") == std::string::npos) {
    ADD_FAILURE() << "the second commit carries no signature";
  }

  // Each program notes its name; those whose output git would use print
  // text of their own.
  auto program = [&](const fs::path& path, const std::string& name, bool prints) {
    write_script(path, "echo " + name + " >> '" + marker_.string() + "'\n" +
                           (prints ? std::string("echo '") + kConverted + "'\n" : ""));
  };
  for (const char* quiet : {"fsmonitor", "diff-command", "process", "gpg"}) {
    program(bin_ / quiet, quiet, false);
  }
  for (const char* printing : {"textconv", "clean", "smudge", "clean-eq", "smudge-eq"}) {
    program(bin_ / printing, printing, true);
  }
  // The two hooks carry different names, so the marker tells whether git used core.hooksPath or
  // the default hooks folder.
  program(repo_.outside() / "hooks" / "post-index-change", "hook", false);
  program(root() / ".git" / "hooks" / "post-index-change", "default-hook", false);

  // Read before the rewrite below, which appends to this text; copy_plain writes it back
  // unchanged.
  plain_config_ = read_text(root() / ".git" / "config");
  const std::string bin = bin_.string() + "/";
  write_text(root() / ".git" / "config",
             plain_config_ + "[core]\n\tfsmonitor = " + bin +
                 "fsmonitor\n\thooksPath = " + (repo_.outside() / "hooks").string() +
                 "\n[diff \"conv\"]\n\ttextconv = " + bin + "textconv\n\tcommand = " + bin +
                 "diff-command\n[filter \"hostile\"]\n\tclean = " + bin +
                 "clean\n\tsmudge = " + bin + "smudge\n\tprocess = " + bin +
                 "process\n\trequired = true\n[filter \"we=ird\"]\n\tclean = " + bin +
                 "clean-eq\n\tsmudge = " + bin + "smudge-eq\n\trequired = true\n[log]\n\t" +
                 "showSignature = true\n[gpg]\n\tprogram = " + bin +
                 "gpg\n[hostile]\n\ttoken = " + kConfigSecret + "\n");
}

std::string HostileRepo::marker_text() const {
  return fs::exists(marker_) ? read_text(marker_) : std::string();
}

// Each call moves the time further back through the static counter, which all instances share:
// call 1 sets now minus 7261 seconds and call 2 now minus 7322, both with 123456789 nanoseconds,
// while access times stay as they are (UTIME_OMIT).
void HostileRepo::make_stat_dirty() const {
  // Without git: any git run here would itself consult the fsmonitor.
  static int calls = 0;
  ++calls;
  timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 7200 - 61 * calls, 123456789}};
  for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator();
       ++it) {
    // The whole .git folder is skipped, so only working-tree files change and the index keeps the
    // times it recorded.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    if (::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      ADD_FAILURE() << "cannot set the time of " << it->path();
    }
  }
}

// Afterwards a tracked file of each attribute pattern is modified, an untracked one of each
// pattern exists, and there is a .env that .gitignore excludes from untracked listings.
void HostileRepo::make_changes() const {
  repo_.write("notes.txt", "raw notes\nsecond raw line\nuncommitted raw line\n");
  repo_.write("src/lib.rs", "fn lib() { three() }\n");
  repo_.write("docs/guide.md", "# Guide\n\nMore.\n");
  repo_.write("new.txt", "new raw text\n");
  repo_.write("src/new.rs", "fn new() {}\n");
  repo_.write("docs/new.md", "# New\n");
  repo_.write(".env", std::string("API_TOKEN=") + kEnvSecret + "\n");
}

// Links are copied as links. The saved config is then put back and the default-folder hook
// removed; the core.hooksPath hook lies outside root and is never copied.
void HostileRepo::copy_plain(const fs::path& where) const {
  fs::copy(root(), where, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  write_text(where / ".git" / "config", plain_config_);
  fs::remove(where / ".git" / "hooks" / "post-index-change");
}

}  // namespace nv::test
