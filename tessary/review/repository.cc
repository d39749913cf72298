#include "tessary/review/repository.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/text.h"

namespace nv::tessary {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoCommits = "the repository has no commits yet";

// The patch and the status of each file from one "--raw -p -z" run: the raw
// entries (":modes hashes STATUS\0path\0"), an empty field, then the patch
// exactly as a run without "--raw" gives it.
GitDiff parse_raw_patch(std::string output) {
  GitDiff diff;
  size_t at = 0;
  while (at < output.size() && output[at] == ':') {
    size_t meta_end = output.find('\0', at);
    if (meta_end == std::string::npos) break;
    size_t path_end = output.find('\0', meta_end + 1);
    if (path_end == std::string::npos) break;
    std::string_view meta(output.data() + at, meta_end - at);
    std::string_view status = meta.substr(meta.rfind(' ') + 1);
    if (!status.empty() && path_end > meta_end + 1) {
      diff.changes.push_back(
          NameStatus{status.front(), output.substr(meta_end + 1, path_end - meta_end - 1)});
    }
    at = path_end + 1;
  }
  if (at < output.size() && output[at] == '\0') ++at;
  output.erase(0, at);
  diff.patch = std::move(output);
  return diff;
}

// A boolean of git's configuration: a key without a value, "true", "yes",
// "on" or a number other than 0.
bool config_true(std::optional<std::string_view> value) {
  if (!value) return true;
  std::string text = ascii_lower(*value);
  if (text == "true" || text == "yes" || text == "on") return true;
  char* end = nullptr;
  long number = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && end && *end == '\0' && number != 0;
}

}  // namespace

Result<Repository> Repository::open(const fs::path& folder, const CancelToken* cancel) {
  Repository repository;
  repository.cancel_ = cancel;
  // One run for the top folder, the object format, the index file and HEAD.
  // A repository without commits prints the first three and fails on HEAD.
  ProcessOutcome found = run_git_process(folder,
                                         {"rev-parse", "--show-toplevel", "--show-object-format",
                                          "--path-format=absolute", "--git-path", "index", "HEAD"},
                                         {.cancel = cancel});
  if (!found) {
    if (found.failure().kind == ProcessFailure::Kind::kCancelled) return git_cancelled_error();
    return Error(not_inside_error(folder));
  }
  std::vector<std::string> lines = output_lines(utf8_lossy(found.exit().out));
  const bool succeeded = found.exit().code == 0;
  std::optional<ObjectFormat> format =
      lines.size() >= 2 ? object_format_named(lines[1]) : std::nullopt;
  // Failing on HEAD, git has still printed the first three (and echoes HEAD).
  const bool expected = succeeded ? lines.size() == 4 : lines.size() == 3 || lines.size() == 4;
  if (format && expected && !lines[0].empty()) {
    repository.root_ = fs::path(git_output_text(lines[0]));
    repository.format_ = *format;
    repository.index_file_ = fs::path(lines[2]);
    repository.head_ =
        succeeded ? Result<std::string>(git_output_text(lines[3])) : Error(kNoCommits);
  } else {
    // Anything unexpected (a top folder whose name holds a line feed, a git
    // without object formats): ask one question at a time.
    Result<fs::path> root = repository_root(folder, cancel);
    if (!root) return root.take_error();
    repository.root_ = std::move(*root);
    Result<std::string> named =
        run_git(repository.root_, {"rev-parse", "--show-object-format"}, std::nullopt, cancel);
    repository.format_ =
        named ? object_format_named(git_output_text(*named)).value_or(ObjectFormat::kSha1)
              : ObjectFormat::kSha1;
    Result<std::string> index =
        run_git(repository.root_, {"rev-parse", "--path-format=absolute", "--git-path", "index"},
                std::nullopt, cancel);
    if (index) repository.index_file_ = fs::path(git_output_text(std::move(*index)));
    Result<std::string> head =
        run_git(repository.root_, {"rev-parse", "HEAD"}, std::nullopt, cancel);
    if (is_cancelled(cancel)) return git_cancelled_error();
    repository.head_ =
        head ? Result<std::string>(git_output_text(std::move(*head))) : Error(kNoCommits);
  }
  repository.files_ = RepositoryFiles(repository.root_);
  return repository;
}

