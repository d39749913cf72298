// Review report files: the record and file name, the file's bytes, the two
// ways of saving, reading evaluation ids back, and the guarantees around a
// taken name (no overwrite, no half-written file, numbered names for another
// review).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/json.h"
#include "tessary/review/report_destination.h"
#include "tessary/review/report_files.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Starts from a complete answer, then set_key overwrites or adds each extra member; the key-order
// check in SaveEvaluateReportRecordsTheOutcomeInTheAnswer shows an overwritten key keeps its
// place.
Json answer_with(Json extra) {
  Json answer = {{"status", "COMPLETE"},
                 {"service", "REVIEW_FULL"},
                 {"evaluationId", "ev-1"},
                 {"evaluatedAt", "2025-03-14T09:26:53.120Z"},
                 {"report", "# Review\nAll good."}};
  for (auto& [key, value] : extra.items()) set_key(answer, key, value);
  return answer;
}

// Sorted so the comparison does not depend on the order of the directory listing.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReportFilesTest, FileNamesFromStampAndService) {
  struct Case {
    Json evaluated_at;
    Json service;
    std::string file_name;
  };
  // The stamp ".120Z" loses its fraction but keeps "Z", colons become "-", an offset such as
  // "+01:00" is dropped, a bare date stays a date, and an incomplete time ("09:26:5") leaves only
  // the date. The service is lower-cased and each character other than an ASCII letter, digit,
  // ".", "_" or "-" becomes one "_", so "Révue/Ärger:1" gives "r_vue__rger_1" and six Japanese
  // characters give six; a null service names like an empty one, "x".
  std::vector<Case> cases = {
      {"2025-03-14T09:26:53.120Z", "REVIEW_FULL", "2025-03-14T09-26-53Z-review_full.md"},
      {"2025-03-14T09:26:53+01:00", "REVIEW_FULL", "2025-03-14T09-26-53-review_full.md"},
      {"2025-03-14", "REVIEW_INTERMEDIATE", "2025-03-14-review_intermediate.md"},
      {"2025-03-14T09:26:5", "X", "2025-03-14-x.md"},
      {"2025/03/14T09:26:53", "Révue/Ärger:1", "2025_03_14T09-26-53-r_vue__rger_1.md"},
      {"日本語の日付", " Full ", "______-_full_.md"},
      {"2025-03-14", nullptr, "2025-03-14-x.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    Result<ReportRecord> record = build_report_record(
        answer_with({{"evaluatedAt", c.evaluated_at}, {"service", c.service}}), "1.0", "provided");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->file_name, c.file_name);
  }
  // file_name_part alone keeps case ("Z" stays upper), so lower-casing happens when the record is
  // built; an empty text names as "x", and é, € and the four-byte 𝄞 each become a single "_".
  EXPECT_EQ(file_name_part(""), "x");
  EXPECT_EQ(file_name_part("a-Z.9_ é€𝄞"), "a-Z.9_____");
}

TEST(ReportFilesTest, WithoutAReviewTimeTheClockStandsIn) {
  // A missing, empty or non-string review time each falls back to the clock.
  for (Json evaluated_at : {Json(), Json(""), Json(42)}) {
    SCOPED_TRACE(evaluated_at.dump());
    Json answer = answer_with({});
    answer.erase("evaluatedAt");
    if (!evaluated_at.is_null()) answer["evaluatedAt"] = evaluated_at;
    auto now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    auto before = now();
    Result<ReportRecord> record = build_report_record(answer, "1", "provided");
    auto after = now();
    ASSERT_TRUE(record);
    // The clock stamp is "epoch-" followed by whole seconds since the epoch, bracketed by readings
    // taken just before and after the call.
    ASSERT_TRUE(record->reviewed_at.starts_with("epoch-"));
    auto seconds = std::stoll(record->reviewed_at.substr(6));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // The name keeps only the first ten characters of the stamp: "epoch-1741944413" names the file
    // "epoch-1741-review_full.md".
    EXPECT_EQ(record->file_name, record->reviewed_at.substr(0, 10) + "-review_full.md");
  }
}

