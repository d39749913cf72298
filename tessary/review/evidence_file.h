// One repository file as evidence of what is built: the unit the Tessary
// service stores per project, sent as {"path", "content", "contentHash"}.
#pragma once

#include <string>

namespace nv::tessary {

struct EvidenceFile {
  std::string path;     // relative to the repository's top folder, "/" separators, as git lists it
  std::string content;  // the whole file, valid UTF-8, never trimmed
  std::string hash;     // git's object hash of the file
  bool operator==(const EvidenceFile&) const = default;
};

}  // namespace nv::tessary