Status Repository::read_settings(const fs::path& folder, bool top, std::set<std::string>& drivers) {
  Result<std::string> listed = git_run_result(run_git_process(
      folder,
      {"config", "-z", "--get-regexp",
       top ? "^(filter\\..+\\.(clean|smudge|process|required)|status\\.showuntrackedfiles|"
             "diff\\.(noprefix|mnemonicprefix))$"
           : "^filter\\..+\\.(clean|smudge|process|required)$"},
      {.cancel = cancel_}));
  if (!listed) {
    // Exit code 1: nothing matched. Any other failure (a configuration git
    // cannot read) makes every later run fail on its own.
    if (listed.error().kind == ErrorKind::kCancelled) return listed.take_error();
    return {};
  }
  for (std::string_view entry : split_nul_fields(*listed)) {
    size_t line_end = entry.find('\n');
    std::string_view key = entry.substr(0, line_end);
    // A key without "=" in the file is true.
    std::optional<std::string_view> value;
    if (line_end != std::string_view::npos) value = entry.substr(line_end + 1);
    if (key == "status.showuntrackedfiles") {
      untracked_hidden_ = value == "no";
    } else if (key == "diff.noprefix") {
      no_prefix_ = config_true(value);
    } else if (key == "diff.mnemonicprefix") {
      mnemonic_prefix_ = config_true(value);
    } else if (size_t last_dot = key.rfind('.'); key.starts_with("filter.") && last_dot > 7) {
      drivers.emplace(key.substr(7, last_dot - 7));
    }
  }
  return {};
}

