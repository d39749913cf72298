/*
 * Runs one `tessary_evaluate` call as an Evaluation. It resolves the project and passphrase,
 * classifies the service, and fetches the held evidence when needed. It then reconciles that
 * evidence, records a design-only choice, uploads a first source snapshot, or stops to ask the
 * user. Next it builds the request body for the kind of service, posts it and polls while the
 * answer says RUNNING. Finally it uploads the reviewed change, adds local notes to the answer and
 * saves a finished report. The steps share the object's members, so run() must set held_, root_
 * and change_ before the steps that read them.
 */
#include "tessary/tools/evaluate_tool.h"

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/text.h"
#include "tessary/review/change_evidence.h"
#include "tessary/review/design_documents.h"
#include "tessary/review/evidence_files.h"
#include "tessary/review/evidence_upload.h"
#include "tessary/review/report_destination.h"
#include "tessary/review/report_files.h"
#include "tessary/review/repository.h"
#include "tessary/service/api_request.h"
#include "tessary/service/backend.h"
#include "tessary/store/passphrase_vault.h"
#include "tessary/store/session_state.h"
#include "tessary/tools/context_resolution.h"

namespace nv::tessary {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDesignFolderRequired =
    "design_folder is required for extract_design: the folder that holds the design documents. "
    "Ask the user where it is.";
// Returned as the `note` of the first answer once the poll limit is reached.
constexpr const char* kStillRunning =
    "Still running after fifteen minutes. Call tessary_evaluate again to rejoin this evaluation; "
    "it will not start a second one.";
constexpr const char* kCancelled = "The call was cancelled.";

// Only intermediate reviews and design extraction get their own request bodies. Every other
// service, a full review included, is kOther and is sent under the name the agent gave.
enum class Kind { kIntermediate, kExtract, kOther };

// The service as the agent named it, normalised: trimmed, upper-cased, and
// every blank and hyphen an underscore.
Kind classify(std::string_view service) {
  // Example: " review-intermediate" is trimmed, upper-cased and has its hyphen replaced, giving
  // "REVIEW_INTERMEDIATE" and so kIntermediate. "review full" becomes "REVIEW_FULL", which matches
  // nothing and is kOther.
  std::string normal = unicode_upper(trim(service));
  for (char& c : normal) {
    if (c == ' ' || c == '-') c = '_';
  }
  if (normal == "INTERMEDIATE" || normal == "CHANGE_REVIEW" || normal == "REVIEW_INTERMEDIATE" ||
      normal == "INTERMEDIATE_REVIEW") {
    return Kind::kIntermediate;
  }
  if (normal == "EXTRACT_DESIGN" || normal == "DESIGN_EXTRACTION") return Kind::kExtract;
  return Kind::kOther;
}

class RealPollTimer : public PollTimer {
 public:
  bool wait(std::chrono::milliseconds interval, const CancelToken& cancel) override {
    // The token's sleep both waits and tells whether the call was cancelled, and follow() turns a
    // cancellation into the cancelled result.
    return cancel.sleep_for(interval);
  }
};

// One call's working state and the steps that share it.
class Evaluation {
 public:
  // Keeps references to tools, cancel and timer, which must outlive the object. handle_evaluate
  // builds the object and runs it within one expression.
  Evaluation(const TessaryTools& tools, EvaluateParams params, const CancelToken& cancel,
             PollTimer& timer)
      : tools_(tools), params_(std::move(params)), cancel_(cancel), timer_(timer) {}

  mcp::ToolResult run();

 private:
  // Each API call carries the passphrase as merged in run() and the call's cancel token. Only the
  // POST to /evaluate passes idempotent as true.
  ApiOutcome request(std::string method, std::string path, std::optional<Json> body = {},
                     bool idempotent = false) const {
    return send_api_request(ApiRequest{.backend = *tools_.backend,
                                       .method = std::move(method),
                                       .path = std::move(path),
                                       .body = std::move(body),
                                       .passphrase = passphrase_,
                                       .idempotent = idempotent,
                                       .cancel = &cancel_});
  }

