// Design documents: which files under a design folder are found, the limits
// with their left-out notes, the whole-call errors and the JSON sent.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/beneath.h"
#include "common/unique_fd.h"
#include "tessary/review/design_documents.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// The exact sentence that names the recognised extensions in a "no design documents found" error;
// the WholeCallErrors cases append it after the folder sentence and compare the whole text, so any
// change to the extension list or its wording must be repeated here.
constexpr const char* kLookedFor =
    "Looked for .md, .adoc, .rst, .txt, .puml, .plantuml, .mmd, .mermaid.";

// Keeps only each document's relative path, in the order the collection holds them, so the tests
// check both which files were chosen and their order.
std::vector<std::string> paths_of(const DesignCollection& collection) {
  std::vector<std::string> paths;
  for (const DesignDocument& document : collection.documents) paths.push_back(document.path);
  return paths;
}

// Only regular files with a recognised extension are taken. The expected order is the byte order
// of the relative paths: upper-case letters sort before lower-case, so "Build/" and "README.md"
// come before "diagrams/".
TEST(DesignDocumentsTest, FindsDesignFilesAndSkipsHiddenBuildAndLinkedEntries) {
  TempDir dir;
  const fs::path design = dir / "design";
  // The leading newline and trailing spaces are there to show that content is kept byte for byte,
  // without trimming (checked below on documents[1]).
  write_text(design / "README.md", "\n# Overview  \n");
  // Extensions match in any case: ".MD" counts as Markdown.
  write_text(design / "docs" / "ARCH.MD", "arch");
  write_text(design / "diagrams" / "flow.puml", "@startuml\n@enduml\n");
  // Skipped names are case-sensitive: these two folders are walked.
  write_text(design / "Build" / "b.adoc", "b");
  write_text(design / "Reviews" / "r.txt", "r");
  // A folder named exactly "reviews" is skipped, as are "node_modules" and "target" below, while
  // "Reviews" above is walked.
  write_text(design / "reviews" / "old.md", "saved review");
  write_text(design / "node_modules" / "y.md", "y");
  write_text(design / "target" / "t.md", "t");
  // Any name starting with a dot is skipped, whether it is a folder or a file.
  write_text(design / ".drafts" / "x.md", "x");
  write_text(design / ".hidden.md", "h");
  // Only the last extension counts, so ".bak" hides ".md". A name without an extension, or one
  // ending in a dot, is not taken.
  write_text(design / "notes.md.bak", "n");
  write_text(design / "Makefile", "all:");
  write_text(design / "ends-in.", "e");
  fs::create_symlink(design / "README.md", design / "link.md");
  fs::create_directory_symlink(design / "docs", design / "linked-docs");
  // A FIFO would block a read for ever: it is no design file.
  ASSERT_EQ(::mkfifo((design / "pipe.md").c_str(), 0600), 0);

  Result<DesignCollection> collected = collect_design_documents(design);
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_EQ(paths_of(*collected),
            (std::vector<std::string>{"Build/b.adoc", "README.md", "Reviews/r.txt",
                                      "diagrams/flow.puml", "docs/ARCH.MD"}));
  EXPECT_EQ(collected->documents[1].content, "\n# Overview  \n");
  // Skipped entries leave no note: notes are only for files that were eligible but could not be
  // taken.
  EXPECT_TRUE(collected->left_out.empty());
}

// walk_design_folder appends to the vector it is given and keeps what was already there. Paths are
// recorded relative to its first argument, here dir, not relative to the folder being walked,
// dir/a.
TEST(DesignDocumentsTest, WalkRecordsPathsRelativeToTheRoot) {
  TempDir dir;
  write_text(dir / "a" / "b" / "c.mmd", "graph");
  std::vector<std::string> found{"kept"};
  ASSERT_TRUE(walk_design_folder(dir.path(), dir / "a", found));
  EXPECT_EQ(found, (std::vector<std::string>{"kept", "a/b/c.mmd"}));
}

// One limit scenario: files written at the top of the folder, followed by the documents and the
// left-out notes expected, both in order.
struct LimitCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> documents;
  std::vector<std::string> left_out;
};

// 262144 bytes is exactly 256 KiB and is kept, while one byte more is left out. For the total,
// 200000 + 80000 = 280000 goes over the limit, but 200000 + 70000 = 270000 fits. A file that does
// not fit is noted, and the files after it are still tried. Blank means whitespace only, including
// U+3000. The lone byte 0xE9 makes "caf\xE9" invalid UTF-8.
TEST(DesignDocumentsTest, LeavesFilesOutWithANoteEach) {
  std::vector<LimitCase> cases = {
      {"size limit",
       {{"a.md", std::string(262144, 'a')}, {"b.md", std::string(262145, 'b')}},
       {"a.md"},
       {"b.md (over 256 KiB)"}},
      {"total limit, a smaller file still fits",
       {{"a.md", std::string(200000, 'a')},
        {"b.md", std::string(80000, 'b')},
        {"c.md", std::string(70000, 'c')}},
       {"a.md", "c.md"},
       {"b.md (over what one extraction takes: run the rest separately)"}},
      {"empty, blank and not UTF-8",
       {{"a.md", ""}, {"b.md", " \n\t\r\n\u3000\n"}, {"c.md", "caf\xE9"}, {"d.md", "kept"}},
       {"d.md"},
       {"a.md (empty)", "b.md (empty)", "c.md (not UTF-8 text)"}},
  };
  // Each case gets a fresh TempDir, so one case's files never count against another case's limits.
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files) write_text(dir / name, content);
    Result<DesignCollection> collected = collect_design_documents(dir.path());
    ASSERT_TRUE(collected) << collected.error().message;
    EXPECT_EQ(paths_of(*collected), c.documents);
    EXPECT_EQ(collected->left_out, c.left_out);
  }
}

