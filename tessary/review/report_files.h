// Finished reviews kept in the repository they concern: one Markdown file per
// review, opening with a short front matter (service, project version,
// review time, model version, project and evaluation ids). Saved by the
// evaluate tool and by the background review sync, which also reads back the
// evaluation ids a reports folder already holds. A report file is always
// created new and whole: an existing file is never overwritten.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace nv::tessary {

// What is known of a report before it is written. Every text is free of
// control characters (U+0000 to U+001F, U+007F to U+009F), so no value from
// the service can add a line to the front matter.
struct ReportRecord {
  // "{stamp}-{service}.md": the stamp is the first 19 characters of an ISO
  // date-time in reviewed_at with ":" made "-" (and "Z" when it ends with
  // one), or else its first 10 characters; the service is lower-cased; both
  // go through file_name_part.
  std::string file_name;
  std::string project_version;
  // "provided", a build file name, "not found", or "not recorded" (then the
  // file has no version lines).
  std::string version_source;
  // The answer's "evaluatedAt", or "epoch-{seconds}" when it has none.
  std::string reviewed_at;
  // The answer's "service", untrimmed; empty when absent.
  std::string service;
  // The answer's "evaluationId"; empty when absent.
  std::string evaluation_id;

  bool operator==(const ReportRecord&) const = default;
};

// A report that was written.
struct SavedReport {
  // The canonical reports folder joined with the file's name.
  std::filesystem::path path;
  std::string project_version;
  std::string version_source;
};

// Saves the report of a finished evaluate answer into `reports_folder`, with
// the project version given or detected in `repository_folder`. The outcome
// goes into the answer: "savedTo", "projectVersion" and "versionSource", or
// "saveError" with the message (a key already present keeps its place).
void save_evaluate_report(Json& answer, const std::filesystem::path& reports_folder,
                          const std::filesystem::path& repository_folder,
                          const std::optional<std::string>& given_version,
                          std::string_view project_id);

// Saves a review that finished elsewhere into the default reports folder of
// `repository_folder` (and its review-kind subfolder), without version
// lines. Returns the new file's path or the error text.
Result<std::filesystem::path> save_synced_report(const std::filesystem::path& repository_folder,
                                                 std::string_view project_id, const Json& review);

// The evaluation ids named by the front matter of every ".md" file under
// `folder`, subfolders (hidden ones and links included) searched too; each
// folder is read once, so a cycle of links ends. What cannot be read is left
// out; never fails.
std::set<std::string> saved_evaluation_ids(const std::filesystem::path& folder);

// "full" for REVIEW_FULL, "intermediate" for REVIEW_INTERMEDIATE (trimmed,
// any case); none for every other service.
std::optional<std::string> service_subfolder(std::string_view service);

// build_report_record with the version given (trimmed, source "provided")
// when it is not blank, else the one detect_project_version finds in the
// canonical repository folder, else "unknown" from "not found".
Result<ReportRecord> versioned_report_record(const std::filesystem::path& repository_folder,
                                             const std::optional<std::string>& given_version,
                                             const Json& answer);

// The record of an answer whose "report" is a string with a non-whitespace
// character; otherwise "the result has no report to save".
Result<ReportRecord> build_report_record(const Json& answer, std::string_view project_version,
                                         std::string_view version_source);

// A record with version "unknown" from "not recorded", written by
// write_report_file.
Result<SavedReport> write_unversioned_report(const std::filesystem::path& reports_folder,
                                             std::string_view project_id, const Json& answer);

// Creates `reports_folder` with its parents and writes the report file new
// into it: the whole file goes to a temporary sibling first and is linked
// into place without replacing anything, so no half-written report is ever
// seen. When the name is taken by the report of another evaluation, the file
// takes the first free name with "-2", "-3", ... before ".md"; a name taken
// by the same evaluation's report (or a file without an id) fails. Errors:
// "{} is not a directory", "create {}: {}", "{}: {}", "write {}: {}".
Result<SavedReport> write_report_file(const std::filesystem::path& reports_folder,
                                      ReportRecord record, std::string_view project_id,
                                      const Json& answer);

// Every character other than an ASCII letter, digit, "-", "." or "_" as one
// "_"; an empty text gives "x".
std::string file_name_part(std::string_view text);

}  // namespace nv::tessary