TEST(ReportFilesTest, RecordFieldsAndRefusedAnswers) {
  Result<ReportRecord> record = build_report_record(answer_with({{"service", " Review_Full "}}),
                                                    "1.0\x01\t\xC2\x85-rc", "pom.xml");
  ASSERT_TRUE(record);
  // The fields run: file name, project version, version source, review time, service, evaluation
  // id. The version loses its control characters, the tab and the two-byte U+0085 included
  // ("1.0-rc"); the service is kept as given, while its file-name part is "_review_full_".
  EXPECT_EQ(*record, (ReportRecord{"2025-03-14T09-26-53Z-_review_full_.md", "1.0-rc", "pom.xml",
                                   "2025-03-14T09:26:53.120Z", " Review_Full ", "ev-1"}));

  // A report of only whitespace (U+3000 included), a report that is not a string, and answers that
  // are not objects are all refused with one message.
  for (Json answer : {answer_with({{"report", " \n\u3000"}}), answer_with({{"report", 7}}),
                      Json::array(), Json("report")}) {
    SCOPED_TRACE(answer.dump());
    Result<ReportRecord> refused = build_report_record(answer, "1", "provided");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the result has no report to save");
  }
}

TEST(ReportFilesTest, ServiceSubfolder) {
  struct Case {
    const char* service;
    std::optional<std::string> folder;
  };
  // Matching trims whitespace and ignores case; only the two REVIEW_ services get a subfolder, and
  // a bare "INTERMEDIATE" gets none.
  for (const Case& c : {Case{" review_full\t", "full"}, Case{"REVIEW_INTERMEDIATE", "intermediate"},
                        Case{"INTERMEDIATE", std::nullopt}, Case{"EXTRACT_DESIGN", std::nullopt},
                        Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(service_subfolder(c.service), c.folder);
  }
}

TEST(ReportFilesTest, WritesTheFrontMatterAndReportByteForByte) {
  TempDir dir;
  struct Case {
    const char* name;
    Json extra;
    std::string version;
    std::string source;
    std::string expected;
  };
  // The front matter runs: service, the two version lines, reviewed_at, the model version as
  // compact JSON (a string quoted and escaped, null when missing), project_id, and evaluation_id
  // (empty when missing). An empty version is still written, while with "unknown" and "not
  // recorded" both version lines are left out. A "---" line, a blank line and the report follow,
  // and a line feed is always appended, even after one already there.
  std::vector<Case> cases = {
      {"with version lines",
       {{"modelVersion", {{"id", "m-7"}, {"rev", 3}}}, {"report", "# Review\nfine\n"}},
       "1.4.0",
       "pom.xml",
       "---\nservice: REVIEW_FULL\nproject_version: 1.4.0\nversion_source: pom.xml\n"
       "reviewed_at: 2025-03-14T09:26:53.120Z\n"
       "architecture_model_version: {\"id\":\"m-7\",\"rev\":3}\nproject_id: proj-1\n"
       "evaluation_id: ev-1\n---\n\n# Review\nfine\n\n"},
      {"empty version, string model",
       {{"modelVersion", "v\"2"}},
       "",
       "package.json",
       "---\nservice: REVIEW_FULL\nproject_version: \nversion_source: package.json\n"
       "reviewed_at: 2025-03-14T09:26:53.120Z\narchitecture_model_version: \"v\\\"2\"\n"
       "project_id: proj-1\nevaluation_id: ev-1\n---\n\n# Review\nAll good.\n"},
      {"not recorded, no model, no id",
       {{"evaluationId", nullptr}, {"modelVersion", nullptr}},
       "unknown",
       "not recorded",
       "---\nservice: REVIEW_FULL\nreviewed_at: 2025-03-14T09:26:53.120Z\n"
       "architecture_model_version: null\nproject_id: proj-1\nevaluation_id: \n---\n\n"
       "# Review\nAll good.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    Json answer = answer_with(c.extra);
    // answer_with can only set a key to null, so the id is erased here to model an answer that has
    // none.
    if (answer["evaluationId"].is_null()) answer.erase("evaluationId");
    Result<ReportRecord> record = build_report_record(answer, c.version, c.source);
    ASSERT_TRUE(record);
    // Two folder levels that do not exist yet are created on the way.
    Result<SavedReport> saved =
        write_report_file(folder / "new" / "deeper", *record, "proj-1", answer);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->path, folder / "new" / "deeper" / "2025-03-14T09-26-53Z-review_full.md");
    EXPECT_EQ(saved->project_version, c.version);
    EXPECT_EQ(saved->version_source, c.source);
    EXPECT_EQ(read_text(saved->path), c.expected);
    struct stat info {};
    ASSERT_EQ(::stat(saved->path.c_str(), &info), 0);
    // The mask keeps the permission, set-id and sticky bits, so the file must be exactly
    // rw-r--r--.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  }
}

TEST(ReportFilesTest, SaveEvaluateReportRecordsTheOutcomeInTheAnswer) {
  TempDir dir;
  fs::create_directories(dir / "repo");
  write_text(dir / "repo" / "package.json", R"({"version":"3.2.1"})");
  const fs::path reports = dir / "repo" / "reviews" / "full";

  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::string version;
    std::string source;
  };
  // A given version is trimmed and recorded as "provided"; a blank one counts as none, and the
  // version then comes from the repository's package.json.
  std::vector<Case> cases = {{"given", std::string(" 2.0 \n"), "2.0", "provided"},
                             {"blank given", std::string(" \t"), "3.2.1", "package.json"},
                             {"none given", std::nullopt, "3.2.1", "package.json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three saves share one stamp and service, so the second and third take numbered names;
    // their distinct evaluation ids keep them from being refused as repeats.
    Json answer = answer_with({{"evaluationId", c.name}, {"savedTo", "old"}});
    save_evaluate_report(answer, reports, dir / "repo", c.given, "proj-1");
    ASSERT_FALSE(answer.contains("saveError")) << answer["saveError"];
    std::vector<std::string> keys;
    for (auto& [key, value] : answer.items()) keys.push_back(key);
    // The answer is changed in place: savedTo keeps its position with the new path, and the two
    // version keys are appended after it.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"status", "service", "evaluationId", "evaluatedAt",
                                        "report", "savedTo", "projectVersion", "versionSource"}));
    EXPECT_EQ(answer["projectVersion"], c.version);
    EXPECT_EQ(answer["versionSource"], c.source);
    EXPECT_TRUE(read_text(answer["savedTo"].get<std::string>())
                    .find("\nproject_version: " + c.version + "\nversion_source: " + c.source +
                          "\n") != std::string::npos);
  }

  // Unknown repository: the save goes on with an unknown version.
  Json answer = answer_with({{"evaluatedAt", "2025-04-01"}});
  save_evaluate_report(answer, reports, dir / "no-such-repo", std::nullopt, "proj-1");
  EXPECT_EQ(answer["projectVersion"], "unknown");
  EXPECT_EQ(answer["versionSource"], "not found");
}