// The names d000 to d200 make 201 files. The zero padding makes their byte order match their
// numbers, so the first 200 are kept and only d200 is noted.
TEST(DesignDocumentsTest, TakesAtMostTwoHundredDocuments) {
  TempDir dir;
  for (int i = 0; i <= 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%03d.md", i);
    write_text(dir / name, "doc");
  }
  Result<DesignCollection> collected = collect_design_documents(dir.path());
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->documents.size(), 200u);
  EXPECT_EQ(collected->documents.back().path, "d199.md");
  EXPECT_EQ(collected->left_out,
            std::vector<std::string>{"d200.md (more than 200 documents: run the rest separately)"});
}

// Every case here fails the whole call instead of returning a collection. one_line() gives the
// single-line form of the error that the cases compare.
TEST(DesignDocumentsTest, WholeCallErrors) {
  TempDir dir;
  const std::string root = dir.path().string();
  write_text(dir / "file.md", "not a folder");
  // The empty a.md and the oversized b.md (300000 bytes) make "left" a folder in which every
  // candidate is left out. The error then lists the notes, joined by "; ".
  write_text(dir / "left" / "a.md", "");
  write_text(dir / "left" / "b.md", std::string(300000, 'b'));
  // "nothing" holds only a .json file in a subfolder, so no note is made and the error ends after
  // the extension sentence.
  fs::create_directories(dir / "nothing" / "sub");
  write_text(dir / "nothing" / "sub" / "x.json", "{}");

  struct Case {
    fs::path folder;
    std::string error;
  };
  std::vector<Case> cases = {
      {dir / "missing",
       "cannot read the design folder " + root + "/missing: No such file or directory"},
      {dir / "file.md", root + "/file.md is not a folder"},
      {dir / "left", "no design documents found in " + root + "/left. " + kLookedFor +
                         " Left out: a.md (empty); b.md (over 256 KiB)."},
      {dir / "nothing", "no design documents found in " + root + "/nothing. " + kLookedFor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    Result<DesignCollection> collected = collect_design_documents(c.folder);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().one_line(), c.error);
  }
}

// An unreadable subfolder is a whole-call error, not a left-out note. The test is skipped for root
// because root ignores permission bits.
TEST(DesignDocumentsTest, AnUnreadableSubfolderEndsTheCollection) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  write_text(dir / "a.md", "a");
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::none);
  Result<DesignCollection> collected = collect_design_documents(dir.path());
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().message,
            "cannot read " + (dir / "locked").string() + ": Permission denied");
}

// The name on disk contains a byte that is not UTF-8. The reported path replaces it with U+FFFD,
// but the file is still opened through its real bytes, so its content is read.
TEST(DesignDocumentsTest, ReadsAFileByItsNameOnDiskEvenWhenThatIsNotUnicode) {
  TempDir dir;
  write_text(dir / "caf\xE9.md", "latin-1 name");
  Result<DesignCollection> collected = collect_design_documents(dir.path());
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_EQ(collected->documents, (std::vector<DesignDocument>{{"caf\uFFFD.md", "latin-1 name"}}));
  EXPECT_TRUE(collected->left_out.empty());
}

// The folder passed in may itself be a link (named leads to real), and it is followed. Links below
// it, to files or folders, are skipped, even though their targets are readable.
TEST(DesignDocumentsTest, AnAbsoluteDesignFolderIsTakenAsNamedButNoLinkBelowItIsFollowed) {
  TempDir dir;
  write_text(dir / "real" / "a.md", "a");
  write_text(dir / "elsewhere" / "secret.md", "secret");
  fs::create_directory_symlink(dir / "real", dir / "named");
  fs::create_symlink(dir / "elsewhere" / "secret.md", dir / "real" / "link.md");
  fs::create_directory_symlink(dir / "elsewhere", dir / "real" / "sub");
  Result<DesignCollection> collected = collect_design_documents(dir / "named");
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_EQ(collected->documents, (std::vector<DesignDocument>{{"a.md", "a"}}));
  EXPECT_TRUE(collected->left_out.empty());
}

