// Bringing the evidence the Tessary service holds for a project into step
// with the repository: new and changed files with their text and hash, the
// paths that are gone, and the revision the evidence then reflects. The
// evidence is cut into requests of bounded size, sent one after another, and
// the answers are condensed into one summary. An upload never fails as a
// call: every failure ends up inside the summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/cancellation.h"
#include "common/json.h"
#include "tessary/review/evidence_file.h"

namespace nv::tessary {

class TessaryBackend;

// Batch limits: files per batch, content bytes per batch (a larger single
// file travels alone), removed paths per batch that holds no files.
inline constexpr size_t kMaxBatchFiles = 400;
inline constexpr uint64_t kMaxBatchContentBytes = 614400;
inline constexpr size_t kRemovedChunk = 2000;

// What one request carries.
struct EvidenceBatch {
  std::vector<EvidenceFile> files;
  std::vector<std::string> removed;
};

// The batches in sending order; at least one, empty when there is nothing.
// Removed paths join the batch of the last files; without files they travel
// 2000 to a batch.
std::vector<EvidenceBatch> split_evidence_batches(std::vector<EvidenceFile> files,
                                                  std::vector<std::string> removed);

// What one upload needs besides the evidence itself.
struct EvidenceUpload {
  const TessaryBackend& backend;
  std::string project_id;  // written into the path as one encoded segment
  std::string when;        // copied into the summary's "when"
  std::optional<std::string> passphrase;
  const CancelToken* cancel = nullptr;
};

// Sends every batch as POST "/projects/{id}/evidence/sync" (each with its own
// idempotency key), strictly one after another, building each body only when
// it is sent. The summary is {"when", "updated", "removed", "revision",
// "rejected"}, or on the first failed batch {"when", "error", "updated",
// "removed"} with the counts answered so far; later batches are not sent.
Json upload_evidence(const EvidenceUpload& upload, std::vector<EvidenceFile> files,
                     std::vector<std::string> removed, std::optional<std::string> revision);

}  // namespace nv::tessary