TEST(ReportFilesTest, SaveErrors) {
  TempDir dir;
  write_text(dir / "a-file", "x");

  Json blank = answer_with({{"report", "  \n "}});
  // A blank report is refused before any folder is made, so "blank" is never created.
  save_evaluate_report(blank, dir / "blank" / "reviews", dir.path(), std::nullopt, "p");
  EXPECT_EQ(blank["saveError"], "the result has no report to save");
  EXPECT_FALSE(fs::exists(dir / "blank"));

  Json into_file = answer_with({});
  save_evaluate_report(into_file, dir / "a-file", dir.path(), std::nullopt, "p");
  // Saving into an existing file fails with a plain message and leaves savedTo out of the answer.
  EXPECT_EQ(into_file["saveError"], (dir / "a-file").string() + " is not a directory");
  EXPECT_FALSE(into_file.contains("savedTo"));

  Json below_file = answer_with({});
  save_evaluate_report(below_file, dir / "a-file" / "reviews", dir.path(), std::nullopt, "p");
  // A folder below a file fails while being created, and the message ends in the system's text for
  // that error.
  EXPECT_EQ(below_file["saveError"],
            "create " + (dir / "a-file" / "reviews").string() + ": Not a directory");

  // Not an object: nothing to record into, and nothing is thrown.
  Json not_object = Json::array();
  save_evaluate_report(not_object, dir / "reviews", dir.path(), std::nullopt, "p");
  EXPECT_EQ(not_object, Json::array());
}