  // Uploads under project_ with the same passphrase, with `when` passed along. Callers append the
  // returned summary to evidence_.
  Json upload(std::string when, std::vector<EvidenceFile> files, std::vector<std::string> removed,
              std::optional<std::string> revision) const {
    return upload_evidence(
        EvidenceUpload{*tools_.backend, project_, std::move(when), passphrase_, &cancel_},
        std::move(files), std::move(removed), std::move(revision));
  }

  // The call's repository, found at its first use and then reused, so that
  // every step works from one set of git facts.
  Result<Repository*> repository();
  // Uploads what differs from the held evidence, or notes why it could not.
  void reconcile_held_evidence(const char* when);
  // Step by kind: the evaluation request's body, or the result that ends the call.
  std::variant<Json, mcp::ToolResult> request_body();
  // The source choice: the question for the user, with what would be sent.
  Json source_choice_answer();
  // The evaluation's outcome once it is no longer running, or the result that ends the call.
  std::variant<ApiOutcome, mcp::ToolResult> follow(ApiOutcome answer);
  void save_report(Json& answer);

  const TessaryTools& tools_;
  EvaluateParams params_;
  const CancelToken& cancel_;
  PollTimer& timer_;

  std::string project_;
  std::optional<std::string> passphrase_;
  Kind kind_ = Kind::kOther;
  bool quote_only_ = false;
  bool sync_ = false;
  // The summaries and failure notes of each upload, in order, reported as `evidenceSync`.
  Json evidence_ = Json::array();
  // Filled only when run() fetched the held evidence, which happens for an intermediate review or
  // a sync. reconcile_held_evidence requires it to be set.
  std::optional<HeldEvidence> held_;
  // Set together with held_. repository() opens this folder, so the folder must be set before that
  // step.
  fs::path root_;
  // Caches the outcome of opening the repository, a failure included, so the opening is attempted
  // at most once per call.
  std::optional<Result<Repository>> repository_;
  // Set only for an intermediate review. Its files are uploaded after a finished review, and its
  // note and title go into the answer.
  std::optional<ChangeEvidence> change_;
  // Files left out while collecting design documents, reported as `notSent`.
  std::vector<std::string> document_notes_;
};

mcp::ToolResult Evaluation::run() {
  // Without a backend, nothing is resolved or sent.
  if (!tools_.backend) return mcp::error_result(kNoApiKeyText);
  auto project = begin_project_call(tools_, params_.context, params_.repo_path, params_.passphrase);
  if (!project) return mcp::error_result(project.error().one_line());
  project_ = std::move(project).value();
  // With a session, the given passphrase is merged with what the session holds. Without one, only
  // the given passphrase is used.
  passphrase_ =
      tools_.session ? tools_.session->merge_passphrase(params_.passphrase) : params_.passphrase;
  // True whenever a passphrase is in use after the merge, not only when this call's arguments held
  // one. It is passed to every service_result and gates remembering the passphrase.
  const bool sent = passphrase_.has_value();

  kind_ = classify(params_.service);
  quote_only_ = params_.quote_only.value_or(false);
  // Example: a full review with no `sync_evidence` is kOther and syncs by default. An intermediate
  // review defaults to no sync. Design extraction and quote-only calls never sync, whatever was
  // asked.
  sync_ = !quote_only_ && kind_ != Kind::kExtract &&
          params_.sync_evidence.value_or(kind_ == Kind::kOther);

  // The held evidence is fetched for every intermediate review, since its change is measured
  // against the held revision, and for any sync. A failed fetch ends the call before anything is
  // uploaded.
  if (kind_ == Kind::kIntermediate || sync_) {
    auto folder = repo_folder(params_.repo_path);
    if (!folder) return mcp::error_result(folder.error().one_line());
    root_ = std::move(folder).value();
    ApiOutcome held = request("GET", project_api_path(project_, "/evidence"));
    if (!held.ok()) return service_result(tools_, held, sent);
    held_ = read_held_evidence(held.value());
  }

  // Intermediate reviews are excluded here: their evidence is reconciled in request_body when
  // history was rewritten, and updated from the change after the review. If files are already
  // held, they are reconciled. If none are held, a missing include_source stops the call with the
  // question, false records a design-only note, and true uploads a full snapshot.
  if (sync_ && kind_ != Kind::kIntermediate) {
    if (!held_->files.empty()) {
      reconcile_held_evidence("before the review");
    } else if (!params_.include_source) {
      return mcp::json_result(source_choice_answer());
    } else if (!*params_.include_source) {
      Json note = Json::object();
      note["when"] = "before the review";
      note["note"] = "design only, at the user's choice; no source was sent";
      evidence_.push_back(std::move(note));
    } else {
      auto repository = this->repository();
      if (!repository) return mcp::error_result(repository.error().one_line());
      auto snapshot = source_snapshot(**repository);
      if (!snapshot) return mcp::error_result(snapshot.error().one_line());
      // Read before snapshot->files is moved into the upload.
      uint64_t skipped = snapshot->skipped;
      Json summary = upload("before the review (source sent at the user's choice)",
                            std::move(snapshot->files), {}, std::move(snapshot->revision));
      set_key(summary, "leftOut", skipped);
      evidence_.push_back(std::move(summary));
    }
  }

  // Building the request can itself end the call, for example on a missing design folder or an
  // unreadable repository.
  auto body = request_body();
  if (auto* ended = std::get_if<mcp::ToolResult>(&body)) return std::move(*ended);

  // The only request marked idempotent. The kStillRunning text tells the agent that calling again
  // rejoins this evaluation rather than starting a second one.
  ApiOutcome answer = request("POST", project_api_path(project_, "/evaluate"),
                              std::move(std::get<Json>(body)), /*idempotent=*/true);
  // The passphrase is stored only once the service has accepted the evaluation, and only when both
  // a session and a vault exist.
  if (answer.ok() && sent && tools_.session && tools_.vault) {
    remember_passphrase(*tools_.session, *tools_.vault, project_, *passphrase_);
  }

  auto followed = follow(std::move(answer));
  if (auto* ended = std::get_if<mcp::ToolResult>(&followed)) return std::move(*ended);
  ApiOutcome outcome = std::move(std::get<ApiOutcome>(followed));

  // COMPLETE and NOT_READY both count as finished. Only then, and outside quote-only calls, are
  // the reviewed change's files and deletions uploaded. A failed answer leaves the held evidence
  // as it was.
  bool ready = false;
  if (outcome.ok() && outcome.value().is_object()) {
    const std::string* status = string_member(outcome.value(), "status");
    ready = status && (*status == "COMPLETE" || *status == "NOT_READY");
  }
  if (ready && !quote_only_ && change_) {
    evidence_.push_back(upload("after the review", std::move(change_->files),
                               std::move(change_->deleted), change_->revision));
  }
  if (!outcome.ok()) return service_result(tools_, outcome, sent);

  Json result = std::move(outcome).value();
  // Extras go onto an object answer. A null answer first becomes an empty object, and any other
  // kind of answer gets none of them.
  auto add = [&result](std::string_view key, Json value) {
    if (result.is_null()) result = Json::object();
    if (result.is_object()) set_key(result, key, std::move(value));
  };
  if (!evidence_.empty()) add("evidenceSync", std::move(evidence_));
  if (change_ && change_->note) add("note", *change_->note);
  if (!document_notes_.empty()) add("notSent", document_notes_);
  if (change_) add("changeReviewed", change_->title);

  // A report is saved only for a COMPLETE answer that carries a `report` string. A missing
  // repository folder is noted as `saveError` rather than failing the call.
  if (result.is_object()) {
    const std::string* final_status = string_member(result, "status");
    if (final_status && *final_status == "COMPLETE" && string_member(result, "report")) {
      save_report(result);
    }
  }
  // Wrapped back into an ApiOutcome, so a success passes through the same service_result as a
  // failure.
  return service_result(tools_, ApiOutcome(std::move(result)), sent);
}

Result<Repository*> Evaluation::repository() {
  // Opened lazily, so a call that never needs git facts never opens the repository.
  if (!repository_) repository_ = Repository::open(root_, &cancel_);
  if (!*repository_) return repository_->error();
  return &repository_->value();
}

// Compares the working tree with the held file list, uploads the changed files and reports the
// missing ones as removed. If opening the repository or the comparison fails, the failure is
// recorded as an evidence entry and the review still goes ahead. Requires held_.
void Evaluation::reconcile_held_evidence(const char* when) {
  auto repository = this->repository();
  auto differing = repository ? files_by_path(**repository, held_->files)
                              : Result<FilesByPath>(repository.error());
  if (!differing) {
    Json failure = Json::object();
    failure["when"] = when;
    failure["error"] = differing.error().one_line();
    evidence_.push_back(std::move(failure));
    return;
  }
  evidence_.push_back(upload(when, std::move(differing->files), std::move(differing->missing),
                             std::move(differing->revision)));
}

// Builds the CHOICE_REQUIRED answer. A snapshot failure only fills wouldSend.error, so the user is
// still asked.
Json Evaluation::source_choice_answer() {
  Json would_send = Json::object();
  auto repository = this->repository();
  auto snapshot =
      repository ? source_snapshot(**repository) : Result<SourceSnapshot>(repository.error());
  if (snapshot) {
    would_send["files"] = static_cast<uint64_t>(snapshot->files.size());
    // Whole KiB, rounded down: 5000 bytes shows as 4.
    would_send["kib"] = snapshot->total_bytes / 1024;
    would_send["leftOut"] = snapshot->skipped;
  } else {
    would_send["error"] = snapshot.error().one_line();
  }
  auto option = [](bool include, const char* label, const char* note) {
    Json o = Json::object();
    o["includeSource"] = include;
    o["label"] = label;
    o["note"] = note;
    return o;
  };
  Json answer = Json::object();
  answer["status"] = "CHOICE_REQUIRED";
  answer["question"] =
      "Tessary holds no source for this project. Should the review cover the design only, or "
      "also send the repository's source so the implementation is checked against the design?";
  answer["options"] = Json::array(
      {option(false, "Design only",
              "Reviews the architecture model and the documents already sent. The implementation "
              "is not assessed."),
       option(true, "Design and implementation",
              "Sends the repository's source, test and build files (respecting .gitignore; no "
              "build output, dependencies, lock files or binaries), stored encrypted under the "
              "project's passphrase, and checks the code against the design. Costs more.")});
  answer["wouldSend"] = std::move(would_send);
  answer["instruction"] =
      "Ask the user which they want, then call tessary_evaluate again with include_source set to "
      "their answer. Do not choose for them. Use quote_only to show the price first if they ask.";
  return answer;
}

std::variant<Json, mcp::ToolResult> Evaluation::request_body() {
  Json options = Json::object();
  Json body = Json::object();
  switch (kind_) {
    case Kind::kIntermediate: {
      auto repository = this->repository();
      if (!repository) return mcp::error_result(repository.error().one_line());
      // Passes `base` and the held revision. held_ is always set for an intermediate review,
      // because run() fetched it.
      auto change = change_evidence(**repository, params_.base,
                                    held_ ? held_->revision : std::optional<std::string>());
      if (!change) return mcp::error_result(change.error().one_line());
      change_ = std::move(change).value();
      // When history was rewritten, the held evidence is reconciled first, except on a quote-only
      // call, which uploads nothing.
      if (change_->history_rewritten && !quote_only_) {
        reconcile_held_evidence("history was rewritten");
      }
      body["service"] = "REVIEW_INTERMEDIATE";
      options["changes"] = change_->diff;
      // The summary is the agent's text, otherwise the change's commit subject, otherwise null.
      options["changeSummary"] = params_.change_summary ? Json(*params_.change_summary)
                                 : change_->subject     ? Json(*change_->subject)
                                                        : Json(nullptr);
      options["revision"] = change_->revision;
      options["baseRevision"] = change_->base_commit ? Json(*change_->base_commit) : Json(nullptr);
      break;
    }
    case Kind::kExtract: {
      if (!params_.design_folder || is_blank(*params_.design_folder)) {
        return mcp::error_result(kDesignFolderRequired);
      }
      // A folder the user named whole is taken as given; a relative one must
      // stay beneath the repository, whose links a clone brings along.
      const fs::path folder(*params_.design_folder);
      std::optional<fs::path> repository;
      // Only a relative folder needs the repository folder, and failing to find it ends the call.
      if (!folder.is_absolute()) {
        auto repo = repo_folder(params_.repo_path);
        if (!repo) return mcp::error_result(repo.error().one_line());
        repository = std::move(repo).value();
      }
      auto collected = repository ? collect_design_documents_beneath(*repository, folder)
                                  : collect_design_documents(folder);
      if (!collected) return mcp::error_result(collected.error().one_line());
      document_notes_ = std::move(collected->left_out);
      body["service"] = "EXTRACT_DESIGN";
      options["documents"] = documents_json(collected->documents);
      break;
    }
    case Kind::kOther:
      // Sent exactly as the agent wrote it, untrimmed and in its original case.
      body["service"] = params_.service;
      break;
  }
  if (quote_only_) options["quoteOnly"] = true;
  // An empty options object is left out, so a plain full review sends only its service name.
  if (!options.empty()) body["options"] = std::move(options);
  return body;
}

// Only a successful object answer with status RUNNING and a usable evaluationId is followed.
// Anything else is returned as it came.
std::variant<ApiOutcome, mcp::ToolResult> Evaluation::follow(ApiOutcome answer) {
  if (!answer.ok() || !answer.value().is_object()) return answer;
  const std::string* status = string_member(answer.value(), "status");
  const std::string* id = string_member(answer.value(), "evaluationId");
  // An ID that would name another resource once in the path is not followed.
  if (!status || *status != "RUNNING" || !id || is_unsafe_path_segment(*id)) return answer;

  const std::string path =
      project_api_path(project_, "/evaluations/" + percent_encode_segment(*id));
  // Each round waits first, then asks again. Any status other than RUNNING, a non-object answer or
  // a failed request ends the loop with that answer. 450 rounds of 2 seconds make the fifteen
  // minutes.
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    if (!timer_.wait(kPollInterval, cancel_)) return mcp::error_result(kCancelled);
    ApiOutcome polled = request("GET", path);
    if (polled.ok() && polled.value().is_object()) {
      const std::string* now = string_member(polled.value(), "status");
      if (now && *now == "RUNNING") continue;
    }
    return polled;
  }
  // After the last poll, the first answer goes back with a note as an ending result, which skips
  // the post-review upload, the extras and the report saving in run().
  Json first = std::move(answer).value();
  set_key(first, "note", kStillRunning);
  return mcp::json_result(first);
}

