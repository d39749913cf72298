/*
 * Splits evidence into batches, sends them in order to the service's sync endpoint, and folds the
 * answers into one summary Json. split_evidence_batches decides the grouping. upload_evidence
 * turns each batch into a body with batch_body just before sending it, sums the counts each answer
 * reports through reported_count, gathers the rejected entries and keeps the revision from the
 * last answer. The first failed request ends the loop with a failure summary.
 */
#include "tessary/review/evidence_upload.h"

#include "tessary/service/api_request.h"

namespace nv::tessary {

namespace {

constexpr const char* kPassphraseRefused =
    "the passphrase was not accepted for the evidence update";

// The request body; the batch's texts move into it, so they are held once.
Json batch_body(EvidenceBatch&& batch, const std::optional<std::string>& revision) {
  // Each file's strings are moved out, leaving the batch's files empty; the batch is not used
  // after this.
  Json files = Json::array();
  for (EvidenceFile& file : batch.files) {
    Json entry = Json::object();
    entry["path"] = std::move(file.path);
    entry["content"] = std::move(file.content);
    entry["contentHash"] = std::move(file.hash);
    files.push_back(std::move(entry));
  }
  Json body = Json::object();
  // Every batch but the last gets nullopt here, so its body carries "revision": null.
  body["revision"] = revision ? Json(*revision) : Json(nullptr);
  body["files"] = std::move(files);
  body["removed"] = std::move(batch.removed);
  return body;
}

// A count the service reported: a non-negative integer, else nothing.
uint64_t reported_count(const Json& answer, const char* key) {
  auto it = answer.find(key);
  // A float, a string or a missing key gives 0; unsigned values are read as such so large ones
  // keep their value, and negative signed ones become 0.
  if (it == answer.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t value = it->get<int64_t>();
  return value < 0 ? 0 : static_cast<uint64_t>(value);
}

}  // namespace

std::vector<EvidenceBatch> split_evidence_batches(std::vector<EvidenceFile> files,
                                                  std::vector<std::string> removed) {
  std::vector<EvidenceBatch> batches;
  EvidenceBatch current;
  uint64_t total = 0;
  for (EvidenceFile& file : files) {
    uint64_t size = file.content.size();
    // A file starts a new batch only when the current one already holds a file, so a file over the
    // byte limit still goes out, alone; with sizes 400000 and 300000 the sum 700000 passes 614400
    // and the second file opens batch two.
    if (!current.files.empty() &&
        (total + size > kMaxBatchContentBytes || current.files.size() >= kMaxBatchFiles)) {
      batches.push_back(std::move(current));
      current = EvidenceBatch{};
      total = 0;
    }
    current.files.push_back(std::move(file));
    total += size;
  }
  for (size_t start = 0; start < removed.size(); start += kRemovedChunk) {
    size_t end = std::min(removed.size(), start + kRemovedChunk);
    // The cap only applies while the batch holds no files. With no files and 4500 removed: 2000 go
    // in; the next 2000 would make 4000, so that batch is pushed; 500 more would make 2500, so the
    // second is pushed, giving 2000, 2000, 500.
    if (current.files.empty() && current.removed.size() + (end - start) > kRemovedChunk) {
      batches.push_back(std::move(current));
      current = EvidenceBatch{};
    }
    for (size_t i = start; i < end; ++i) current.removed.push_back(std::move(removed[i]));
  }
  // This last push is unconditional, so with nothing to send one empty batch still goes out.
  batches.push_back(std::move(current));
  return batches;
}

Json upload_evidence(const EvidenceUpload& upload, std::vector<EvidenceFile> files,
                     std::vector<std::string> removed, std::optional<std::string> revision) {
  std::vector<EvidenceBatch> batches = split_evidence_batches(std::move(files), std::move(removed));
  uint64_t updated = 0;
  uint64_t removed_count = 0;
  Json rejected = Json::array();
  std::optional<std::string> answered_revision;
  const std::string path = project_api_path(upload.project_id, "/evidence/sync");

  for (size_t i = 0; i < batches.size(); ++i) {
    // Only the last request names the revision, after every earlier batch has been answered.
    bool last = i + 1 == batches.size();
    ApiOutcome outcome = [&] {
      // Built only now and dropped with this step: one body held at a time.
      Json body = batch_body(std::move(batches[i]), last ? revision : std::nullopt);
      return send_api_request(ApiRequest{.backend = upload.backend,
                                         .method = "POST",
                                         .path = path,
                                         .body = std::move(body),
                                         .passphrase = upload.passphrase,
                                         .idempotent = true,
                                         .cancel = upload.cancel});
    }();
    if (!outcome.ok()) {
      const BackendError& error = outcome.error();
      Json failure = Json::object();
      failure["when"] = upload.when;
      // Any error that is not of message kind is reported with the passphrase text.
      failure["error"] =
          error.kind == BackendError::Kind::kMessage ? error.message : kPassphraseRefused;
      failure["updated"] = updated;
      failure["removed"] = removed_count;
      return failure;
    }
    const Json& answer = outcome.value();
    // A non-object answer adds nothing to the counts or the rejected list.
    if (!answer.is_object()) continue;
    updated += reported_count(answer, "updated");
    removed_count += reported_count(answer, "removed");
    if (auto it = answer.find("rejected"); it != answer.end() && it->is_array()) {
      for (const Json& item : *it) rejected.push_back(item);
    }
    // Only the last answer's revision is kept; a missing or non-string one, or a non-object last
    // answer, leaves the summary's revision null.
    if (last) {
      const std::string* text = string_member(answer, "revision");
      answered_revision = text ? std::optional<std::string>(*text) : std::nullopt;
    }
  }

  Json summary = Json::object();
  summary["when"] = upload.when;
  summary["updated"] = updated;
  summary["removed"] = removed_count;
  summary["revision"] = answered_revision ? Json(*answered_revision) : Json(nullptr);
  summary["rejected"] = std::move(rejected);
  return summary;
}

}  // namespace nv::tessary
