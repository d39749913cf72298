#include "tessary/review/report_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/regular_file.h"
#include "common/text.h"
#include "tessary/review/project_version.h"
#include "tessary/review/report_destination.h"

namespace nv::tessary {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotRecorded = "not recorded";
constexpr std::string_view kIdKey = "evaluation_id:";

// The text without C0 and C1 control characters (and without invalid
// UTF-8, which is replaced first): a front-matter value stays on its line.
std::string without_controls(std::string_view text) {
  std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    auto byte = static_cast<unsigned char>(valid[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < valid.size()) {
      auto next = static_cast<unsigned char>(valid[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(valid[i]);
  }
  return out;
}

// The characters (Unicode scalar values) of valid UTF-8, each as its bytes.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - i);
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string epoch_stamp() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return "epoch-" + std::to_string(std::max<decltype(seconds)>(seconds, 0));
}

// The evaluation id in a report's front matter: the text opens with a line
// "---" and a line break; the first "evaluation_id:" line before the closing
// "---" names it, and an empty one names none.
std::optional<std::string> front_matter_evaluation_id(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty() || trim(lines[0]) != "---" || text.find('\n') == std::string_view::npos) {
    return std::nullopt;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = trim(lines[i]);
    if (line == "---") break;
    if (line.size() >= kIdKey.size() && line.starts_with(kIdKey)) {
      std::string_view id = trim(line.substr(kIdKey.size()));
      if (id.empty()) return std::nullopt;
      return std::string(id);
    }
  }
  return std::nullopt;
}

// The evaluation id of the report file at `path`, when it is a regular file
// of UTF-8 text with one.
std::optional<std::string> report_evaluation_id(const fs::path& path) {
  Result<std::string> text = read_regular_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return front_matter_evaluation_id(*text);
}

bool has_md_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "md";
}

// The file's bytes: the front matter, an empty line and the report. Values
// are written as they are, less control characters.
std::string report_content(const ReportRecord& record, std::string_view project_id,
                           std::string_view model_text, std::string_view report) {
  std::string out = "---\n";
  auto line = [&](std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += without_controls(value);
    out += "\n";
  };
  line("service", record.service);
  if (record.version_source != kNotRecorded) {
    line("project_version", record.project_version);
    line("version_source", record.version_source);
  }
  line("reviewed_at", record.reviewed_at);
  line("architecture_model_version", model_text);
  line("project_id", project_id);
  line("evaluation_id", record.evaluation_id);
  out += "---\n\n";
  out += report;
  out += "\n";
  return out;
}

// See ReportRecord::file_name.
std::string report_file_name(std::string_view reviewed_at, std::string_view service) {
  std::string valid =
      is_valid_utf8(reviewed_at) ? std::string(reviewed_at) : utf8_lossy(reviewed_at);
  std::vector<std::string_view> chars = characters(valid);
  std::string stamp;
  if (chars.size() >= 19 && chars[10] == "T") {
    for (size_t i = 0; i < 19; ++i) stamp += chars[i] == ":" ? "-" : std::string(chars[i]);
    if (valid.ends_with('Z')) stamp += "Z";
  } else {
    for (size_t i = 0; i < std::min<size_t>(10, chars.size()); ++i) stamp += chars[i];
  }
  return file_name_part(stamp) + "-" + file_name_part(unicode_lower(service)) + ".md";
}

}  // namespace

std::string file_name_part(std::string_view text) {
  if (text.empty()) return "x";
  std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string out;
  for (std::string_view character : characters(valid)) {
    char c = character[0];
    bool kept =
        character.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    out.push_back(kept ? c : '_');
  }
  return out;
}

std::optional<std::string> service_subfolder(std::string_view service) {
  std::string kind = unicode_upper(trim(service));
  if (kind == "REVIEW_FULL") return "full";
  if (kind == "REVIEW_INTERMEDIATE") return "intermediate";
  return std::nullopt;
}

Result<ReportRecord> build_report_record(const Json& answer, std::string_view project_version,
                                         std::string_view version_source) {
  const std::string* report = string_member(answer, "report");
  if (!report || is_blank(*report)) return make_error("the result has no report to save");

  auto member = [&](std::string_view key) {
    const std::string* value = string_member(answer, key);
    return value ? without_controls(*value) : std::string();
  };
  ReportRecord record;
  record.project_version = without_controls(project_version);
  record.version_source = std::string(version_source);
  record.reviewed_at = member("evaluatedAt");
  if (record.reviewed_at.empty()) record.reviewed_at = epoch_stamp();
  record.service = member("service");
  record.evaluation_id = member("evaluationId");
  record.file_name = report_file_name(record.reviewed_at, record.service);
  return record;
}