Status Repository::load_filters() {
  if (filters_) return {};
  // The content filters (clean, smudge, long-running process) run programs
  // of the repository's choosing when git reads the working tree: each one
  // configured is turned off, and made not required, for our runs.
  std::set<std::string> drivers;
  if (Status read = read_settings(root_, true, drivers); !read) return read;
  // git also looks into each checked-out submodule with a git run of its
  // own, which takes our settings along but reads the filters that the
  // submodule's configuration names. A repository that registers
  // submodules has each one found and its filters gathered; one without
  // .gitmodules (a checked-out submodule there is no clone's doing) is not
  // looked into at all: its submodules' own uncommitted changes go unseen.
  submodules_unseen_ = !files_.has_entry(".gitmodules");
  if (!submodules_unseen_) {
    Result<std::string> staged = stage_listing(root_);
    if (!staged && staged.error().kind == ErrorKind::kCancelled) return staged.take_error();
    if (!staged) {
      submodules_unseen_ = true;
    } else {
      std::vector<fs::path> pending;
      auto add_checked_out = [&](const fs::path& folder, std::string_view listing) {
        for (std::string_view entry : split_nul_fields(listing)) {
          if (!entry.starts_with("160000 ")) continue;
          size_t tab = entry.find('\t');
          if (tab == std::string::npos) continue;
          fs::path submodule = folder / std::string(entry.substr(tab + 1));
          struct stat info {};
          if (::lstat(submodule.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
              ::lstat((submodule / ".git").c_str(), &info) == 0) {
            pending.push_back(std::move(submodule));
          }
        }
      };
      add_checked_out(root_, *staged);
      // Bounded: a repository cannot make us walk without end.
      size_t visited = 0;
      for (; !pending.empty() && visited < kMaxSubmodules; ++visited) {
        fs::path submodule = std::move(pending.back());
        pending.pop_back();
        if (Status read = read_settings(submodule, false, drivers); !read) return read;
        Result<std::string> inner = stage_listing(submodule);
        if (!inner && inner.error().kind == ErrorKind::kCancelled) return inner.take_error();
        if (inner) add_checked_out(submodule, *inner);
      }
      if (!pending.empty()) submodules_unseen_ = true;
      staged_ = std::move(*staged);
    }
  }
  filters_.emplace();
  for (const std::string& driver : drivers) {
    const std::string prefix = "filter." + driver;
    filters_->emplace_back(prefix + ".clean", "");
    filters_->emplace_back(prefix + ".smudge", "");
    filters_->emplace_back(prefix + ".process", "");
    filters_->emplace_back(prefix + ".required", "false");
  }
  return {};
}

Result<std::string> Repository::stage_listing(const fs::path& folder) {
  return git_run_result(run_git_process(folder, {"ls-files", "-s", "-z"}, {.cancel = cancel_}));
}

std::pair<std::string, std::string> Repository::no_index_prefixes() {
  (void)load_filters();
  if (no_prefix_) return {"", ""};
  if (mnemonic_prefix_) return {"1/", "2/"};
  return {"a/", "b/"};
}

std::vector<std::string> Repository::diff_args(const std::string& target) const {
  std::vector<std::string> args = {
      "diff", "--no-color", "--no-ext-diff", "--no-textconv", "--no-renames", "--raw", "-p", "-z"};
  if (submodules_unseen_) args.push_back("--ignore-submodules=dirty");
  args.push_back(target);
  args.push_back("--");
  return args;
}

std::optional<PrivateIndex> PrivateIndex::create() {
  std::optional<PrivateFolder> folder = PrivateFolder::create("norvane-index-");
  if (!folder) return std::nullopt;
  return PrivateIndex(std::move(*folder));
}

GitOptions PrivateIndex::with(GitOptions options) const {
  options.config.emplace_back("core.splitIndex", "false");
  options.env.emplace_back("GIT_INDEX_FILE", file_.string());
  return options;
}

ProcessOutcome Repository::run_on_index_copy(const std::vector<std::string>& args) {
  std::optional<PrivateIndex> index = PrivateIndex::create();
  if (!index) return ProcessFailure{ProcessFailure::Kind::kStart, errno};
  if (!index_file_.empty()) {
    // The index as it is now; a missing one stays missing.
    UniqueFd from(::open(index_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (from.get() >= 0) {
      struct stat info {};
      if (::fstat(from.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return ProcessFailure{ProcessFailure::Kind::kStart, EINVAL};
      }
      UniqueFd to(::open(index->file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (to.get() < 0) return ProcessFailure{ProcessFailure::Kind::kStart, errno};
      for (;;) {
        ssize_t n = ::copy_file_range(from.get(), nullptr, to.get(), nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          return ProcessFailure{ProcessFailure::Kind::kStart, errno};
        }
      }
      // git tells a file changed in the same clock tick as the index was
      // written by comparing their times: the copy keeps the index's own.
      const timespec times[2] = {info.st_atim, info.st_mtim};
      if (::futimens(to.get(), times) != 0) {
        return ProcessFailure{ProcessFailure::Kind::kStart, errno};
      }
    } else if (errno != ENOENT) {
      return ProcessFailure{ProcessFailure::Kind::kStart, errno};
    }
  }
  return run_with(args, index->with({}));
}

Result<std::string> Repository::run(const std::vector<std::string>& args,
                                    std::optional<int> extra_success_code) {
  return git_run_result(run_with(args, {}), extra_success_code);
}

ProcessOutcome Repository::run_with(const std::vector<std::string>& args, GitOptions options) {
  if (Status loaded = load_filters(); !loaded)
    return ProcessFailure{ProcessFailure::Kind::kCancelled};
  options.config.insert(options.config.begin(), filters_->begin(), filters_->end());
  options.cancel = cancel_;
  return run_git_process(root_, args, std::move(options));
}

Result<std::string> Repository::head() const {
  return head_;
}

Status Repository::load_status() {
  if (status_) return *status_;
  // One walk of the tree gives both whether "status --porcelain" would list
  // anything and the untracked files: every untracked file is listed, as
  // "ls-files --others --exclude-standard" lists them, and whether plain
  // status would show them follows the repository's own setting.
  if (Status loaded = load_filters(); !loaded) {
    status_ = std::move(loaded);
    return *status_;
  }
  std::vector<std::string> args = {"status", "--porcelain", "-z", "--untracked-files=all"};
  if (submodules_unseen_) args.push_back("--ignore-submodules=dirty");
  Result<std::string> listed = run(args);
  if (!listed) {
    status_ = Status(listed.take_error());
    return *status_;
  }
  std::vector<std::string_view> fields = split_nul_fields(*listed);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view entry = fields[i];
    if (entry.size() < 4) continue;
    std::string_view code = entry.substr(0, 2);
    if (code == "??") {
      untracked_.emplace_back(entry.substr(3));
    } else if (code != "!!") {
      tracked_changes_ = true;
      // A rename or copy names its source in the next field.
      if (code.find_first_of("RC") != std::string_view::npos) ++i;
    }
  }
  status_ = Status();
  return *status_;
}

Result<bool> Repository::dirty() {
  if (Status loaded = load_status(); !loaded) return loaded.take_error();
  return tracked_changes_ || (!untracked_.empty() && !untracked_hidden_);
}

Result<std::vector<std::string>> Repository::untracked() {
  if (Status loaded = load_status(); !loaded) {
    if (loaded.error().kind == ErrorKind::kCancelled) return loaded.take_error();
    // The listing may still work where status does not.
    return untracked_files(root_, cancel_);
  }
  return untracked_;
}

Result<std::vector<std::string_view>> Repository::tracked() {
  if (Status loaded = load_filters(); !loaded) return loaded.take_error();
  if (!staged_) {
    Result<std::string> listing = run({"ls-files", "-z", "--cached"});
    if (!listing) return listing.take_error();
    tracked_listing_ = std::move(*listing);
    return split_nul_fields(tracked_listing_);
  }
  // "{mode} {hash} {stage}\t{path}", as "ls-files --cached" lists the paths.
  std::vector<std::string_view> paths;
  for (std::string_view entry : split_nul_fields(*staged_)) {
    size_t tab = entry.find('\t');
    if (tab != std::string_view::npos) paths.push_back(entry.substr(tab + 1));
  }
  return paths;
}

Result<GitDiff> Repository::head_diff() {
  if (head_diff_) return *head_diff_;
  // With nothing changed in the index or the tracked files (status says so),
  // the working tree is HEAD: there is no difference to ask git for.
  if (Status loaded = load_status(); loaded && !tracked_changes_) {
    head_diff_.emplace();
    return *head_diff_;
  } else if (!loaded && loaded.error().kind == ErrorKind::kCancelled) {
    return loaded.take_error();
  }
  Result<std::string> output = git_run_result(run_on_index_copy(diff_args("HEAD")));
  if (!output && output.error().kind == ErrorKind::kCancelled) return output.take_error();
  head_diff_ = output ? parse_raw_patch(std::move(*output)) : GitDiff{};
  return *head_diff_;
}

Result<GitDiff> Repository::diff_against(const std::string& target) {
  Result<std::string> output = git_run_result(run_on_index_copy(diff_args(target)));
  if (!output) return output.take_error();
  return parse_raw_patch(std::move(*output));
}

Result<std::string> Repository::hash_file(std::string_view path) {
  // What is not a regular file is never opened: a FIFO would wait for a
  // writer, a device (or a link to one) would never end.
  Result<UniqueFd> fd = files_.open_regular(path);
  if (!fd) return fd.take_error();
  return file_blob_hash(format_, fd->get(), cancel_);
}

Result<std::string> Repository::revision() {
  if (!revision_) revision_ = repository_revision(*this);
  return *revision_;
}

Result<std::string> repository_revision(Repository& repository) {
  Result<std::string> head = repository.head();
  if (!head) return head.take_error();
  Result<bool> dirty = repository.dirty();
  if (!dirty) return dirty.take_error();
  if (!*dirty) return std::move(*head);

  // The digest covers the tracked differences and each untracked file's
  // path and content, in an order that does not depend on git's.
  Result<GitDiff> diff = repository.head_diff();
  if (!diff) return diff.take_error();
  Result<std::vector<std::string>> untracked = repository.untracked();
  if (!untracked) return untracked.take_error();
  std::vector<std::string> hashable = std::move(*untracked);
  std::sort(hashable.begin(), hashable.end());
  std::erase_if(hashable,
                [](const std::string& path) { return path.find('\n') != std::string::npos; });

  std::string change = std::move(diff->patch);
  for (const std::string& path : hashable) {
    Result<std::string> hash = repository.hash_file(path);
    if (!hash) {
      if (hash.error().kind == ErrorKind::kCancelled) return hash.take_error();
      continue;  // not a regular file, or unreadable: it adds no line
    }
    change += "untracked " + path + " " + *hash + "\n";
  }
  Result<std::string> digest = blob_hash(repository.format(), change);
  if (!digest) return digest.take_error();
  return *head + "+dirty." + digest->substr(0, 8);
}

}  // namespace nv::tessary
