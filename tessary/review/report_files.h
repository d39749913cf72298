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
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "tessary/review/report_destination.h"

namespace nv::tessary {

// The folder a report goes to. A folder the caller names is taken as given:
// links followed, missing folders made with their parents. The default
// folder of a repository is its anchor (opened as given) and the names
// below it, each of which must be a real folder beneath the one before,
// never a link: a clone's link cannot carry a report out of it.
struct ReportsFolder {
  ReportsFolder(std::filesystem::path given) : anchor(std::move(given)) {}  // NOLINT: a path
  ReportsFolder(std::filesystem::path top, std::vector<std::string> names)
      : anchor(std::move(top)), below(std::move(names)) {}

  // The anchor joined with the names below it, as messages name the folder.
  std::filesystem::path path() const;

  std::filesystem::path anchor;
  std::vector<std::string> below;
};

// The default reports folder of a destination, with the review-kind
// subfolder (service_subfolder) of the answer's "service" when that is a
// string that gives one.
ReportsFolder review_kind_folder(const ReportDestination& destination, const Json& answer);

// What is known of a report before it is written. The texts are the
// answer's own (the file name is made from them); control characters are
// removed from each value as it is written into the front matter, so no
// value from the service can add a line there.
struct ReportRecord {
  // "{stamp}-{service}.md": the stamp is the first 19 characters of an ISO
  // date-time in reviewed_at with ":" made "-" (and "Z" when it ends with
  // one), or else its first 10 characters; the service is lower-cased; both
  // go through file_name_part.
  std::string file_name;
  // The version less its control characters.
  std::string project_version;
  // "provided", a build file name, "not found", or "not recorded" (then the
  // file has no version lines).
  std::string version_source;
  // The answer's "evaluatedAt" (a text of control characters alone is not
  // empty), or "epoch-{seconds}" when it has none.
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
void save_evaluate_report(Json& answer, const ReportsFolder& reports_folder,
                          const std::filesystem::path& repository_folder,
                          const std::optional<std::string>& given_version,
                          std::string_view project_id);

// Saves a review that finished elsewhere into the default reports folder of
// `repository_folder` (and its review-kind subfolder), without version
// lines. Returns the new file's path or the error text.
Result<std::filesystem::path> save_synced_report(const std::filesystem::path& repository_folder,
                                                 std::string_view project_id, const Json& review);

// The evaluation ids named by the front matter of every ".md" file under
// `folder`, subfolders (hidden ones included) searched too. No link is
// followed below the folder: a link, to a folder or a file, is passed over,
// so a clone's link cannot make reports elsewhere count as saved. Only the
// beginning of each file is read, enough for any front matter we write.
// What cannot be read is left out; never fails.
std::set<std::string> saved_evaluation_ids(const ReportsFolder& folder);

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
Result<SavedReport> write_unversioned_report(const ReportsFolder& reports_folder,
                                             std::string_view project_id, const Json& answer);

// Creates `reports_folder` (see ReportsFolder) and writes the report file new
// into it: the file has no name until it is whole (write_new_file_in) and is
// linked into place without replacing anything, so no half-written report is
// ever seen or left behind. When the name is taken by the report of another
// evaluation, the file takes the first free name with "-2", "-3", ... before
// ".md"; a name taken by the same evaluation's report (or by anything without
// an id) fails. Errors: "{} is not a directory", "create {}: {}" (also when a
// name below the anchor is a link: "{} is a symbolic link"), "{}: {}",
// "write {}: {}".
Result<SavedReport> write_report_file(const ReportsFolder& reports_folder, ReportRecord record,
                                      std::string_view project_id, const Json& answer);

// Every character other than an ASCII letter, digit, "-", "." or "_" as one
// "_"; an empty text gives "x".
std::string file_name_part(std::string_view text);

}  // namespace nv::tessary