TEST(ReportFilesTest, SavingTheSameReviewTwiceLeavesTheFirstFileUntouched) {
  TempDir dir;
  const fs::path reports = dir / "reviews";
  Json first = answer_with({});
  // The first save fixes the path; its text is kept to show the later attempts leave it as it was.
  save_evaluate_report(first, reports, dir.path(), std::nullopt, "p");
  ASSERT_TRUE(first.contains("savedTo"));
  const fs::path path = first["savedTo"].get<std::string>();
  const std::string original = read_text(path);

  // Same evaluation again, or a file at that name without any evaluation id.
  Json again = answer_with({{"report", "changed"}});
  save_evaluate_report(again, reports, dir.path(), std::nullopt, "p");
  // The name holds the same evaluation id, so the save stops with the system's "File exists" text
  // instead of numbering or overwriting.
  EXPECT_EQ(again["saveError"], "write " + path.string() + ": File exists");
  EXPECT_EQ(read_text(path), original);

  write_text(reports / "2025-03-14T09-26-53Z-review_intermediate.md", "# notes, no front matter\n");
  // A different evaluation at a name whose file has no front matter, and so no readable id, is
  // refused as well instead of getting a numbered name.
  Json other = answer_with({{"service", "REVIEW_INTERMEDIATE"}, {"evaluationId", "ev-2"}});
  save_evaluate_report(other, reports, dir.path(), std::nullopt, "p");
  EXPECT_EQ(other["saveError"],
            "write " + (reports / "2025-03-14T09-26-53Z-review_intermediate.md").string() +
                ": File exists");
  EXPECT_EQ(read_text(reports / "2025-03-14T09-26-53Z-review_intermediate.md"),
            "# notes, no front matter\n");
  // No temporary sibling is left behind by the failed saves.
  EXPECT_EQ(names_in(reports),
            (std::vector<std::string>{"2025-03-14T09-26-53Z-review_full.md",
                                      "2025-03-14T09-26-53Z-review_intermediate.md"}));
}

TEST(ReportFilesTest, AnotherReviewWithTheSameStampTakesANumberedName) {
  TempDir dir;
  const fs::path reports = dir / "reviews";
  const std::string base = "2025-03-14T09-26-53Z-review_full";
  auto save = [&](const char* id) {
    Json answer = answer_with({{"evaluationId", id}});
    save_evaluate_report(answer, reports, dir.path(), std::nullopt, "p");
    return answer;
  };
  // Trace: ev-1 takes the base name; ev-2 finds ev-1 there and moves to "-2"; ev-3 passes both and
  // takes "-3". Numbering starts at 2, not 1.
  EXPECT_EQ(save("ev-1")["savedTo"], (reports / (base + ".md")).string());
  EXPECT_EQ(save("ev-2")["savedTo"], (reports / (base + "-2.md")).string());
  EXPECT_EQ(save("ev-3")["savedTo"], (reports / (base + "-3.md")).string());
  // A review already saved under a numbered name is not saved again.
  EXPECT_EQ(save("ev-2")["saveError"],
            "write " + (reports / (base + "-2.md")).string() + ": File exists");
  // ev-1 again stops at the base name, the first one it reaches, and the ids read back hold each
  // evaluation once.
  EXPECT_EQ(save("ev-1")["saveError"],
            "write " + (reports / (base + ".md")).string() + ": File exists");
  EXPECT_EQ(saved_evaluation_ids(reports), (std::set<std::string>{"ev-1", "ev-2", "ev-3"}));

  // A name taken by something that is no report stops the numbering.
  fs::create_directories(reports / (base + "-4.md"));
  // ev-4 passes the three reports, then meets a directory at "-4" and stops there instead of
  // trying "-5".
  EXPECT_EQ(save("ev-4")["saveError"],
            "write " + (reports / (base + "-4.md")).string() + ": File exists");
}

TEST(ReportFilesTest, ValuesFromTheServiceCannotAddFrontMatterLines) {
  TempDir dir;
  // Line feeds, and the line and paragraph separators that end a line for
  // YAML 1.1 readers (U+0085, U+2028, U+2029).
  Json answer = answer_with({{"service", "REVIEW_FULL\nevaluation_id: forged"},
                             {"evaluationId", "ev-9\r\n---\u2028x\u2029"},
                             {"evaluatedAt", "2025-03-14\u0085T"},
                             {"modelVersion", "m\u2028evaluation_id: forged"}});
  // Line feeds, carriage returns, U+0085, U+2028 and U+2029 vanish from every front-matter value,
  // the project id included, and the quoted model version keeps no escape of them; the stamp with
  // U+0085 names the file by its date alone, yet reviewed_at keeps "2025-03-14T".
  Result<SavedReport> saved = write_unversioned_report(dir / "reviews", "proj\n1\u2029", answer);
  ASSERT_TRUE(saved) << saved.error().message;
  // The file name is made from the answer's own texts: a control character
  // is one "_" there.
  EXPECT_EQ(saved->path.filename(), "2025-03-14-review_full_evaluation_id__forged.md");
  EXPECT_EQ(read_text(saved->path),
            "---\nservice: REVIEW_FULLevaluation_id: forged\nreviewed_at: 2025-03-14T\n"
            "architecture_model_version: \"mevaluation_id: forged\"\nproject_id: proj1\n"
            "evaluation_id: ev-9---x\n---\n\n# Review\nAll good.\n");
  // Reading the file back yields the cleaned id, the same one that was written.
  EXPECT_EQ(saved_evaluation_ids(dir / "reviews"), std::set<std::string>{"ev-9---x"});
}