// A repository with a design folder, links that stay inside it and links
// that lead out, and a folder outside it full of documents.
class DesignFolderBeneathTest : public ::testing::Test {
 protected:
  // inside-link resolves to repo/design. outside-link climbs to dir/outside. absolute-link names
  // dir/outside by its full path, and root-link names "/".
  DesignFolderBeneathTest() {
    write_text(repo / "design" / "a.md", "inside");
    write_text(repo / "notes.md", "a file");
    write_text(dir / "outside" / "secret.md", "outside");
    fs::create_directory_symlink("design", repo / "inside-link");
    fs::create_directory_symlink("../outside", repo / "outside-link");
    fs::create_directory_symlink(dir / "outside", repo / "absolute-link");
    fs::create_directory_symlink("/", repo / "root-link");
  }

  // dir is declared before repo so it is constructed first; repo is built from it.
  TempDir dir;
  const fs::path repo = dir / "repo";
};

// Relative links that stay inside the repository are followed. Any way out, whether a link or
// "..", fails with the EXDEV error text. The error names the folder as given, joined to the
// repository path.
TEST_F(DesignFolderBeneathTest, ARelativeFolderStaysBeneathTheRepository) {
  // The message is taken from strerror, so the expected text follows the C library's own wording.
  const std::string exdev = std::strerror(EXDEV);
  struct Case {
    const char* folder;
    std::string error;  // empty: the document inside is collected
  };
  const std::vector<Case> cases = {
      {"design", ""},
      {"design/", ""},
      {"./design/../design", ""},
      {"inside-link", ""},
      {"outside-link", exdev},
      {"outside-link/", exdev},
      {"../outside", exdev},
      {"design/../../outside", exdev},
      // An absolute link leads out even when it names a folder inside.
      {"absolute-link", exdev},
      {"root-link", exdev},
      {"missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Result<DesignCollection> collected = collect_design_documents_beneath(repo, c.folder);
    if (c.error.empty()) {
      ASSERT_TRUE(collected) << collected.error().message;
      EXPECT_EQ(collected->documents, (std::vector<DesignDocument>{{"a.md", "inside"}}));
    } else {
      ASSERT_FALSE(collected);
      EXPECT_EQ(collected.error().one_line(),
                "cannot read the design folder " + (repo / c.folder).string() + ": " + c.error);
    }
  }
  // An existing regular file is refused as "not a folder", not as an unreadable path.
  Result<DesignCollection> file = collect_design_documents_beneath(repo, "notes.md");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().one_line(), (repo / "notes.md").string() + " is not a folder");
  // A missing repository gives the same "cannot read" error, naming the joined path.
  Result<DesignCollection> no_repo = collect_design_documents_beneath(dir / "gone", "design");
  ASSERT_FALSE(no_repo);
  EXPECT_EQ(no_repo.error().one_line(), "cannot read the design folder " +
                                            (dir / "gone" / "design").string() +
                                            ": No such file or directory");
}

// With by_walk true, any link, even one that stays inside, fails with ELOOP. ".." above the root
// gives EXDEV, passing through a file gives ENOTDIR, and an absolute path gives EINVAL.
TEST_F(DesignFolderBeneathTest, WithoutOpenat2EveryLinkIsRefused) {
  UniqueFd root(::open(repo.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(root.get(), 0);
  struct Case {
    const char* path;
    int error;  // 0: opens the design folder
  };
  const std::vector<Case> cases = {
      {"design", 0},          {"design/", 0},          {"./design/../design", 0},
      {"inside-link", ELOOP}, {"outside-link", ELOOP}, {"absolute-link", ELOOP},
      {"../outside", EXDEV},  {"design/../..", EXDEV}, {"notes.md/x", ENOTDIR},
      {"missing", ENOENT},    {"/etc", EINVAL},
  };
  // The design folder's inode is used to prove that each successful open reached that exact
  // folder, not just some folder.
  struct stat design {};
  ASSERT_EQ(::stat((repo / "design").c_str(), &design), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // errno is cleared so that a value left by an earlier case cannot satisfy the check.
    errno = 0;
    UniqueFd fd(open_path_beneath(root.get(), c.path, /*by_walk=*/true));
    if (c.error == 0) {
      ASSERT_GE(fd.get(), 0) << std::strerror(errno);
      struct stat info {};
      ASSERT_EQ(::fstat(fd.get(), &info), 0);
      EXPECT_EQ(info.st_ino, design.st_ino);
    } else {
      EXPECT_LT(fd.get(), 0);
      EXPECT_EQ(errno, c.error);
    }
  }
  // An empty path is the folder itself.
  UniqueFd itself(open_path_beneath(root.get(), "", /*by_walk=*/true));
  EXPECT_GE(itself.get(), 0);
}

// Documents keep the order given (b.md before a.md, so no sorting), each object has "path" then
// "content", and the quote and newline are escaped. An empty list gives "[]".
TEST(DesignDocumentsTest, JsonKeepsOrderAndKeys) {
  Json json = documents_json({{"b.md", "B \"quoted\"\n"}, {"a.md", "A"}});
  EXPECT_EQ(to_compact(json),
            R"([{"path":"b.md","content":"B \"quoted\"\n"},{"path":"a.md","content":"A"}])");
  EXPECT_EQ(to_compact(documents_json({})), "[]");
}

}  // namespace
}  // namespace nv::tessary
