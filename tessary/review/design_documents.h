// The written design that an "EXTRACT_DESIGN" evaluation sends: the text
// documents and text diagrams under a design folder, read within fixed
// limits, with a note for every file found but left out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace nv::tessary {

// One document to send.
struct DesignDocument {
  // Relative to the design folder, components joined with "/".
  std::string path;
  // The whole file, UTF-8, untrimmed.
  std::string content;

  bool operator==(const DesignDocument&) const = default;
};

// What one collection found.
struct DesignCollection {
  // In ascending byte order of path.
  std::vector<DesignDocument> documents;
  // One "{path} ({reason})" per file found but not sent, in the same order.
  std::vector<std::string> left_out;
};

// The extensions that make a file a design file, compared without regard to
// ASCII case, in the order the "Looked for" list names them.
inline constexpr const char* kDesignExtensions[] = {"md",   "adoc",     "rst", "txt",
                                                    "puml", "plantuml", "mmd", "mermaid"};
// Limits of one collection.
inline constexpr std::size_t kMaxDesignDocumentBytes = 262144;
inline constexpr std::size_t kMaxDesignDocuments = 200;
inline constexpr std::size_t kMaxDesignTotalBytes = 270000;

// The design documents under `design_folder`, skipping hidden and build or
// dependency folders ("out", "dist", "venv", "build", "target", "vendor",
// "reviews", "__pycache__", "node_modules") and every link. The folder is
// taken as named (a link at its name is followed); below it the walk and the
// reads go through descriptors and follow no link, so nothing renamed or
// swapped in meanwhile leads them out of it. Fails with "cannot read the
// design folder {}: {}", "{} is not a folder", "cannot read {}: {}" for any
// folder of the walk, or, when no document was taken, "no design documents
// found in {}. Looked for {}.{}" whose tail lists the left-out notes. A file
// that cannot be sent only gets a note.
Result<DesignCollection> collect_design_documents(const std::filesystem::path& design_folder);

// The same for a design folder named relative to the repository folder
// `repository`, which a clone may fill with links to anywhere: the folder is
// resolved beneath the repository (links and ".." that stay inside are
// followed), and one that leads out fails with "cannot read the design folder
// {}: {}" and the system's reason. Texts name the folder as the two joined.
Result<DesignCollection> collect_design_documents_beneath(
    const std::filesystem::path& repository, const std::filesystem::path& design_folder);

// Appends to `found` the path relative to `root` of every design file under
// `folder` (depth first, in listing order), walking subfolders itself through
// descriptors, never through a link. Only regular files count. Fails with
// "cannot read {}: {}" when a folder cannot be listed.
Status walk_design_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                          std::vector<std::string>& found);

// [{"path": ..., "content": ...}, ...] in the list's order.
Json documents_json(const std::vector<DesignDocument>& documents);

}  // namespace nv::tessary