TEST(ReportFilesTest, ControlCharactersInTheFileNameBecomeUnderscores) {
  struct Case {
    Json service;
    Json evaluated_at;
    std::string file_name;
    std::string front_matter;  // the service and reviewed_at lines
  };
  // The front matter drops control characters (U+0007, U+001F and the C1 U+009F) that the file
  // name turns into "_"; a U+001F inside an otherwise full stamp leaves no mark in the name, while
  // a stamp of only U+0001 becomes "_".
  std::vector<Case> cases = {
      {"REVIEW\u0007FULL", "2025-03-14", "2025-03-14-review_full.md",
       "service: REVIEWFULL\nreviewed_at: 2025-03-14\n"},
      // Not empty, so no clock stamp, though nothing of it reaches the front matter.
      {"REVIEW_FULL", "\u0001", "_-review_full.md", "service: REVIEW_FULL\nreviewed_at: \n"},
      {"\u009F", "2025-03-14T09:26:53\u001FZ", "2025-03-14T09-26-53Z-_.md",
       "service: \nreviewed_at: 2025-03-14T09:26:53Z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    TempDir dir;
    Json answer = answer_with({{"service", c.service}, {"evaluatedAt", c.evaluated_at}});
    Result<SavedReport> saved = write_unversioned_report(dir / "reviews", "p", answer);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->path.filename(), c.file_name);
    EXPECT_TRUE(read_text(saved->path).starts_with("---\n" + c.front_matter))
        << read_text(saved->path);
  }
}

