// The project version that a saved review names, read from the build file of
// the repository folder itself (Maven, npm, Cargo or Python): a line scan of
// each format, not a full parser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv::tessary {

// (version, build file name) from the first of "pom.xml", "package.json",
// "Cargo.toml" and "pyproject.toml" in `folder` that yields one; none when
// none does. A missing, unreadable or non-UTF-8 file is passed over, and so
// are a link (it could lead out of the repository), anything but a regular
// file, and a file larger than any real build file (4 MiB). Only the folder
// itself is looked at, not its parents or children.
std::optional<std::pair<std::string, std::string>> detect_project_version(
    const std::filesystem::path& folder);

// The value of the first `version = ...` line inside one of the `sections`
// ("[name]" headers, names compared after trimming), with quotes stripped
// from both ends; a value that is empty or begins with "{" is passed over.
// Comments are not recognised.
std::optional<std::string> toml_section_value(std::string_view text,
                                              const std::vector<std::string_view>& sections);

}  // namespace nv::tessary
