// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace nv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its folders.
void write_text(const std::filesystem::path& path, const std::string& contents);
// Reads a whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace nv::test
