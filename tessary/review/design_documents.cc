#include "tessary/review/design_documents.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/regular_file.h"
#include "common/text.h"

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

// `prefix` is the folder's own path relative to the root ("" for the root,
// else ending in "/").
Status walk(const fs::path& folder, const std::string& prefix, std::vector<std::string>& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return make_error("cannot read " + path_text(folder) + ": " + ec.message());
  // A failing step of the listing ends it like its end.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    fs::file_status status = it->symlink_status(type_ec);
    if (type_ec) continue;
    std::string name = utf8_lossy(it->path().filename().string());
    // Links are never followed: a link may lead out of the design folder or
    // back into it.
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (is_skipped_folder(name)) continue;
      if (Status walked = walk(it->path(), prefix + name + "/", found); !walked) return walked;
    } else if (fs::is_regular_file(status)) {
      if (name.starts_with(".") || !has_design_extension(name)) continue;
      found.push_back(prefix + name);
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
  for (const fs::path& component : folder.lexically_relative(root)) {
    if (component == ".") continue;
    prefix += utf8_lossy(component.string()) + "/";
  }
  return walk(folder, prefix, found);
}

Result<DesignCollection> collect_design_documents(const fs::path& design_folder) {
  const std::string folder_text = path_text(design_folder);
  struct stat info {};
  if (::stat(design_folder.c_str(), &info) != 0) {
    return make_error("cannot read the design folder " + folder_text + ": " +
                      system_error_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) return make_error(folder_text + " is not a folder");

  std::vector<std::string> paths;
  if (Status walked = walk_design_folder(design_folder, design_folder, paths); !walked) {
    return walked.take_error();
  }
  std::sort(paths.begin(), paths.end());

  DesignCollection result;
  size_t total = 0;
  const std::string too_many =
      " (more than " + std::to_string(kMaxDesignDocuments) + " documents: run the rest separately)";
  const std::string too_large =
      " (over " + std::to_string(kMaxDesignDocumentBytes / 1024) + " KiB)";
  const std::string over_total = " (over what one extraction takes: run the rest separately)";
  for (const std::string& path : paths) {
    const fs::path file = design_folder / path;
    auto leave_out = [&](const std::string& reason) { result.left_out.push_back(path + reason); };
    struct stat file_info {};
    if (::stat(file.c_str(), &file_info) != 0) {
      leave_out(" (unreadable: " + system_error_text(errno) + ")");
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
    } else if (Result<std::string> text = read_regular_file(file, kMaxDesignDocumentBytes);
               !text || !is_valid_utf8(*text)) {
      leave_out(" (not UTF-8 text)");
    } else if (is_blank(*text)) {
      leave_out(" (empty)");
    } else if (total + text->size() > kMaxDesignTotalBytes) {
      // The file grew after its size was read.
      leave_out(over_total);
    } else {
      total += text->size();
      result.documents.push_back({path, std::move(*text)});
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