Result<ReportRecord> versioned_report_record(const fs::path& repository_folder,
                                             const std::optional<std::string>& given_version,
                                             const Json& answer) {
  if (given_version && !is_blank(*given_version)) {
    return build_report_record(answer, trim(*given_version), "provided");
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(repository_folder, ec);
  if (!ec) {
    if (auto found = detect_project_version(canonical)) {
      return build_report_record(answer, found->first, found->second);
    }
  }
  return build_report_record(answer, "unknown", "not found");
}

Result<SavedReport> write_report_file(const fs::path& reports_folder, ReportRecord record,
                                      std::string_view project_id, const Json& answer) {
  const std::string* report = string_member(answer, "report");
  std::string model_text;
  if (answer.is_object()) {
    if (auto it = answer.find("modelVersion"); it != answer.end()) model_text = to_compact(*it);
  }

  const std::string folder_text = path_text(reports_folder);
  std::error_code ec;
  fs::file_status status = fs::status(reports_folder, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    return make_error(folder_text + " is not a directory");
  }
  fs::create_directories(reports_folder, ec);
  if (ec) return make_error("create " + folder_text + ": " + ec.message());
  fs::path folder = fs::canonical(reports_folder, ec);
  if (ec) return make_error(folder_text + ": " + ec.message());

  const std::string content =
      report_content(record, project_id, model_text, report ? *report : std::string_view());
  // The id as it reads back from the file, to tell another evaluation's
  // report (which gets a numbered name) from this one's (which is not saved
  // twice).
  const std::string own_id(trim(without_controls(record.evaluation_id)));
  std::string_view stem = record.file_name;
  if (stem.ends_with(".md")) stem.remove_suffix(3);
  for (unsigned number = 1;; ++number) {
    fs::path path =
        folder /
        (number == 1 ? record.file_name : std::string(stem) + "-" + std::to_string(number) + ".md");
    WriteStatus written = write_file_atomically(
        path, content, {.mode = 0644, .temp = std::nullopt, .replace = false});
    if (written) {
      return SavedReport{std::move(path), std::move(record.project_version),
                         std::move(record.version_source)};
    }
    const WriteFailure& failure = written.failure();
    Error error = make_error("write " + path_text(path) + ": " + failure.text());
    if (failure.step != WriteFailure::Step::kPlace || failure.code != EEXIST) return error;
    std::optional<std::string> existing_id = report_evaluation_id(path);
    if (!existing_id || *existing_id == own_id) return error;
  }
}

Result<SavedReport> write_unversioned_report(const fs::path& reports_folder,
                                             std::string_view project_id, const Json& answer) {
  Result<ReportRecord> record = build_report_record(answer, "unknown", kNotRecorded);
  if (!record) return record.take_error();
  return write_report_file(reports_folder, std::move(*record), project_id, answer);
}

void save_evaluate_report(Json& answer, const fs::path& reports_folder,
                          const fs::path& repository_folder,
                          const std::optional<std::string>& given_version,
                          std::string_view project_id) {
  // Only an object can carry the outcome (and only an object has a report).
  if (!answer.is_object()) return;
  Result<ReportRecord> record = versioned_report_record(repository_folder, given_version, answer);
  if (!record) {
    set_key(answer, "saveError", record.error().one_line());
    return;
  }
  Result<SavedReport> saved =
      write_report_file(reports_folder, std::move(*record), project_id, answer);
  if (!saved) {
    set_key(answer, "saveError", saved.error().one_line());
    return;
  }
  set_key(answer, "savedTo", path_text(saved->path));
  set_key(answer, "projectVersion", saved->project_version);
  set_key(answer, "versionSource", saved->version_source);
}

Result<fs::path> save_synced_report(const fs::path& repository_folder, std::string_view project_id,
                                    const Json& review) {
  fs::path folder = default_reports_folder(repository_folder).folder;
  if (const std::string* service = string_member(review, "service")) {
    if (std::optional<std::string> kind = service_subfolder(*service)) folder /= *kind;
  }
  Result<SavedReport> saved = write_unversioned_report(folder, project_id, review);
  if (!saved) return saved.take_error();
  return std::move(saved->path);
}

std::set<std::string> saved_evaluation_ids(const fs::path& folder) {
  std::set<std::string> ids;
  // Folders are told apart by device and inode, so a link back to a folder
  // already walked (a cycle) is not walked again.
  std::set<std::pair<dev_t, ino_t>> walked;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return ids;
  walked.insert({info.st_dev, info.st_ino});

  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& entry = it->path();
      struct stat entry_info {};
      if (::stat(entry.c_str(), &entry_info) != 0) continue;
      if (S_ISDIR(entry_info.st_mode)) {
        if (walked.insert({entry_info.st_dev, entry_info.st_ino}).second) {
          pending.push_back(entry);
        }
        continue;
      }
      if (!has_md_extension(entry.filename().string())) continue;
      if (std::optional<std::string> id = report_evaluation_id(entry)) ids.insert(std::move(*id));
    }
  }
  return ids;
}

}  // namespace nv::tessary