TEST(ReportFilesTest, SyncedReviewGoesToTheDefaultFolderWithoutVersionLines) {
  TempDir dir;
  fs::create_directories(dir / "repo" / ".git");
  write_text(dir / "repo" / "pom.xml", "<version>1.0</version>");
  struct Case {
    const char* service;
    fs::path folder;
  };
  // The service is matched ignoring case, so "review_intermediate" goes to intermediate, and
  // EXTRACT_DESIGN, with no subfolder, lands in reviews itself; the pom.xml is there to show that
  // synced reports still carry no version lines.
  for (const Case& c : {Case{"review_intermediate", dir / "repo" / "reviews" / "intermediate"},
                        Case{"EXTRACT_DESIGN", dir / "repo" / "reviews"}}) {
    SCOPED_TRACE(c.service);
    Result<fs::path> saved =
        save_synced_report(dir / "repo", "proj-1", answer_with({{"service", c.service}}));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->parent_path(), c.folder);
    std::string text = read_text(*saved);
    EXPECT_EQ(text.find("project_version"), std::string::npos);
    EXPECT_EQ(text.find("version_source"), std::string::npos);
  }
  // An empty report is refused with the same message as on the other save paths.
  Result<fs::path> refused = save_synced_report(dir / "repo", "p", answer_with({{"report", ""}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the result has no report to save");
}

TEST(ReportFilesTest, ReadsEvaluationIdsBackFromFrontMatter) {
  TempDir dir;
  const fs::path root = dir / "reviews";
  auto report = [](const std::string& id) {
    return "---\nservice: S\nevaluation_id: " + id + "\n---\n\nbody\n";
  };
  write_text(root / "a.md", report("e1"));
  write_text(root / "full" / "b.md", report("e2"));
  write_text(root / ".hidden" / "c.md", report("e3"));
  write_text(root / "dup.md", report("e1"));
  // Blanks around the "---" markers, the key and the value, and CRLF line ends are all accepted:
  // this file yields "e4".
  write_text(root / "crlf.md", "  ---  \r\nservice: S\r\n  evaluation_id:   e4  \r\n---\r\n");
  write_text(root / "upper.MD", report("no-upper"));
  write_text(root / ".md", report("no-extension"));
  write_text(root / "a.txt", report("no-txt"));
  write_text(root / "bom.md", "\xEF\xBB\xBF" + report("no-bom"));
  write_text(root / "first-line.md", "# Title\n" + report("no-first-line"));
  write_text(root / "empty-id.md", "---\nevaluation_id:\nevaluation_id: no-empty\n---\n");
  write_text(root / "after-close.md", "---\nservice: S\n---\nevaluation_id: no-after\n");
  write_text(root / "no-break.md", "---");
  write_text(root / "latin1.md", "---\nevaluation_id: no-latin\xE9\n");
  // A FIFO is not read (it would block).
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
  // No link below the folder is followed, to a folder or a file, inside the
  // tree or out of it.
  fs::create_directory_symlink(root, root / "full" / "back-to-root");
  write_text(dir / "elsewhere" / "far.md", report("no-linked-folder"));
  fs::create_directory_symlink(dir / "elsewhere", root / "linked-folder");
  write_text(dir / "outside.md", report("no-linked-file"));
  fs::create_symlink(dir / "outside.md", root / "linked.md");

  // e3 shows hidden folders are searched and dup.md folds into e1; every "no-" id is left out, by
  // an upper-case ".MD", a name that is only ".md", a ".txt" name, a byte-order mark or another
  // first line, an empty first id line (a later one is not consulted), a line after the closing
  // marker, a bare "---", or a Latin-1 byte.
  const std::set<std::string> expected{"e1", "e2", "e3", "e4"};
  EXPECT_EQ(saved_evaluation_ids(root), expected);
  // A folder taken as given may itself be reached through a link.
  fs::create_directory_symlink(root, dir / "to-reviews");
  EXPECT_EQ(saved_evaluation_ids(dir / "to-reviews"), expected);
  EXPECT_TRUE(saved_evaluation_ids(dir / "missing").empty());
  // A missing folder, or a file given in place of a folder, yields an empty set rather than an
  // error.
  EXPECT_TRUE(saved_evaluation_ids(root / "a.md").empty());
}

TEST(ReportFilesTest, OnlyTheBeginningOfAReportIsRead) {
  TempDir dir;
  const fs::path root = dir / "reviews";
  // 64 KiB is read from the start of each file; nothing past that offset counts.
  constexpr size_t kBound = 64 * 1024;
  const std::string front = "---\nservice: S\nevaluation_id: big\n---\n\n";
  write_text(root / "big.md", front + std::string(kBound * 4, 'x'));
  // Far larger than memory allows to read whole, and almost nothing on disk.
  write_text(root / "huge.md", "---\nevaluation_id: huge\n---\n");
  fs::resize_file(root / "huge.md", uint64_t{2} << 30);
  // A front matter that goes on past the bound names nothing from beyond it.
  std::string late = "---\n";
  while (late.size() < kBound) late += "note: padding\n";
  write_text(root / "late.md", late + "evaluation_id: no-late\n---\n");
  // An id line cut by the bound is no id (not a shortened one).
  std::string cut = "---\n";
  while (cut.size() < kBound - 20) cut += "n\n";
  // The loop stops within 20 bytes of the bound, so the id line, over 100 bytes long, starts
  // before the bound and ends past it.
  write_text(root / "cut-line.md", cut + "evaluation_id: no-" + std::string(100, 'c') + "\n---\n");
  // A character cut by the bound is no encoding error.
  const std::string char_front = "---\nevaluation_id: cut-char\n---\n\n";
  // The run of "a" ends one byte before the bound, so the three-byte euro sign is cut after its
  // first byte.
  write_text(root / "cut-char.md",
             char_front + std::string(kBound - 1 - char_front.size(), 'a') + "\u20AC tail\n");
  // What was read must be UTF-8.
  write_text(root / "bad.md", "---\nevaluation_id: no-bad\n---\n\xFF" + std::string(kBound, 'b'));

  // big and huge are found from their first bytes; late, cut-line and bad give nothing.
  EXPECT_EQ(saved_evaluation_ids(root), (std::set<std::string>{"big", "huge", "cut-char"}));
}

// A repository whose "reviews" folder (or a folder below or above it) is a
// link must not place a report outside the repository.
TEST(ReportFilesTest, TheDefaultFolderIsNeverReachedThroughALink) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& repo, const fs::path& outside)> plant;
    // {P} is always repo/reviews/full, because the default answer's service is REVIEW_FULL; {R}
    // appears only in the link messages.
    std::string error;  // with {P} for the reports folder and {R} for the repository
  };
  const std::vector<Case> cases = {
      {"reviews is a link",
       [](const fs::path& repo, const fs::path& outside) {
         fs::create_directory_symlink(outside, repo / "reviews");
       },
       "create {P}: {R}/reviews is a symbolic link"},
      {"the kind folder is a link",
       [](const fs::path& repo, const fs::path& outside) {
         fs::create_directories(repo / "reviews");
         fs::create_directory_symlink(outside, repo / "reviews" / "full");
       },
       "create {P}: {R}/reviews/full is a symbolic link"},
      {"a dangling link is not made through",
       [](const fs::path& repo, const fs::path& outside) {
         fs::create_directory_symlink(outside / "made", repo / "reviews");
       },
       "create {P}: {R}/reviews is a symbolic link"},
      {"the kind folder is a file",
       [](const fs::path& repo, const fs::path&) { write_text(repo / "reviews" / "full", "x"); },
       "{P} is not a directory"},
      {"reviews is a file",
       [](const fs::path& repo, const fs::path&) { write_text(repo / "reviews", "x"); },
       "create {P}: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path repo = dir / "repo";
    fs::create_directories(repo / ".git");
    fs::create_directories(dir / "outside");
    c.plant(repo, dir / "outside");
    Result<fs::path> saved = save_synced_report(repo, "p", answer_with({}));
    ASSERT_FALSE(saved);
    std::string error = c.error;
    // Only the first {P} is replaced, which is enough, as each template holds one.
    error.replace(error.find("{P}"), 3, (repo / "reviews" / "full").string());
    if (size_t at = error.find("{R}"); at != std::string::npos) error.replace(at, 3, repo.string());
    EXPECT_EQ(saved.error().message, error);
    // Whatever the refusal, nothing reaches the folder the links point to.
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
  }

  // In a folder of repositories, the chosen child is held to the same rule.
  TempDir dir;
  const fs::path root = dir / "projects";
  fs::create_directories(root / "service" / ".git");
  fs::create_directories(dir / "outside");
  // The chosen "design" child is itself a link out of the folder of repositories.
  fs::create_directory_symlink(dir / "outside", root / "design");
  Result<fs::path> saved = save_synced_report(root, "p", answer_with({}));
  ASSERT_FALSE(saved);
  // The error names the full target path and then the linked child, just as for a single
  // repository.
  EXPECT_EQ(saved.error().message, "create " + (root / "design" / "reviews" / "full").string() +
                                       ": " + (root / "design").string() + " is a symbolic link");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));

  // A folder the caller names is taken as given, links and all.
  Result<SavedReport> given =
      write_unversioned_report(root / "design" / "mine", "p", answer_with({}));
  // The returned path is the resolved one: its parent is outside/mine, not the linked design/mine.
  ASSERT_TRUE(given) << given.error().message;
  EXPECT_EQ(given->path.parent_path(), dir / "outside" / "mine");
}

TEST(ReportFilesTest, SavedIdsOfTheDefaultFolderAreReadBeneathTheRepository) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo / ".git");
  auto report = [](const std::string& id) { return "---\nevaluation_id: " + id + "\n---\n"; };
  write_text(dir / "outside" / "a.md", report("outside"));
  // Reads the ids through the same anchor-and-below pair the writers use, so each step below the
  // repository is held to the link rule.
  auto default_ids = [&] {
    const ReportDestination destination = default_reports_folder(repo);
    return saved_evaluation_ids(ReportsFolder(destination.anchor, destination.below));
  };
  fs::create_directory_symlink(dir / "outside", repo / "reviews");
  // With reviews a link out of the repository, nothing is read, though outside/a.md holds an id.
  EXPECT_TRUE(default_ids().empty());
  fs::remove(repo / "reviews");
  write_text(repo / "reviews" / "full" / "b.md", report("inside"));
  fs::create_directory_symlink(dir / "outside", repo / "reviews" / "x");
  // A link inside a real reviews folder is skipped, while the report under full is found.
  EXPECT_EQ(default_ids(), std::set<std::string>{"inside"});
}

}  // namespace
}  // namespace nv::tessary
