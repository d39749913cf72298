/*
 * Creates a uniquely named folder under the system temporary directory and removes it with
 * everything inside when destroyed, plus whole-file text helpers. The destructor first adds owner
 * permissions to every entry so remove_all can enter read-only folders, and it reports no errors.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nv::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvane-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX suffix in place, so pattern names the created folder afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders removable again before removing the tree.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& contents) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // Truncation keeps no bytes of a longer earlier file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace nv::test