// Finds the repository folder again for the report. Without it, the answer gains saveError and
// nothing is written.
void Evaluation::save_report(Json& answer) {
  auto repo = repo_folder(params_.repo_path);
  if (!repo) {
    set_key(answer, "saveError", repo.error().one_line());
    return;
  }
  if (params_.save_to) {
    // A folder the user named is taken as given.
    save_evaluate_report(answer, ReportsFolder(fs::path(*params_.save_to)), *repo, params_.version,
                         project_);
    return;
  }
  // Without `save_to`, the folder is chosen from the repository and its reason is shown as
  // destinationReason. review_kind_folder then picks the subfolder from the answer.
  ReportDestination destination = default_reports_folder(*repo);
  set_key(answer, "destinationReason", destination.reason);
  // The default folder is reached beneath the repository without following
  // a link: the repository, not the user, put whatever lies there.
  ReportsFolder folder = review_kind_folder(destination, answer);
  save_evaluate_report(answer, folder, *repo, params_.version, project_);
}

}  // namespace

// One stateless timer shared by every call.
PollTimer& real_poll_timer() {
  static RealPollTimer timer;
  return timer;
}

mcp::ToolResult handle_evaluate(const TessaryTools& tools, EvaluateParams params,
                                const CancelToken& cancel, PollTimer& timer) {
  return Evaluation(tools, std::move(params), cancel, timer).run();
}

mcp::CallOutcome call_evaluate(const TessaryTools& tools, const std::optional<Json>& arguments,
                               const mcp::RequestContext& request) {
  return mcp::decode_and_run<EvaluateParams>(
      arguments, decode_evaluate_params, [&](EvaluateParams params) -> mcp::CallOutcome {
        // request.cancel is dereferenced, so the request must carry a token.
        return handle_evaluate(tools, std::move(params), *request.cancel);
      });
}

}  // namespace nv::tessary
