#include "tessary/review/design_documents.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <tuple>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/beneath.h"
#include "common/regular_file.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace nv::tessary {

namespace fs = std::filesystem;

namespace {

// Build output, dependencies, virtual environments and saved reviews: never
// the project's own design. Compared case-sensitively.
constexpr std::string_view kSkippedFolders[] = {
    "out", "dist", "venv", "build", "target", "vendor", "reviews", "__pycache__", "node_modules"};

bool is_skipped_folder(std::string_view name) {
  if (name.starts_with(".")) return true;
  return std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) !=
         std::end(kSkippedFolders);
}

bool has_design_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension = ascii_lower(name.substr(dot + 1));
  return std::find(std::begin(kDesignExtensions), std::end(kDesignExtensions), extension) !=
         std::end(kDesignExtensions);
}

// A design file the walk found: its path as the documents name it (lossy
// UTF-8), and as it stands on disk, to open it by.
struct FoundFile {
  std::string path;
  std::string disk_path;

  bool operator<(const FoundFile& other) const {
    return std::tie(path, disk_path) < std::tie(other.path, other.disk_path);
  }
};

Error cannot_read(const fs::path& folder, int code) {
  return Error{"cannot read " + path_text(folder) + ": " + system_error_text(code)};
}

// Lists the folder open at `fd` (taken over) and walks its subfolders through
// descriptors opened beneath it, never following a link: what the walk finds
// lies beneath the folder it started from, whatever is renamed or swapped
// meanwhile. `folder` names it in errors; `prefix` and `disk_prefix` are its
// path relative to the root ("" for the root, else ending in "/").
Status walk(int fd, const fs::path& folder, const std::string& prefix,
            const std::string& disk_prefix, std::vector<FoundFile>& found) {
  FolderListing dir = list_folder(fd);
  if (!dir) return cannot_read(folder, errno);
  // A failing step of the listing ends it like its end.
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string disk_name = entry->d_name;
    if (disk_name == "." || disk_name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), disk_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    const std::string name = utf8_lossy(disk_name);
    // Links are never followed: a link may lead out of the design folder or
    // back into it.
    if (type == DT_DIR) {
      if (is_skipped_folder(name)) continue;
      const fs::path subfolder = folder / disk_name;
      const int sub = ::openat(::dirfd(dir.get()), disk_name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        // Swapped for a link or a file since it was listed: passed over.
        if (errno == ELOOP || errno == ENOTDIR) continue;
        return cannot_read(subfolder, errno);
      }
      if (Status walked =
              walk(sub, subfolder, prefix + name + "/", disk_prefix + disk_name + "/", found);
          !walked) {
        return walked;
      }
    } else if (type == DT_REG) {
      if (name.starts_with(".") || !has_design_extension(name)) continue;
      found.push_back({prefix + name, disk_prefix + disk_name});
    }
  }
  return {};
}

std::string looked_for() {
  std::string list;
  for (const char* extension : kDesignExtensions) {
    if (!list.empty()) list += ", ";
    list += ".";
    list += extension;
  }
  return list;
}

}  // namespace

