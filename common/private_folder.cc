/*
 * Creates a uniquely named folder under the temporary folder and deletes it, contents included, on
 * destruction; a moved-from owner holds an empty path and deletes nothing.
 */
#include "common/private_folder.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace nv {

namespace fs = std::filesystem;

std::optional<PrivateFolder> PrivateFolder::create(const char* prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the folder owner-only.
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  // mkdtemp filled in the X's in place, so pattern now names the folder it made.
  return PrivateFolder(pattern);
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

PrivateFolder::~PrivateFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

}  // namespace nv
