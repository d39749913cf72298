#include "tessary/review/report_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/beneath.h"
#include "common/regular_file.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "tessary/review/project_version.h"

namespace nv::tessary {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotRecorded = "not recorded";
constexpr std::string_view kIdKey = "evaluation_id:";
// How much of a report is read back for its evaluation id: far more than any
// front matter we write, so a huge Markdown file costs no more than this.
constexpr size_t kFrontMatterBound = 64 * 1024;

// The text without C0 and C1 control characters and without the line and
// paragraph separators U+2028 and U+2029, which end a line for YAML 1.1
// readers as U+0085 does (and without invalid UTF-8, which is replaced
// first): a front-matter value stays on its line.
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
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (valid.compare(i, 3, "\xE2\x80\xA8") == 0 || valid.compare(i, 3, "\xE2\x80\xA9") == 0) {
      i += 2;
      continue;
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

// Valid UTF-8, allowing a text cut at the bound to end in part of a
// character.
bool is_utf8_head(std::string_view text, bool cut) {
  if (is_valid_utf8(text)) return true;
  if (!cut) return false;
  size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 3 &&
         (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return false;
  --lead;
  auto byte = static_cast<unsigned char>(text[lead]);
  size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  return length > text.size() - lead && is_valid_utf8(text.substr(0, lead));
}

// The evaluation id in a report's front matter: the text opens with a line
// "---" and a line break; the first "evaluation_id:" line before the closing
// "---" names it, and an empty one names none. In a text cut at the bound,
// the last line may be cut too, so only whole lines are read.
std::optional<std::string> front_matter_evaluation_id(std::string_view text, bool cut) {
  if (cut) text = text.substr(0, text.rfind('\n') + 1);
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

// The evaluation id of the report `name` in the folder `dir_fd`, when it is a
// regular file (not a link) that begins with UTF-8 text naming one.
std::optional<std::string> report_evaluation_id(int dir_fd, const std::string& name) {
  UniqueFd fd(open_beneath(dir_fd, name));
  if (fd.get() < 0) return std::nullopt;
  Result<FileHead> head = read_open_regular_head(fd.get(), kFrontMatterBound);
  if (!head || !is_utf8_head(head->text, head->cut)) return std::nullopt;
  return front_matter_evaluation_id(head->text, head->cut);
}

// A reports folder, open, with its canonical path.
struct OpenFolder {
  UniqueFd fd;
  fs::path canonical;
};

// Opens (with `create`, makes) the reports folder. A folder taken as given
// follows links and gets its missing parents; below an anchor, each name is
// opened beneath the one before without following a link. Errors in the
// frames of write_report_file.
Result<OpenFolder> open_reports_folder(const ReportsFolder& folder, bool create) {
  const fs::path path = folder.path();
  const std::string text = path_text(path);
  std::error_code ec;
  if (create) {
    const fs::path& made = folder.below.empty() ? path : folder.anchor;
    fs::file_status status = fs::status(made, ec);
    if (folder.below.empty() && fs::exists(status) && !fs::is_directory(status)) {
      return make_error(text + " is not a directory");
    }
    fs::create_directories(made, ec);
    if (ec) return make_error("create " + text + ": " + ec.message());
  }
  fs::path canonical = fs::canonical(folder.below.empty() ? path : folder.anchor, ec);
  if (ec) return make_error(text + ": " + ec.message());
  UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return make_error(text + ": " + system_error_text(errno));

  fs::path reached = folder.anchor;
  for (size_t i = 0; i < folder.below.size(); ++i) {
    const std::string& name = folder.below[i];
    reached /= name;
    canonical /= name;
    UniqueFd next(open_folder_beneath(fd.get(), name, create));
    if (next.get() < 0) {
      const int code = errno;
      if (code == ELOOP) {
        return make_error("create " + text + ": " + path_text(reached) + " is a symbolic link");
      }
      if (code == ENOTDIR && i + 1 == folder.below.size()) {
        return make_error(text + " is not a directory");
      }
      return make_error("create " + text + ": " + system_error_text(code));
    }
    fd = std::move(next);
  }
  return OpenFolder{std::move(fd), std::move(canonical)};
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

fs::path ReportsFolder::path() const {
  fs::path out = anchor;
  for (const std::string& name : below) out /= name;
  return out;
}

ReportsFolder review_kind_folder(const ReportDestination& destination, const Json& answer) {
  ReportsFolder folder(destination.anchor, destination.below);
  if (const std::string* service = string_member(answer, "service")) {
    if (std::optional<std::string> kind = service_subfolder(*service)) {
      folder.below.push_back(std::move(*kind));
    }
  }
  return folder;
}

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

  // The answer's own texts: the file name is made from them (a control
  // character there becomes "_"); the front matter strips them as it writes.
  auto member = [&](std::string_view key) {
    const std::string* value = string_member(answer, key);
    return value ? *value : std::string();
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

Result<SavedReport> write_report_file(const ReportsFolder& reports_folder, ReportRecord record,
                                      std::string_view project_id, const Json& answer) {
  const std::string* report = string_member(answer, "report");
  std::string model_text;
  if (answer.is_object()) {
    if (auto it = answer.find("modelVersion"); it != answer.end()) model_text = to_compact(*it);
  }

  Result<OpenFolder> folder = open_reports_folder(reports_folder, /*create=*/true);
  if (!folder) return folder.take_error();

  const std::string content =
      report_content(record, project_id, model_text, report ? *report : std::string_view());
  // The id as it reads back from the file, to tell another evaluation's
  // report (which gets a numbered name) from this one's (which is not saved
  // twice).
  const std::string own_id(trim(without_controls(record.evaluation_id)));
  std::string_view stem = record.file_name;
  if (stem.ends_with(".md")) stem.remove_suffix(3);
  for (unsigned number = 1;; ++number) {
    const std::string name =
        number == 1 ? record.file_name : std::string(stem) + "-" + std::to_string(number) + ".md";
    fs::path path = folder->canonical / name;
    WriteStatus written = write_new_file_in(folder->fd.get(), name, content, 0644);
    if (written) {
      return SavedReport{std::move(path), std::move(record.project_version),
                         std::move(record.version_source)};
    }
    const WriteFailure& failure = written.failure();
    Error error = make_error("write " + path_text(path) + ": " + failure.text());
    if (failure.step != WriteFailure::Step::kPlace || failure.code != EEXIST) return error;
    std::optional<std::string> existing_id = report_evaluation_id(folder->fd.get(), name);
    if (!existing_id || *existing_id == own_id) return error;
  }
}

Result<SavedReport> write_unversioned_report(const ReportsFolder& reports_folder,
                                             std::string_view project_id, const Json& answer) {
  Result<ReportRecord> record = build_report_record(answer, "unknown", kNotRecorded);
  if (!record) return record.take_error();
  return write_report_file(reports_folder, std::move(*record), project_id, answer);
}

void save_evaluate_report(Json& answer, const ReportsFolder& reports_folder,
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
  ReportsFolder folder = review_kind_folder(default_reports_folder(repository_folder), review);
  Result<SavedReport> saved = write_unversioned_report(folder, project_id, review);
  if (!saved) return saved.take_error();
  return std::move(saved->path);
}

std::set<std::string> saved_evaluation_ids(const ReportsFolder& folder) {
  std::set<std::string> ids;
  Result<OpenFolder> top = open_reports_folder(folder, /*create=*/false);
  if (!top) return ids;
  const int root = top->fd.get();
  // Folders are told apart by device and inode, so a folder mounted inside
  // itself is not walked again (links are never followed).
  std::set<std::pair<dev_t, ino_t>> walked;
  // Folders still to read, as paths beneath the top; few descriptors are open
  // at any time, however wide or deep the tree.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    int fd = relative.empty() ? ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : open_beneath(root, relative);
    if (fd < 0) continue;
    FolderListing listing = list_folder(fd);
    if (!listing) continue;
    struct stat info {};
    if (::fstat(::dirfd(listing.get()), &info) != 0 || !S_ISDIR(info.st_mode) ||
        !walked.insert({info.st_dev, info.st_ino}).second) {
      continue;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat entry_info {};
      if (::fstatat(::dirfd(listing.get()), name.c_str(), &entry_info, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      if (S_ISDIR(entry_info.st_mode)) {
        pending.push_back(relative.empty() ? name : relative + "/" + name);
      } else if (S_ISREG(entry_info.st_mode) && has_md_extension(name)) {
        if (std::optional<std::string> id = report_evaluation_id(::dirfd(listing.get()), name)) {
          ids.insert(std::move(*id));
        }
      }
    }
  }
  return ids;
}

}  // namespace nv::tessary