Status walk_design_folder(const fs::path& root, const fs::path& folder,
                          std::vector<std::string>& found) {
  std::string prefix;
  std::string disk_prefix;
  for (const fs::path& component : folder.lexically_relative(root)) {
    if (component == ".") continue;
    prefix += utf8_lossy(component.string()) + "/";
    disk_prefix += component.string() + "/";
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return cannot_read(folder, errno);
  std::vector<FoundFile> files;
  if (Status walked = walk(fd, folder, prefix, disk_prefix, files); !walked) return walked;
  for (FoundFile& file : files) found.push_back(std::move(file.path));
  return {};
}

namespace {

// Collects the documents under the design folder open at `folder_fd` (any
// kind of descriptor, O_PATH included); `design_folder` names it in texts.
// Every file is opened beneath that descriptor without following a link, so
// the reads stay where the walk found them.
Result<DesignCollection> collect_from(int folder_fd, const fs::path& design_folder) {
  const std::string folder_text = path_text(design_folder);
  struct stat info {};
  if (::fstat(folder_fd, &info) != 0) {
    return make_error("cannot read the design folder " + folder_text + ": " +
                      system_error_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) return make_error(folder_text + " is not a folder");

  const int listing = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return cannot_read(design_folder, errno);
  std::vector<FoundFile> files;
  if (Status walked = walk(listing, design_folder, "", "", files); !walked) {
    return walked.take_error();
  }
  std::sort(files.begin(), files.end());

  DesignCollection result;
  size_t total = 0;
  const std::string too_many =
      " (more than " + std::to_string(kMaxDesignDocuments) + " documents: run the rest separately)";
  const std::string too_large =
      " (over " + std::to_string(kMaxDesignDocumentBytes / 1024) + " KiB)";
  const std::string over_total = " (over what one extraction takes: run the rest separately)";
  for (FoundFile& found : files) {
    auto leave_out = [&](const std::string& reason) {
      result.left_out.push_back(found.path + reason);
    };
    // No link in any component: a file swapped for one since the walk is
    // passed over like one that cannot be read.
    UniqueFd file(open_beneath(folder_fd, found.disk_path));
    struct stat file_info {};
    if (file.get() < 0 || ::fstat(file.get(), &file_info) != 0) {
      const int code = errno;
      leave_out(" (unreadable: " + system_error_text(code) + ")");
      continue;
    }
    const auto size = static_cast<size_t>(file_info.st_size);
    if (size == 0) {
      leave_out(" (empty)");
    } else if (size > kMaxDesignDocumentBytes) {
      leave_out(too_large);
    } else if (result.documents.size() >= kMaxDesignDocuments) {
      leave_out(too_many);
    } else if (total + size > kMaxDesignTotalBytes) {
      leave_out(over_total);
    } else if (Result<std::string> text =
                   read_open_regular_file(file.get(), kMaxDesignDocumentBytes);
               !text || !is_valid_utf8(*text)) {
      leave_out(" (not UTF-8 text)");
    } else if (is_blank(*text)) {
      leave_out(" (empty)");
    } else if (total + text->size() > kMaxDesignTotalBytes) {
      // The file grew after its size was read.
      leave_out(over_total);
    } else {
      total += text->size();
      result.documents.push_back({std::move(found.path), std::move(*text)});
    }
  }

  if (result.documents.empty()) {
    std::string tail;
    if (!result.left_out.empty()) {
      tail = " Left out: ";
      for (size_t i = 0; i < result.left_out.size(); ++i) {
        if (i > 0) tail += "; ";
        tail += result.left_out[i];
      }
      tail += ".";
    }
    return make_error("no design documents found in " + folder_text + ". Looked for " +
                      looked_for() + "." + tail);
  }
  return result;
}

Error cannot_open_design_folder(const fs::path& design_folder, int code) {
  return Error{"cannot read the design folder " + path_text(design_folder) + ": " +
               system_error_text(code)};
}

}  // namespace

Result<DesignCollection> collect_design_documents(const fs::path& design_folder) {
  // The user named this folder: a link at its name is followed.
  UniqueFd folder(::open(design_folder.c_str(), O_PATH | O_CLOEXEC));
  if (folder.get() < 0) return cannot_open_design_folder(design_folder, errno);
  return collect_from(folder.get(), design_folder);
}

Result<DesignCollection> collect_design_documents_beneath(const fs::path& repository,
                                                          const fs::path& design_folder) {
  const fs::path joined = repository / design_folder;
  UniqueFd root(::open(repository.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return cannot_open_design_folder(joined, errno);
  // A repository may hold links to anywhere (a clone brings them along): the
  // folder must lie beneath the repository, links that stay inside allowed.
  UniqueFd folder(open_path_beneath(root.get(), design_folder.native()));
  if (folder.get() < 0) return cannot_open_design_folder(joined, errno);
  return collect_from(folder.get(), joined);
}

Json documents_json(const std::vector<DesignDocument>& documents) {
  Json array = Json::array();
  for (const DesignDocument& document : documents) {
    Json object = Json::object();
    object["path"] = document.path;
    object["content"] = document.content;
    array.push_back(std::move(object));
  }
  return array;
}

}  // namespace nv::tessary
