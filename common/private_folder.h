// A folder of this process's own in the system's temporary folder (owner
// only), removed with all it holds when its owner goes: a scratch place for
// files that must never land beside the user's.
#pragma once

#include <filesystem>
#include <optional>

namespace nv {

class PrivateFolder {
 public:
  // A new folder "{prefix}XXXXXX" in TMPDIR (or /tmp); none when it cannot
  // be made.
  static std::optional<PrivateFolder> create(const char* prefix);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace nv
