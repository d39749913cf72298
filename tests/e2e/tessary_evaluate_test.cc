// `tessary_evaluate` through the real binary against a fake Tessary service
// and real git repositories: the request each kind of service sends, the
// source choice, the evidence uploads before and after a review, design
// extraction, polling, the saved report files, and every whole-call error.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/fake_service.h"
#include "tests/support/git_repo.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nv::Json;
using nv::to_compact;
using nv::test::Answer;
using nv::test::FakeService;
using nv::test::GitRepo;
using nv::test::json_answer;
using nv::test::ProcessOptions;
using nv::test::read_text;
using nv::test::RecordedRequest;
using nv::test::ServerProcess;
using nv::test::TempDir;
using nv::test::write_text;

// Drives tessary_evaluate through a started server process against FakeService, with a real
// GitRepo as the working folder. Each test writes the chosen contexts with choose, then calls
// start, which hands them to the server; routes on FakeService may be added before or after start
// and are answered in the order registered with on_sequence. Assertions compare the exact tool
// text, the is_error flag, and the ordered "METHOD target" list the service recorded, built with
// lines_of. evidence and sync_body rebuild expected upload bodies, and the additions the server
// makes to an answer are checked by splicing them in after the service's own keys.
constexpr const char* kPrefix = "/apps/tessary/api/mcp/v1";
// The exact text for a folder with no chosen context; WholeCallErrors compares it verbatim.
constexpr const char* kNoChoice =
    "No context has been chosen for this folder. Call `platform_contexts` (action `list`), show "
    "the user the list, and ask which one to use or whether to create a new one. Do not choose "
    "for them. Then call it again with action `select` (or `create`) and `chosen_by_user: true`.";
// Sent under "instruction" both when a passphrase is needed and when one is refused.
constexpr const char* kInstruction =
    "Ask the user for their Architecture Passphrase, then call this tool again with it in the "
    "`passphrase` field.";
// Answer of every call once TESSARY_API_KEY is unset, before any request is made.
constexpr const char* kNoKey =
    "No Tessary API key is set. Call `tessary_setup` to create an account and get one, or set "
    "TESSARY_API_KEY.";
// The evidenceSync entry appended when a full review runs without source at the user's choice;
// spliced into expected texts as raw JSON.
constexpr const char* kDesignOnlyNote =
    R"({"when":"before the review","note":"design only, at the user's choice; no source was sent"})";

// git hash-object ends its output with a newline; stripping every trailing newline leaves the bare
// hash the server sends as contentHash.
std::string without_newline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// One file entry of an evidence upload, built in the key order the expected compact text needs.
Json evidence(const std::string& path, const std::string& content, const std::string& hash) {
  Json file = Json::object();
  file["path"] = path;
  file["content"] = content;
  file["contentHash"] = hash;
  return file;
}

// Expected body of POST /evidence/sync: revision is null on every batch but the last, and removed
// lists paths the service holds that are to be dropped.
Json sync_body(const Json& revision, Json files, Json removed) {
  Json body = Json::object();
  body["revision"] = revision;
  body["files"] = std::move(files);
  body["removed"] = std::move(removed);
  return body;
}

// "METHOD target" of each request, in order.
std::vector<std::string> lines_of(const std::vector<RecordedRequest>& requests) {
  // Empty input gives an empty list, which is what tests expect when no request may be sent.
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

// Fixture owning the repository, a temporary state folder and the server process; server_ stays
// null until start is called.
class TessaryEvaluate : public ::testing::Test {
 protected:
  // root_ and outside_ are read from repo_, which works because repo_ is declared before them;
  // both are canonical so they match the resolved paths the server reports.
  TessaryEvaluate()
      : root_(fs::canonical(repo_.root())), outside_(fs::canonical(repo_.outside())) {}

  // The base URL the server uses, and the top-level key of review-sync-targets.json.
  std::string api_url() const { return service_.base_url() + "/apps/tessary/api"; }
  fs::path state() const { return dir_ / "state"; }

  // A context chosen for the folder, written to contexts.json before start.
  void choose(const fs::path& folder, const std::string& id, const std::string& name = "") {
    Json chosen = Json::object();
    chosen["id"] = id;
    if (!name.empty()) chosen["name"] = name;
    // Keyed by the folder's path string, so a second choose for the same folder replaces the
    // first; only servers started afterwards see it.
    choices_[folder.string()] = chosen;
  }

  // GIT_CONFIG_NOSYSTEM keeps git from reading system config, and GIT_CEILING_DIRECTORIES stops
  // repository discovery at the repository's parent, so outside_ is never found to be inside a
  // repository.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    ProcessOptions options;
    options.env = {{"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_CEILING_DIRECTORIES", root_.parent_path().string()}};
    // Entries from the caller replace the defaults; WithoutAKeyNothingIsSent passes a nullopt for
    // TESSARY_API_KEY.
    for (auto& [k, v] : env) options.env[k] = v;
    // With no repo_path, the server works on this folder, the repository root.
    options.cwd = root_;
    server_ = nv::test::start_tessary_server(service_.base_url(), state(), choices_, options);
  }

  // A nullopt args sends the call with no arguments at all, as the first case of WholeCallErrors
  // needs.
  std::string evaluate(std::optional<Json> args, bool* is_error = nullptr) {
    return server_->call_tool_text("tessary_evaluate", std::move(args), is_error);
  }

  // The request path of a project's endpoint; `segment` as it goes on the wire.
  static std::string api(const std::string& rest, const std::string& segment = "p-1") {
    return std::string(kPrefix) + "/projects/" + segment + rest;
  }

  // The blob hash git computes for the file as it is now in the working tree.
  std::string hash(const std::string& path) const {
    return without_newline(repo_.git({"hash-object", path}));
  }

  // Git's own texts, to compare with what the server sent.
  std::string git_text(const std::vector<std::string>& args) const { return repo_.git(args); }

  // Throws or fails if the server has not written the file yet; only read after a call that
  // records a project's folder.
  std::string targets_text() const { return read_text(state() / "review-sync-targets.json"); }

  FakeService service_;
  GitRepo repo_;
  fs::path root_;
  fs::path outside_;
  // Holds the state folder and any files tests make outside the repository.
  TempDir dir_;
  // Filled by choose and passed to the server at start.
  Json choices_ = Json::object();
  std::unique_ptr<ServerProcess> server_;
};

// ---- the evaluation request of each kind of service ------------------------

TEST_F(TessaryEvaluate, EachServiceIsNormalisedAndSentWithItsBody) {
  // One commit and a clean tree, so an intermediate review has exactly the last commit to cover.
  repo_.write("src/lib.rs", "fn lib() {}\n");
  repo_.write("docs/design.md", "# Design\n");
  const std::string head = repo_.commit_all("first change");
  // The last commit's patch with no header: what the server must send as changes when the evidence
  // names no reviewed revision.
  const std::string diff =
      git_text({"show", "--no-color", "--no-ext-diff", "--no-renames", "--format=", "HEAD", "--"});
  choose(root_, "p-1");
  start();
  // No revision and no files held, so the intermediate review has no base: baseRevision goes as
  // null.
  service_.on("GET", api("/evidence"), json_answer(200, R"({"files":[]})"));
  service_.on("POST", api("/evaluate"), json_answer(200, R"({"status":"QUOTED","credits":2})"));

  Json intermediate = Json::object();
  intermediate["service"] = "REVIEW_INTERMEDIATE";
  intermediate["options"] = Json::object();
  intermediate["options"]["changes"] = diff;
  intermediate["options"]["changeSummary"] = "first change";
  intermediate["options"]["revision"] = head;
  intermediate["options"]["baseRevision"] = nullptr;
  intermediate["options"]["quoteOnly"] = true;
  const std::string intermediate_body = to_compact(intermediate);
  // Document paths are relative to the design folder, so docs/design.md is sent as design.md.
  const std::string design_body =
      R"({"service":"EXTRACT_DESIGN","options":{"documents":[{"path":"design.md",)"
      R"("content":"# Design\n"}],"quoteOnly":true}})";
  const std::string quoted = R"({"status":"QUOTED","credits":2})";
  const std::string quoted_change =
      R"({"status":"QUOTED","credits":2,"changeReviewed":"the last commit"})";

  struct Case {
    Json args;
    bool evidence_request;
    std::string body;
    std::string result;
  };
  // Intermediate and design spellings, whatever their case, blanks, hyphens or wording, each
  // become one canonical name, while a full review's service string is sent exactly as given,
  // leading blank included. Only the intermediate review reads the evidence when quoting; design
  // extraction never does, and a full review skips it when quoting or when sync_evidence is false.
  // With no quote, sync_evidence false leaves the body without options.
  const std::vector<Case> cases = {
      {{{"service", " review-intermediate "}, {"quote_only", true}},
       true,
       intermediate_body,
       quoted_change},
      {{{"service", "Change Review"}, {"quote_only", true}},
       true,
       intermediate_body,
       quoted_change},
      {{{"service", "intermediate"}, {"quote_only", true}}, true, intermediate_body, quoted_change},
      {{{"service", "INTERMEDIATE_REVIEW"}, {"quote_only", true}},
       true,
       intermediate_body,
       quoted_change},
      {{{"service", "design extraction"}, {"design_folder", "docs"}, {"quote_only", true}},
       false,
       design_body,
       quoted},
      {{{"service", "Extract-Design"},
        {"design_folder", (root_ / "docs").string()},
        {"quote_only", true}},
       false,
       design_body,
       quoted},
      {{{"service", "review_full"}, {"quote_only", true}},
       false,
       R"({"service":"review_full","options":{"quoteOnly":true}})",
       quoted},
      // quote_only wins over sync_evidence.
      {{{"service", "REVIEW_FULL"}, {"quote_only", true}, {"sync_evidence", true}},
       false,
       R"({"service":"REVIEW_FULL","options":{"quoteOnly":true}})",
       quoted},
      {{{"service", " review_full"}, {"sync_evidence", false}},
       false,
       R"({"service":" review_full"})",
       quoted},
  };
  // Each case starts from an empty request record, so the expected list holds only that call's
  // requests.
  for (const auto& c : cases) {
    SCOPED_TRACE(to_compact(c.args));
    service_.clear_requests();
    bool is_error = true;
    EXPECT_EQ(evaluate(c.args, &is_error), c.result);
    EXPECT_FALSE(is_error);
    std::vector<std::string> expected;
    if (c.evidence_request) expected.push_back("GET " + api("/evidence"));
    expected.push_back("POST " + api("/evaluate"));
    auto sent = service_.requests();
    // ASSERT, not EXPECT, so sent.back() and sent.front() below read recorded requests.
    ASSERT_EQ(lines_of(sent), expected);
    EXPECT_EQ(sent.back().body, c.body);
    // The evaluation POST carries an Idempotency-Key; the evidence GET before it carries none.
    EXPECT_TRUE(sent.back().header("Idempotency-Key").has_value());
    if (c.evidence_request) {
      EXPECT_FALSE(sent.front().header("Idempotency-Key").has_value());
    }
  }
}

// ---- full reviews: the source choice and the evidence before the review -----

TEST_F(TessaryEvaluate, NothingHeldAsksTheUserBeforeTheSourceIsSent) {
  // package.json with a trailing newline: its size counts toward the KiB figure below.
  const std::string package = R"({"name":"shop","version":"1.4.0"})"
                              "\n";
  const std::string main_rs(2000, 'a');
  repo_.write("package.json", package);
  repo_.write("src/main.rs", main_rs + "\n");
  // Contains a NUL byte, so it is counted as left out rather than sent.
  repo_.write("src/blob.rs", std::string("ab\0cd", 5));  // not text: left out
  repo_.write("notes.bin", "not a source file\n");       // not listed at all
  repo_.commit_all();
  choose(root_, "p-1");
  // The same context is chosen for outside_ so that the calls on it get past the context check and
  // reach the snapshot.
  choose(outside_, "p-1");
  start();
  // A null revision and no files: nothing is held, which is what makes the server ask before
  // sending source.
  service_.on("GET", api("/evidence"), json_answer(200, R"({"revision":null,"files":[]})"));

  // wouldSend is spliced in raw, so it may be the counts object or an error object.
  auto choice = [](const std::string& would_send) {
    return R"({"status":"CHOICE_REQUIRED","question":"Tessary holds no source for this project. )"
           R"(Should the review cover the design only, or also send the repository's source so )"
           R"(the implementation is checked against the design?","options":[{"includeSource":)"
           R"(false,"label":"Design only","note":"Reviews the architecture model and the )"
           R"(documents already sent. The implementation is not assessed."},{"includeSource":true,)"
           R"("label":"Design and implementation","note":"Sends the repository's source, test and )"
           R"(build files (respecting .gitignore; no build output, dependencies, lock files or )"
           R"(binaries), stored encrypted under the project's passphrase, and checks the code )"
           R"(against the design. Costs more."}],"wouldSend":)" +
           would_send +
           R"(,"instruction":"Ask the user which they want, then call tessary_evaluate again with )"
           R"(include_source set to their answer. Do not choose for them. Use quote_only to show )"
           R"(the price first if they ask."})";
  };
  // Only the two text files count: package.json with its newline plus main.rs with its newline, a
  // little under 2048 bytes, so integer division by 1024 gives 1.
  const uint64_t bytes = package.size() + main_rs.size() + 1;
  ASSERT_EQ(bytes / 1024, 1u);  // 2036 bytes: whole KiB, rounded down

  bool is_error = true;
  // Two files would be sent and blob.rs is left out; notes.bin is not counted anywhere.
  EXPECT_EQ(evaluate(Json{{"service", "review_full"}}, &is_error),
            choice(R"({"files":2,"kib":1,"leftOut":1})"));
  EXPECT_FALSE(is_error);

  // A snapshot that cannot be taken is described, not a failure...
  const std::string not_a_repository =
      outside_.string() + " is not inside a git repository, so there is no change to review.";
  Json outside_args{{"service", "review_full"}, {"repo_path", outside_.string()}};
  // Without include_source, a snapshot that fails is reported inside the question instead of
  // ending the call.
  EXPECT_EQ(evaluate(outside_args, &is_error),
            choice(to_compact(Json{{"error", not_a_repository}})));
  EXPECT_FALSE(is_error);

  // ...until the user has said to send it.
  outside_args["include_source"] = true;
  // With include_source true, the same failure ends the whole call as an error.
  EXPECT_EQ(evaluate(outside_args, &is_error), not_a_repository);
  EXPECT_TRUE(is_error);

  // Only the evidence was asked for: nothing uploaded, no evaluation.
  EXPECT_EQ(lines_of(service_.requests()), std::vector<std::string>(3, "GET " + api("/evidence")));
}

// include_source false lets a full review go ahead with nothing held and no upload.
TEST_F(TessaryEvaluate, DesignOnlyAtTheUsersChoiceSendsNoSource) {
  repo_.write("src/main.rs", "fn main() {}\n");
  repo_.commit_all();
  choose(root_, "p-1");
  start();
  service_.on("GET", api("/evidence"), json_answer(200, R"({"files":[]})"));
  // Complete, but without a report to save.
  service_.on("POST", api("/evaluate"), json_answer(200, R"({"status":"COMPLETE","score":71})"));

  bool is_error = true;
  EXPECT_EQ(
      evaluate(Json{{"service", "review_full"}, {"include_source", false}}, &is_error),
      std::string(R"({"status":"COMPLETE","score":71,"evidenceSync":[)") + kDesignOnlyNote + "]}");
  EXPECT_FALSE(is_error);
  auto sent = service_.requests();
  EXPECT_EQ(lines_of(sent),
            (std::vector<std::string>{"GET " + api("/evidence"), "POST " + api("/evaluate")}));
  // No options at all: include_source is not passed on in the body.
  EXPECT_EQ(sent.back().body, R"({"service":"review_full"})");
  // The answer is complete but has no report, so no reviews folder is made.
  EXPECT_FALSE(fs::exists(root_ / "reviews"));
}

TEST_F(TessaryEvaluate, SendsTheSnapshotInBatchesThenSavesTheReport) {
  // No trailing newline here, so package.json is 33 bytes.
  const std::string package = R"({"name":"shop","version":"1.4.0"})";
  // Three files of 250000 bytes: package.json plus two of them is 500033 bytes, and adding the
  // third gives 750033, more than 614400 bytes (600 KiB), so the third starts a new batch.
  const std::string big(250000, 'x');
  repo_.write("package.json", package);
  for (const char* name : {"src/a.rs", "src/b.rs", "src/c.rs"}) repo_.write(name, big);
  const std::string head = repo_.commit_all();
  choose(root_, "p-1");
  start();
  service_.on("GET", api("/evidence"), json_answer(200, R"({"revision":null,"files":[]})"));
  // Answers go out in order, one per batch.
  service_.on_sequence(
      "POST", api("/evidence/sync"),
      {json_answer(200, R"({"updated":3})"),
       json_answer(
           200,
           R"({"updated":1,"revision":"r-2","rejected":[{"path":"src/c.rs","why":"long"}]})")});
  const std::string answer =
      R"({"status":"COMPLETE","service":"REVIEW_FULL","evaluationId":"ev-7",)"
      R"("evaluatedAt":"2025-03-14T09:26:53.120Z","modelVersion":4,"report":"# Review\n\nAll good."})";
  service_.on("POST", api("/evaluate"), json_answer(200, answer));

  bool is_error = true;
  std::string text =
      evaluate(Json{{"service", "review_full"}, {"include_source", true}}, &is_error);
  EXPECT_FALSE(is_error);
  // The file name is evaluatedAt with its colons turned into hyphens and its fraction dropped,
  // then the service name in lower case, under reviews/full.
  const fs::path saved = root_ / "reviews" / "full" / "2025-03-14T09-26-53Z-review_full.md";
  Json tail = Json::object();
  // One entry for the upload before the review: updated is the sum over batches, 3 + 1 = 4, while
  // revision and rejected come from the last batch's answer.
  tail["evidenceSync"] = Json::parse(
      R"x([{"when":"before the review (source sent at the user's choice)","updated":4,"removed":0,)x"
      R"("revision":"r-2","rejected":[{"path":"src/c.rs","why":"long"}],"leftOut":0}])");
  tail["destinationReason"] = "inside the git repository " + root_.string();
  tail["savedTo"] = saved.string();
  tail["projectVersion"] = "1.4.0";
  tail["versionSource"] = "package.json";
  // The server's additions follow the service's own keys: the answer without its closing brace, a
  // comma, then the tail without its opening brace.
  EXPECT_EQ(text, answer.substr(0, answer.size() - 1) + "," + to_compact(tail).substr(1));

  // Build files first; the third large file would pass 600 KiB, so it starts
  // the second batch, which alone carries the revision.
  auto sent = service_.requests();
  ASSERT_EQ(lines_of(sent), (std::vector<std::string>{
                                "GET " + api("/evidence"), "POST " + api("/evidence/sync"),
                                "POST " + api("/evidence/sync"), "POST " + api("/evaluate")}));
  EXPECT_EQ(sent[1].body, to_compact(sync_body(
                              nullptr,
                              Json::array({evidence("package.json", package, hash("package.json")),
                                           evidence("src/a.rs", big, hash("src/a.rs")),
                                           evidence("src/b.rs", big, hash("src/b.rs"))}),
                              Json::array())));
  EXPECT_EQ(sent[2].body,
            to_compact(sync_body(head, Json::array({evidence("src/c.rs", big, hash("src/c.rs"))}),
                                 Json::array())));
  // Each batch has its own Idempotency-Key, so the service cannot take the second for a repeat of
  // the first.
  EXPECT_NE(sent[1].header("Idempotency-Key"), sent[2].header("Idempotency-Key"));
  // Sending source at the user's choice adds no option to the evaluation body.
  EXPECT_EQ(sent[3].body, R"({"service":"review_full"})");

  // Front matter built from the answer, the project id and the version read from package.json; the
  // report gets a final newline.
  EXPECT_EQ(read_text(saved),
            "---\nservice: REVIEW_FULL\nproject_version: 1.4.0\nversion_source: package.json\n"
            "reviewed_at: 2025-03-14T09:26:53.120Z\narchitecture_model_version: 4\n"
            "project_id: p-1\nevaluation_id: ev-7\n---\n\n# Review\n\nAll good.\n");
}

TEST_F(TessaryEvaluate, HeldEvidenceIsBroughtUpToDateBeforeAFullReview) {
  repo_.write("src/same.rs", "same\n");
  repo_.write("src/changed.rs", "new\n");
  const std::string head = repo_.commit_all();
  choose(root_, "p-1");
  choose(outside_, "p-1");
  start();
  Json held = Json::object();
  held["revision"] = "r0";
  // src/same.rs matches its hash and is not sent again; src/changed.rs differs and is sent;
  // src/gone.rs is not in the repository and is removed; ../escape.rs has no hash and is removed
  // as given.
  held["files"] = Json::array({Json{{"path", "src/same.rs"}, {"contentHash", hash("src/same.rs")}},
                               Json{{"path", "src/changed.rs"}, {"contentHash", "0000"}},
                               Json{{"path", "src/gone.rs"}, {"contentHash", "1111"}},
                               Json{{"path", "../escape.rs"}}});
  service_.on("GET", api("/evidence"), json_answer(200, to_compact(held)));
  service_.on("POST", api("/evidence/sync"),
              json_answer(200, R"({"updated":1,"removed":2,"revision":"r1"})"));
  // An empty answer becomes an object that holds what was added.
  service_.on("POST", api("/evaluate"), json_answer(200, ""));

  bool is_error = true;
  EXPECT_EQ(evaluate(Json{{"service", "review_full"}, {"passphrase", "pw"}}, &is_error),
            R"({"evidenceSync":[{"when":"before the review","updated":1,"removed":2,)"
            R"("revision":"r1","rejected":[]}]})");
  EXPECT_FALSE(is_error);
  auto sent = service_.requests();
  ASSERT_EQ(lines_of(sent),
            (std::vector<std::string>{"GET " + api("/evidence"), "POST " + api("/evidence/sync"),
                                      "POST " + api("/evaluate")}));
  EXPECT_EQ(sent[1].body,
            to_compact(sync_body(
                head, Json::array({evidence("src/changed.rs", "new\n", hash("src/changed.rs"))}),
                Json::array({"src/gone.rs", "../escape.rs"}))));
  // The passphrase goes with every request of the call, and with later calls
  // that give none.
  for (const auto& request : sent) EXPECT_EQ(request.header("X-Architecture-Passphrase"), "pw");

  // A comparison that fails is noted; the review goes on.
  service_.clear_requests();
  // This call gives no passphrase, yet both requests below still send the one given earlier.
  EXPECT_EQ(
      evaluate(Json{{"service", "review_full"}, {"repo_path", outside_.string()}}, &is_error),
      to_compact(Json{
          {"evidenceSync",
           Json::array({Json{{"when", "before the review"},
                             {"error", outside_.string() + " is not inside a git repository, so "
                                                           "there is no change to review."}}})}}));
  EXPECT_FALSE(is_error);
  sent = service_.requests();
  EXPECT_EQ(lines_of(sent),
            (std::vector<std::string>{"GET " + api("/evidence"), "POST " + api("/evaluate")}));
  for (const auto& request : sent) EXPECT_EQ(request.header("X-Architecture-Passphrase"), "pw");
}

// ---- intermediate reviews -------------------------------------------------------

TEST_F(TessaryEvaluate, ReviewsTheChangeSinceTheLastReviewedRevisionAndUploadsItAfter) {
  // first holds a.rs and b.rs; second changes a.rs, deletes b.rs and adds c.rs, leaving the tree
  // clean.
  repo_.write("src/a.rs", "one\n");
  repo_.write("src/b.rs", "bee\n");
  const std::string first = repo_.commit_all("first");
  repo_.write("src/a.rs", "two\n");
  fs::remove(root_ / "src/b.rs");
  repo_.write("src/c.rs", "sea\n");
  const std::string second = repo_.commit_all("second");
  // The diff from first to the working tree, which equals second here: the change since the
  // revision the evidence reflects.
  const std::string diff =
      git_text({"diff", "--no-color", "--no-ext-diff", "--no-renames", first, "--"});
  choose(root_, "p-1");
  start();
  // The evidence names first as its revision, so first becomes the base of the change.
  service_.on("GET", api("/evidence"),
              json_answer(200, R"({"revision":")" + first +
                                   R"(","files":[{"path":"src/a.rs","contentHash":"x"}]})"));
  // Asked for only after the evaluation; its answer becomes an entry marked after the review.
  service_.on("POST", api("/evidence/sync"),
              json_answer(200, R"({"updated":2,"removed":1,"revision":"r9"})"));
  // Not complete: the evidence is updated, but nothing is saved.
  service_.on("POST", api("/evaluate"),
              json_answer(200, R"({"status":"NOT_READY","evaluationId":"ev-2","report":"later"})"));

  // sync_evidence has no effect on an intermediate review; an empty summary
  // is sent as it is.
  bool is_error = true;
  std::string text = evaluate(
      Json{{"service", "review_intermediate"}, {"sync_evidence", true}, {"change_summary", ""}},
      &is_error);
  EXPECT_FALSE(is_error);
  // The change is described with the first ten characters of the base commit.
  const std::string title =
      "all changes since the last reviewed revision (" + first.substr(0, 10) + ")";
  EXPECT_EQ(text, R"({"status":"NOT_READY","evaluationId":"ev-2","report":"later",)"
                  R"("evidenceSync":[{"when":"after the review","updated":2,"removed":1,)"
                  R"("revision":"r9","rejected":[]}],"changeReviewed":")" +
                      title + R"("})");

  auto sent = service_.requests();
  ASSERT_EQ(lines_of(sent),
            (std::vector<std::string>{"GET " + api("/evidence"), "POST " + api("/evaluate"),
                                      "POST " + api("/evidence/sync")}));
  Json body = Json::object();
  body["service"] = "REVIEW_INTERMEDIATE";
  body["options"] = Json::object();
  body["options"]["changes"] = diff;
  body["options"]["changeSummary"] = "";
  body["options"]["revision"] = second;
  body["options"]["baseRevision"] = first;
  EXPECT_EQ(sent[1].body, to_compact(body));
  // The upload after the review follows the change itself: a.rs and c.rs sent, b.rs removed,
  // although only a.rs was held.
  EXPECT_EQ(sent[2].body,
            to_compact(sync_body(second,
                                 Json::array({evidence("src/a.rs", "two\n", hash("src/a.rs")),
                                              evidence("src/c.rs", "sea\n", hash("src/c.rs"))}),
                                 Json::array({"src/b.rs"}))));
  // NOT_READY is not complete, so nothing is saved.
  EXPECT_FALSE(fs::exists(root_ / "reviews"));
}

TEST_F(TessaryEvaluate, RewrittenHistoryIsReconciledAndNoted) {
  repo_.write("src/a.rs", "one\n");
  const std::string head = repo_.commit_all("first");
  // Left uncommitted, so the tree is dirty and the change covers it.
  repo_.write("src/a.rs", "two\n");  // uncommitted
  const std::string diff =
      git_text({"diff", "--no-color", "--no-ext-diff", "--no-renames", "HEAD", "--"});
  choose(root_, "p-1");
  start();
  // A revision with a dirty suffix whose commit is not in this repository: the server takes this
  // as rewritten history.
  service_.on("GET", api("/evidence"),
              json_answer(200, R"({"revision":"0123456789abcdef0123456789abcdef01234567+dirty.1",)"
                               R"("files":[{"path":"src/a.rs","contentHash":"old"}]})"));
  // First answer for the reconcile before the review, second for the upload after it.
  service_.on_sequence("POST", api("/evidence/sync"),
                       {json_answer(200, R"({"updated":1,"revision":"r1"})"),
                        json_answer(200, R"({"updated":1,"revision":"r2"})")});
  service_.on("POST", api("/evaluate"),
              json_answer(200, R"({"note":"from the service","status":"NOT_READY"})"));
  // Names the held revision by its first twelve characters.
  const std::string note =
      "The revision the evidence reflects (0123456789ab) is not in this repository, so history "
      "was rewritten. The evidence was reconciled with the files as they are now, and this "
      "review covers the uncommitted changes or the last commit.";

  bool is_error = true;
  std::string text = evaluate(Json{{"service", "review_intermediate"}}, &is_error);
  EXPECT_FALSE(is_error);
  auto sent = service_.requests();
  // Reconcile, review, then upload: the evidence is brought in line with the current files before
  // the change is reviewed.
  ASSERT_EQ(lines_of(sent), (std::vector<std::string>{
                                "GET " + api("/evidence"), "POST " + api("/evidence/sync"),
                                "POST " + api("/evaluate"), "POST " + api("/evidence/sync")}));
  // The revision of a dirty tree is the HEAD commit with a digest.
  const std::string revision = Json::parse(sent[1].body)["revision"].get<std::string>();
  // The dirty revision starts with the HEAD commit and "+dirty."; its digest part is not checked.
  EXPECT_EQ(revision.rfind(head + "+dirty.", 0), 0u) << revision;
  const Json a_rs = evidence("src/a.rs", "two\n", hash("src/a.rs"));
  EXPECT_EQ(sent[1].body, to_compact(sync_body(revision, Json::array({a_rs}), Json::array())));
  Json body = Json::object();
  body["service"] = "REVIEW_INTERMEDIATE";
  body["options"] = Json::object();
  body["options"]["changes"] = diff;
  // No summary given and no commit to take one from, so changeSummary and baseRevision go as null.
  body["options"]["changeSummary"] = nullptr;
  body["options"]["revision"] = revision;
  body["options"]["baseRevision"] = nullptr;
  EXPECT_EQ(sent[2].body, to_compact(body));
  EXPECT_EQ(sent[3].body, to_compact(sync_body(revision, Json::array({a_rs}), Json::array())));
  // The change's note takes the place of the service's own.
  Json expected = Json::object();
  expected["note"] = note;
  expected["status"] = "NOT_READY";
  expected["evidenceSync"] = Json::parse(
      R"([{"when":"history was rewritten","updated":1,"removed":0,"revision":"r1","rejected":[]},)"
      R"({"when":"after the review","updated":1,"removed":0,"revision":"r2","rejected":[]}])");
  expected["changeReviewed"] = "uncommitted changes";
  EXPECT_EQ(text, to_compact(expected));

  // A quote gathers the same change but uploads nothing, even for an answer
  // that says complete.
  service_.clear_requests();
  // Replaces the earlier route, so this call gets the COMPLETE answer.
  service_.on("POST", api("/evaluate"), json_answer(200, R"({"status":"COMPLETE","credits":3})"));
  text = evaluate(Json{{"service", "review_intermediate"}, {"quote_only", true}}, &is_error);
  EXPECT_FALSE(is_error);
  expected = Json::object();
  expected["status"] = "COMPLETE";
  expected["credits"] = 3;
  expected["note"] = note;
  expected["changeReviewed"] = "uncommitted changes";
  // A quote adds no evidenceSync key, only the note and the change description.
  EXPECT_EQ(text, to_compact(expected));
  sent = service_.requests();
  // No reconcile and no upload: only the evidence read and the evaluation.
  ASSERT_EQ(lines_of(sent),
            (std::vector<std::string>{"GET " + api("/evidence"), "POST " + api("/evaluate")}));
  body["options"]["quoteOnly"] = true;
  EXPECT_EQ(sent[1].body, to_compact(body));
}

// ---- design extraction -------------------------------------------------------------

TEST_F(TessaryEvaluate, DesignExtractionSendsTheDocumentsAndNamesWhatWasLeftOut) {
  repo_.write("src/main.rs", "fn main() {}\n");
  repo_.commit_all();
  const fs::path design = root_ / "design";
  write_text(design / "README.md", "# Shop\n");
  write_text(design / "flows" / "order.puml", "@startuml\n@enduml\n");
  write_text(design / "empty.md", "");
  // One byte over 256 KiB (262144 bytes), so it is left out.
  write_text(design / "big.md", std::string(262145, 'b'));
  // Files under node_modules are neither sent nor named as left out.
  write_text(design / "node_modules" / "dep.md", "# not ours\n");
  // Not a regular file: never found, never read (reading it would block).
  ASSERT_EQ(::mkfifo((design / "pipe.md").c_str(), 0600), 0);
  choose(root_, "p-1");
  start();
  const std::string answer =
      R"({"status":"COMPLETE","service":"EXTRACT_DESIGN","evaluationId":"ev-d",)"
      R"("evaluatedAt":"2025-03-14","report":"# Found 2 components"})";
  service_.on("POST", api("/evaluate"), json_answer(200, answer));

  bool is_error = true;
  // Design extraction reads no evidence, so only the evaluation POST is routed.
  std::string text = evaluate(Json{{"service", "extract_design"},
                                   {"design_folder", "design"},
                                   {"repo_path", root_.string()}},
                              &is_error);
  EXPECT_FALSE(is_error);
  // A design extraction has no review-kind subfolder; no build file gives no version.
  Json tail = Json::object();
  // Left-out files are named with the reason, in name order.
  tail["notSent"] = Json::array({"big.md (over 256 KiB)", "empty.md (empty)"});
  tail["destinationReason"] = "inside the git repository " + root_.string();
  // Saved straight under reviews, named from the date-only evaluatedAt and the service in lower
  // case.
  tail["savedTo"] = (root_ / "reviews" / "2025-03-14-extract_design.md").string();
  tail["projectVersion"] = "unknown";
  tail["versionSource"] = "not found";
  EXPECT_EQ(text, answer.substr(0, answer.size() - 1) + "," + to_compact(tail).substr(1));

  auto sent = service_.requests();
  ASSERT_EQ(lines_of(sent), (std::vector<std::string>{"POST " + api("/evaluate")}));
  // Documents in byte order of their relative paths, so README.md comes before flows/order.puml.
  EXPECT_EQ(
      sent[0].body,
      R"({"service":"EXTRACT_DESIGN","options":{"documents":[{"path":"README.md",)"
      R"("content":"# Shop\n"},{"path":"flows/order.puml","content":"@startuml\n@enduml\n"}]}})");
  // An explicit repo_path is recorded as the project's folder.
  EXPECT_EQ(Json::parse(targets_text()),
            Json::parse(to_compact(Json{{api_url(), Json{{"p-1", root_.string()}}}})));
}

// ---- polling ---------------------------------------------------------------------------

TEST_F(TessaryEvaluate, PollsARunningEvaluationAndSavesItsReport) {
  repo_.write("src/a.rs", "one\n");
  const std::string parent = repo_.commit_all("first");
  repo_.write("src/a.rs", "two\n");
  const std::string head = repo_.commit_all("Make a two");
  // IDs with a control character, a blank and a slash: one encoded segment
  // each in the paths, and no control character in the saved front matter.
  const std::string project = "p\x01 x/y";
  // The same id percent-encoded as one path segment, as the server must send it.
  const std::string segment = "p%01%20x%2Fy";
  choose(root_, project);
  start();
  service_.on("GET", api("/evidence", segment), json_answer(200, R"({"files":[]})"));
  service_.on("POST", api("/evaluate", segment),
              json_answer(200, R"({"status":"RUNNING","evaluationId":"ev\u0001 1/x"})"));
  const std::string complete =
      R"({"status":"COMPLETE","service":"REVIEW_INTERMEDIATE","evaluationId":"ev\u0001 1/x",)"
      R"("evaluatedAt":"2025-03-14T09:26:53Z","modelVersion":{"v":"3"},"report":"# Drift\n"})";
  service_.on("GET", api("/evaluations/ev%01%201%2Fx", segment), json_answer(200, complete));
  // The upload after the review only starts once the poll returns complete.
  service_.on("POST", api("/evidence/sync", segment),
              json_answer(200, R"({"updated":1,"revision":"r3"})"));

  bool is_error = true;
  std::string text =
      evaluate(Json{{"service", "review_intermediate"}, {"passphrase", "pw"}}, &is_error);
  EXPECT_FALSE(is_error);
  const fs::path saved =
      root_ / "reviews" / "intermediate" / "2025-03-14T09-26-53Z-review_intermediate.md";
  Json tail = Json::object();
  tail["evidenceSync"] = Json::parse(
      R"([{"when":"after the review","updated":1,"removed":0,"revision":"r3","rejected":[]}])");
  tail["changeReviewed"] = "the last commit";
  tail["destinationReason"] = "inside the git repository " + root_.string();
  tail["savedTo"] = saved.string();
  tail["projectVersion"] = "unknown";
  tail["versionSource"] = "not found";
  EXPECT_EQ(text, complete.substr(0, complete.size() - 1) + "," + to_compact(tail).substr(1));
  // project_id and evaluation_id lose their control character in the front matter but keep the
  // blank and slash.
  EXPECT_EQ(read_text(saved),
            "---\nservice: REVIEW_INTERMEDIATE\nproject_version: unknown\n"
            "version_source: not found\nreviewed_at: 2025-03-14T09:26:53Z\n"
            "architecture_model_version: {\"v\":\"3\"}\nproject_id: p x/y\n"
            "evaluation_id: ev 1/x\n---\n\n# Drift\n\n");

  auto sent = service_.requests();
  ASSERT_EQ(lines_of(sent),
            (std::vector<std::string>{"GET " + api("/evidence", segment),
                                      "POST " + api("/evaluate", segment),
                                      "GET " + api("/evaluations/ev%01%201%2Fx", segment),
                                      "POST " + api("/evidence/sync", segment)}));
  Json body = Json::parse(sent[1].body);
  // With nothing held, the change is the last commit: its message is the summary and its parent
  // the base.
  EXPECT_EQ(body["options"]["changeSummary"], "Make a two");
  EXPECT_EQ(body["options"]["revision"], head);
  EXPECT_EQ(body["options"]["baseRevision"], parent);
  EXPECT_EQ(sent[3].body, to_compact(sync_body(
                              head, Json::array({evidence("src/a.rs", "two\n", hash("src/a.rs"))}),
                              Json::array())));
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("X-Architecture-Passphrase"), "pw") << request.target;
    // Every POST has an Idempotency-Key; the GETs, including the poll, have none.
    EXPECT_EQ(request.header("Idempotency-Key").has_value(), request.method == "POST")
        << request.target;
  }
  // The working folder is recorded, not as one the user named.
  EXPECT_EQ(Json::parse(targets_text()),
            Json::parse(to_compact(Json{{api_url(), Json{{project, root_.string()}}}})));
}

TEST_F(TessaryEvaluate, AFailedPollIsTheOutcomeAndOtherCallsGoOnMeanwhile) {
  repo_.write("src/a.rs", "one\n");
  repo_.commit_all("first");
  choose(root_, "p-1");
  start();
  service_.on("GET", api("/evidence"), json_answer(200, R"({"files":[]})"));
  service_.on("POST", api("/evaluate"),
              json_answer(200, R"({"status":"RUNNING","evaluationId":"ev-1"})"));
  service_.on("GET", api("/evaluations/ev-1"),
              json_answer(500, R"({"code":"BOOM","message":"down"})"));

  // Sent without waiting, so this call can be left waiting on its poll while another is made.
  Json slow = {
      {"jsonrpc", "2.0"},
      {"id", "slow"},
      {"method", "tools/call"},
      {"params",
       {{"name", "tessary_evaluate"}, {"arguments", {{"service", "review_intermediate"}}}}}};
  server_->send(slow);
  // Once the first call has its answer and waits to poll, another call is answered.
  while (service_.requests_to("POST", api("/evaluate")).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Replaces the route so the second call's evaluation gets a quote, not RUNNING.
  service_.on("POST", api("/evaluate"), json_answer(200, R"({"status":"QUOTED"})"));
  bool is_error = true;
  EXPECT_EQ(evaluate(Json{{"service", "review_full"}, {"quote_only", true}}, &is_error),
            R"({"status":"QUOTED"})");
  EXPECT_FALSE(is_error);

  // The failed poll is the outcome; the change is not uploaded after it.
  Json answer = server_->wait_for("slow");
  // The poll's 500 answer becomes the whole call's error text, with code and message.
  EXPECT_EQ(to_compact(answer["result"]),
            R"({"content":[{"type":"text","text":"Tessary returned 500 Internal Server Error )"
            R"(BOOM: down"}],"isError":true})");
  auto sent = service_.requests();
  // The poll is the last request: no upload follows a failed poll.
  EXPECT_EQ(sent.back().method + " " + sent.back().target, "GET " + api("/evaluations/ev-1"));
  // The second call was answered first.
  auto lines = server_->stdout_lines();
  // Index of the first stdout line containing the text, or the number of lines when none does.
  auto line_of = [&](const std::string& part) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
           lines.begin();
  };
  // The quote was written to stdout before the slow call's answer.
  EXPECT_LT(line_of("QUOTED"), line_of(R"("id":"slow")"));
  EXPECT_TRUE(service_.requests_to("POST", api("/evidence/sync")).empty());
}

TEST_F(TessaryEvaluate, ACancelledCallStopsPollingWhileOthersGoOn) {
  choose(root_, "p-1");
  start();
  // The three calls get ev-a, ev-b and ev-c in the order their evaluations arrive.
  service_.on_sequence("POST", api("/evaluate"),
                       {json_answer(200, R"({"status":"RUNNING","evaluationId":"ev-a"})"),
                        json_answer(200, R"({"status":"RUNNING","evaluationId":"ev-b"})"),
                        json_answer(200, R"({"status":"RUNNING","evaluationId":"ev-c"})")});
  // ev-b is still running at the first poll and failed at the second.
  service_.on_sequence(
      "GET", api("/evaluations/ev-b"),
      {json_answer(200, R"({"status":"RUNNING"})"), json_answer(200, R"({"status":"FAILED"})")});
  // A poll of ev-c is never answered, so the transfer is still open when the call is cancelled.
  Answer never;
  never.never = true;
  service_.on("GET", api("/evaluations/ev-c"), never);
  // sync_evidence false: no evidence is read or uploaded, so only evaluations and polls are sent.
  auto call = [&](const std::string& id) {
    server_->send(Json{{"jsonrpc", "2.0"},
                       {"id", id},
                       {"method", "tools/call"},
                       {"params",
                        {{"name", "tessary_evaluate"},
                         {"arguments", {{"service", "review_full"}, {"sync_evidence", false}}}}}});
  };
  auto cancel = [&](const std::string& id) {
    server_->send(Json{{"jsonrpc", "2.0"},
                       {"method", "notifications/cancelled"},
                       {"params", {{"requestId", id}, {"reason", "the user gave up"}}}});
  };

  // Cancelled while it waits for its first poll.
  call("a");
  // Waits until a's evaluation is received, so the cancel arrives while it waits to poll.
  ASSERT_TRUE(service_.wait_for_requests("POST", api("/evaluate"), 1));
  cancel("a");
  // Another call, started later, polls twice, 2 s apart.
  call("b");
  // Waits until b's evaluation is received before starting c, so the evaluation answers keep their
  // order.
  ASSERT_TRUE(service_.wait_for_requests("POST", api("/evaluate"), 2));
  // A third is cancelled while its poll is under way: the transfer is dropped.
  call("c");
  ASSERT_TRUE(service_.wait_for_requests("GET", api("/evaluations/ev-c"), 1));
  cancel("c");
  // The service sees the open poll of ev-c dropped once the call is cancelled.
  ASSERT_TRUE(service_.wait_for_abandoned(1));
  // The server still answers other requests while b is polling.
  EXPECT_TRUE(server_->request("ping").contains("result"));

  Json b = server_->wait_for("b");
  // The polled FAILED answer is returned as it is.
  EXPECT_EQ(b["result"]["content"][0]["text"], R"({"status":"FAILED"})");
  EXPECT_EQ(service_.requests_to("GET", api("/evaluations/ev-b")).size(), 2u);
  // The first call's poll was due before either of those: it was never sent.
  EXPECT_TRUE(service_.requests_to("GET", api("/evaluations/ev-a")).empty());
  // Cancelled calls are never answered.
  for (const auto& line : server_->stdout_lines()) {
    EXPECT_EQ(line.find(R"("id":"a")"), std::string::npos) << line;
    EXPECT_EQ(line.find(R"("id":"c")"), std::string::npos) << line;
  }
}

// Each case's RUNNING answer cannot be polled, so it comes back at once with only the design-only
// note added.
TEST_F(TessaryEvaluate, AnswersThatCannotBeFollowedAreReturnedAtOnce) {
  choose(root_, "p-1");
  start();
  service_.on("GET", api("/evidence"), json_answer(200, R"({"files":[]})"));
  struct Case {
    std::string answer;
    std::string result;
  };
  const std::string added = std::string(R"("evidenceSync":[)") + kDesignOnlyNote + "]}";
  // Lower-case running is not followed, nor an id that is a number or absent, nor an id of "." or
  // "..".
  const std::vector<Case> cases = {
      {R"({"status":"running","evaluationId":"ev-1"})",
       R"({"status":"running","evaluationId":"ev-1",)" + added},
      {R"({"status":"RUNNING","evaluationId":7})",
       R"({"status":"RUNNING","evaluationId":7,)" + added},
      {R"({"status":"RUNNING"})", R"({"status":"RUNNING",)" + added},
      // These would name another resource in the path.
      {R"({"status":"RUNNING","evaluationId":"."})",
       R"({"status":"RUNNING","evaluationId":".",)" + added},
      {R"({"status":"RUNNING","evaluationId":".."})",
       R"({"status":"RUNNING","evaluationId":"..",)" + added},
      // An answer that cannot take the additions comes back as it is.
      {R"([1,2])", R"([1,2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    service_.clear_requests();
    service_.on("POST", api("/evaluate"), json_answer(200, c.answer));
    bool is_error = true;
    EXPECT_EQ(evaluate(Json{{"service", "review_full"}, {"include_source", false}}, &is_error),
              c.result);
    EXPECT_FALSE(is_error);
    EXPECT_EQ(lines_of(service_.requests()),
              (std::vector<std::string>{"GET " + api("/evidence"), "POST " + api("/evaluate")}));
  }
}

// ---- report files ------------------------------------------------------------------------

TEST_F(TessaryEvaluate, ReportFilesGoWhereTheCallSaysWithTheProjectVersion) {
  // Gives the project version and its source for the cases that give no version.
  repo_.write("Cargo.toml", "[package]\nname = \"shop\"\nversion = \"0.3.1\"\n");
  repo_.commit_all();
  choose(root_, "p-1");
  choose(outside_, "p-1");
  start();
  // Not created beforehand, so the first case must create it.
  const fs::path out = dir_ / "out";  // not there yet: created
  const std::string name = "2025-03-14T09-26-53Z-review_full.md";
  // Every answer shares one evaluatedAt, so every case targets the same file name.
  auto answer = [](const std::string& id, const std::string& report) {
    return R"({"status":"COMPLETE","service":"review_full","evaluationId":")" + id +
           R"(","evaluatedAt":"2025-03-14T09:26:53Z","report":)" + report + "}";
  };
  auto with = [](const std::string& answer_text, const std::string& tail) {
    return answer_text.substr(0, answer_text.size() - 1) + "," + tail + "}";
  };
  // The text as a JSON string literal, escapes included.
  auto quoted = [](const std::string& text) { return to_compact(Json(text)); };

  write_text(dir_ / "a-file", "x");
  fs::create_directories(dir_ / "with-fifo");
  // A FIFO under the very name the report would take.
  ASSERT_EQ(::mkfifo((dir_ / "with-fifo" / name).c_str(), 0600), 0);

  struct Case {
    const char* what;
    Json args;
    std::string answer;
    std::string tail;  // the keys added, as compact JSON members
  };
  // Canonical because dir_ may sit under a link, and the server reports the resolved path.
  const std::string out_file = (fs::canonical(dir_.path()) / "out" / name).string();
  const std::string numbered =
      (fs::canonical(dir_.path()) / "out" / "2025-03-14T09-26-53Z-review_full-2.md").string();
  // The cases run in order and build on each other: the second and third find the first file
  // already there. The same evaluation again is refused with "File exists" and the first file
  // keeps its text, while a different evaluation with the same stamp gets "-2" before the
  // extension. A given version is trimmed and marked provided, and save_to leaves out
  // destinationReason.
  const std::vector<Case> cases = {
      {"save_to, a version given",
       {{"save_to", out.string()}, {"version", " 2.0 "}},
       answer("ev-1", R"("# First")"),
       R"("savedTo":)" + quoted(out_file) +
           R"(,"projectVersion":"2.0","versionSource":"provided")"},
      {"the same review again: the first file stays",
       {{"save_to", out.string()}},
       answer("ev-1", R"("# Changed")"),
       R"("saveError":)" + quoted("write " + out_file + ": File exists")},
      {"another review with the same stamp",
       {{"save_to", out.string()}},
       answer("ev-2", R"("# Second")"),
       R"("savedTo":)" + quoted(numbered) +
           R"(,"projectVersion":"0.3.1","versionSource":"Cargo.toml")"},
      {"the default folder of the repository", Json::object(), answer("ev-3", R"("# Third")"),
       R"("destinationReason":)" + quoted("inside the git repository " + root_.string()) +
           R"(,"savedTo":)" + quoted((root_ / "reviews" / "full" / name).string()) +
           R"(,"projectVersion":"0.3.1","versionSource":"Cargo.toml")"},
      {"outside any repository, no build file",
       {{"repo_path", outside_.string()}},
       answer("ev-4", R"("# Fourth")"),
       R"("destinationReason":)" +
           quoted(outside_.string() +
                  " is not in a git repository; reports go in its own reviews folder") +
           R"(,"savedTo":)" + quoted((outside_ / "reviews" / "full" / name).string()) +
           R"(,"projectVersion":"unknown","versionSource":"not found")"},
      {"save_to names a file",
       {{"save_to", (dir_ / "a-file").string()}},
       answer("ev-5", R"("# Fifth")"),
       R"("saveError":)" + quoted((dir_ / "a-file").string() + " is not a directory")},
      {"a name taken by a FIFO: not read, not replaced",
       {{"save_to", (dir_ / "with-fifo").string()}},
       answer("ev-6", R"("# Sixth")"),
       R"("saveError":)" +
           quoted("write " + (fs::canonical(dir_.path()) / "with-fifo" / name).string() +
                  ": File exists")},
      {"a blank report",
       {{"save_to", out.string()}},
       answer("ev-7", R"(" \n ")"),
       R"("saveError":"the result has no report to save")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the route, so the call gets that case's answer.
    service_.on("POST", api("/evaluate"), json_answer(200, c.answer));
    // sync_evidence false keeps the evidence routes out of every case.
    Json args{{"service", "review_full"}, {"sync_evidence", false}};
    for (const auto& [key, value] : c.args.items()) args[key] = value;
    bool is_error = true;
    EXPECT_EQ(evaluate(args, &is_error), with(c.answer, c.tail));
    EXPECT_FALSE(is_error);
  }
  // No modelVersion in the answer leaves architecture_model_version empty.
  EXPECT_EQ(read_text(out_file),
            "---\nservice: review_full\nproject_version: 2.0\nversion_source: provided\n"
            "reviewed_at: 2025-03-14T09:26:53Z\narchitecture_model_version: \nproject_id: p-1\n"
            "evaluation_id: ev-1\n---\n\n# First\n");
  EXPECT_EQ(read_text(numbered),
            "---\nservice: review_full\nproject_version: 0.3.1\nversion_source: Cargo.toml\n"
            "reviewed_at: 2025-03-14T09:26:53Z\narchitecture_model_version: \nproject_id: p-1\n"
            "evaluation_id: ev-2\n---\n\n# Second\n");
  // The refused saves left no temporary file behind.
  auto names_in = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Only the two saved reports: the refused saves left no temporary in out.
  EXPECT_EQ(names_in(out),
            (std::vector<std::string>{"2025-03-14T09-26-53Z-review_full-2.md", name}));
  // The FIFO is still the only entry: it was neither replaced nor joined by a temporary.
  EXPECT_EQ(names_in(dir_ / "with-fifo"), std::vector<std::string>{name});

  // A report that is not a string, or a status other than complete: nothing saved.
  for (const std::string& unsaved : {std::string(R"({"status":"COMPLETE","report":5})"),
                                     std::string(R"({"status":"FAILED","report":"# Why"})")}) {
    service_.on("POST", api("/evaluate"), json_answer(200, unsaved));
    bool is_error = true;
    // The answer comes back unchanged, with no savedTo or saveError added, and the save_to folder
    // is never created.
    EXPECT_EQ(evaluate(Json{{"service", "review_full"},
                            {"sync_evidence", false},
                            {"save_to", (dir_ / "never").string()}},
                       &is_error),
              unsaved);
    EXPECT_FALSE(is_error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

// ---- whole-call errors ----------------------------------------------------------------

TEST_F(TessaryEvaluate, WholeCallErrors) {
  repo_.write("src/lib.rs", "fn lib() {}\n");
  // An empty document is the only file in this folder, so nothing can be sent from it.
  repo_.write("empty-docs/empty.md", "");
  const std::string head = repo_.commit_all();
  fs::create_directories(dir_ / "unchosen");
  // Named Shop so the error for another context can quote the chosen one's id and name.
  choose(root_, "p-1", "Shop");
  choose(outside_, "p-1", "Shop");
  start();
  const std::string not_a_repository =
      outside_.string() + " is not inside a git repository, so there is no change to review.";
  const std::string design_required =
      "design_folder is required for extract_design: the folder that holds the design "
      "documents. Ask the user where it is.";
  // A stale hash for src/lib.rs, so a full review uploads before its evaluation.
  const std::string held_files = R"({"files":[{"path":"src/lib.rs","contentHash":"old"}]})";

  struct Case {
    const char* what;
    std::optional<Json> args;
    std::map<std::string, Answer> script;  // "METHOD path" -> answer
    std::string text;
    std::vector<std::string> sent;  // "METHOD target"
  };
  // Each case ends the call as an error, with exactly the listed requests sent, if any. Arguments
  // that can be checked locally fail before any request; later checks fail after the evidence GET.
  // A design folder that is only blanks counts as missing, while one with a leading blank is used
  // untrimmed. A failed evaluation drops the upload entry along with everything else, and the
  // details object is appended to the error text.
  const std::vector<Case> cases = {
      {"no arguments",
       std::nullopt,
       {},
       "failed to deserialize parameters: missing field `service`",
       {}},
      {"a passphrase that cannot go in a header",
       Json{{"service", "review_full"}, {"passphrase", "pw\nX-Other: 1"}},
       {},
       "`passphrase` holds a line break or another control character, which cannot be sent. Ask "
       "the user for the passphrase again and pass it without them.",
       {}},
      {"no context chosen for the folder",
       Json{{"service", "review_full"}, {"repo_path", (dir_ / "unchosen").string()}},
       {},
       kNoChoice,
       {}},
      {"another context named",
       Json{{"service", "review_full"}, {"context", " other "}},
       {},
       "`other` is not the context chosen for this folder (p-1, \"Shop\"). If the user wants to "
       "switch, call `platform_contexts`, show them the list and ask; then `select` with "
       "`chosen_by_user: true`.",
       {}},
      {"the evidence cannot be read",
       Json{{"service", "review_full"}},
       {{"GET " + api("/evidence"), json_answer(503, R"({"code":"DOWN","message":"later"})")}},
       "Tessary returned 503 Service Unavailable DOWN: later",
       {"GET " + api("/evidence")}},
      {"the evidence needs a passphrase",
       Json{{"service", "review_intermediate"}},
       {{"GET " + api("/evidence"), json_answer(403, R"({"code":"PASSPHRASE_REQUIRED"})")}},
       to_compact(Json{{"error", "passphrase_required"}, {"instruction", kInstruction}}),
       {"GET " + api("/evidence")}},
      {"a base that looks like an option",
       Json{{"service", "review_intermediate"}, {"base", " --output=x"}},
       {{"GET " + api("/evidence"), json_answer(200, "{}")}},
       "base must be a git ref (a branch, tag, or commit), not an option.",
       {"GET " + api("/evidence")}},
      {"a change outside any repository",
       Json{{"service", "review_intermediate"}, {"repo_path", outside_.string()}},
       {{"GET " + api("/evidence"), json_answer(200, "{}")}},
       not_a_repository,
       {"GET " + api("/evidence")}},
      {"nothing changed since the last review",
       Json{{"service", "review_intermediate"}},
       {{"GET " + api("/evidence"), json_answer(200, R"({"revision":")" + head + R"("})")}},
       "Nothing has changed since the last reviewed revision (" + head.substr(0, 10) + ").",
       {"GET " + api("/evidence")}},
      {"no design folder", Json{{"service", "extract_design"}}, {}, design_required, {}},
      {"a blank design folder",
       Json{{"service", "extract_design"}, {"design_folder", " \t "}},
       {},
       design_required,
       {}},
      {"a design folder with a leading blank is used as it is",
       Json{{"service", "extract_design"}, {"design_folder", " empty-docs"}},
       {},
       "cannot read the design folder " + (root_ / " empty-docs").string() +
           ": No such file or directory",
       {}},
      {"a design folder that is a file",
       Json{{"service", "extract_design"}, {"design_folder", (root_ / "src/lib.rs").string()}},
       {},
       (root_ / "src/lib.rs").string() + " is not a folder",
       {}},
      {"no design document to send",
       Json{{"service", "extract_design"}, {"design_folder", "empty-docs"}},
       {},
       "no design documents found in " + (root_ / "empty-docs").string() +
           ". Looked for .md, .adoc, .rst, .txt, .puml, .plantuml, .mmd, .mermaid. Left out: "
           "empty.md (empty).",
       {}},
      {"the evaluation fails after an upload: nothing of it is added",
       Json{{"service", "review_full"}},
       {{"GET " + api("/evidence"), json_answer(200, held_files)},
        {"POST " + api("/evidence/sync"), json_answer(200, R"({"updated":1})")},
        {"POST " + api("/evaluate"),
         json_answer(402, R"({"code":"NO_CREDITS","message":"top up","details":{"need":3}})")}},
       R"(Tessary returned 402 Payment Required NO_CREDITS: top up details: {"need":3})",
       {"GET " + api("/evidence"), "POST " + api("/evidence/sync"), "POST " + api("/evaluate")}},
      {"the passphrase given is refused",
       Json{{"service", "review_full"}, {"quote_only", true}, {"passphrase", "bad"}},
       {{"POST " + api("/evaluate"), json_answer(403, R"({"code":"PASSPHRASE_INCORRECT"})")}},
       to_compact(Json{{"error", "passphrase_incorrect"}, {"instruction", kInstruction}}),
       {"POST " + api("/evaluate")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Routes stay registered across cases; a later key for the same route replaces the earlier
    // answer.
    for (const auto& [key, answer] : c.script) {
      // The key splits at its first blank into method and path.
      size_t blank = key.find(' ');
      service_.on(key.substr(0, blank), key.substr(blank + 1), answer);
    }
    service_.clear_requests();
    // Starts false so that a call which never sets it cannot pass.
    bool is_error = false;
    EXPECT_EQ(evaluate(c.args, &is_error), c.text);
    EXPECT_TRUE(is_error);
    EXPECT_EQ(lines_of(service_.requests()), c.sent);
  }

  // The refused passphrase is forgotten: the next call sends none.
  service_.on("POST", api("/evaluate"), json_answer(200, "{}"));
  service_.clear_requests();
  bool is_error = true;
  EXPECT_EQ(evaluate(Json{{"service", "review_full"}, {"quote_only", true}}, &is_error), "{}");
  EXPECT_FALSE(is_error);
  ASSERT_EQ(service_.requests().size(), 1u);
  // After a refusal, no remembered passphrase goes with later calls.
  EXPECT_FALSE(service_.requests()[0].header("X-Architecture-Passphrase").has_value());
}

TEST_F(TessaryEvaluate, AWorkingFolderThatIsGoneIsNamed) {
  // No context is chosen, but the missing working folder stops the call first.
  start();
  // The server's working folder is deleted after start, so it cannot be resolved at call time.
  fs::remove_all(root_);
  bool is_error = false;
  EXPECT_EQ(evaluate(Json{{"service", "review_full"}}, &is_error),
            "no repository path and no working directory: No such file or directory");
  EXPECT_TRUE(is_error);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(TessaryEvaluate, WithoutAKeyNothingIsSent) {
  choose(root_, "p-1");
  // Runs with TESSARY_API_KEY unset.
  start({{"TESSARY_API_KEY", std::nullopt}});
  for (const Json& args :
       {Json{{"service", "review_full"}}, Json{{"service", "review_full"}, {"quote_only", true}}}) {
    bool is_error = false;
    EXPECT_EQ(evaluate(args, &is_error), kNoKey);
    EXPECT_TRUE(is_error);
  }
  EXPECT_TRUE(service_.requests().empty());
}

// ---- design folders stay beneath the repository ----------------------------------------
//
// A clone may bring links to anywhere: a relative design folder, and every file
// sent from it, must come from inside the repository.

class TessaryEvaluateDesignBeneath : public TessaryEvaluate {
 protected:
  // Runs after the fixture's constructor, so root_ and outside_ exist; the server is started here,
  // before each test adds its links.
  void SetUp() override {
    // What must never be sent: the user's files outside the repository.
    write_text(outside_ / "home" / "diary.md", "# private diary\n");
    write_text(outside_ / "home" / "keys" / "notes.md", "# private keys\n");
    write_text(outside_ / "secret.md", "# private secret\n");
    choose(root_, "p-1");
    start();
    // Every extraction is a quote answered QUOTED, so only the request body tells what was read.
    service_.on("POST", api("/evaluate"), json_answer(200, R"({"status":"QUOTED"})"));
  }

  std::string extract(const std::string& design_folder, bool* is_error) {
    // Clears earlier requests so that sent_body sees only this call's request.
    service_.clear_requests();
    return evaluate(
        Json{{"service", "extract_design"}, {"design_folder", design_folder}, {"quote_only", true}},
        is_error);
  }

  // The body of the one evaluation request sent, or "" when none was.
  std::string sent_body() const {
    auto sent = service_.requests();
    // More than one request also gives "", which fails a comparison with a non-empty body.
    return sent.size() == 1 ? sent[0].body : "";
  }
};

TEST_F(TessaryEvaluateDesignBeneath, AFolderThatLeadsOutIsRefusedAndNothingIsSent) {
  // An absolute link from inside the repository to a folder outside it.
  fs::create_directory_symlink(outside_ / "home", root_ / "design");
  // A relative link that climbs out of the repository.
  fs::create_directory_symlink("../outside/home", root_ / "relative");
  fs::create_directories(root_ / "docs");
  // The server reports a folder that leads out with the system's text for EXDEV.
  const std::string exdev = std::strerror(EXDEV);
  // Through a link, a path inside a linked folder, or plain ".." steps: each is refused before any
  // request.
  for (const std::string folder :
       {"design", "relative", "relative/keys", "../outside/home", "docs/../../outside/home"}) {
    SCOPED_TRACE(folder);
    bool is_error = false;
    EXPECT_EQ(extract(folder, &is_error),
              "cannot read the design folder " + (root_ / folder).string() + ": " + exdev);
    EXPECT_TRUE(is_error);
    EXPECT_TRUE(service_.requests().empty());
  }
}

TEST_F(TessaryEvaluateDesignBeneath, LinksInsideTheFolderThatLeadOutAreNotSent) {
  write_text(root_ / "docs" / "design.md", "# Design\n");
  // A file link and a folder link inside docs that both point outside: neither is read.
  fs::create_symlink(outside_ / "secret.md", root_ / "docs" / "link.md");
  fs::create_directory_symlink(outside_ / "home", root_ / "docs" / "sub");
  // A link to the folder that stays inside the repository is followed.
  fs::create_directory_symlink("docs", root_ / "design");
  const std::string expected =
      R"({"service":"EXTRACT_DESIGN","options":{"documents":[{"path":"design.md",)"
      R"("content":"# Design\n"}],"quoteOnly":true}})";
  // The same single document whether the folder is named plainly, through the inner link, or as an
  // absolute path inside the repository.
  for (const std::string& folder :
       std::vector<std::string>{"docs", "design", (root_ / "docs").string()}) {
    SCOPED_TRACE(folder);
    bool is_error = true;
    EXPECT_EQ(extract(folder, &is_error), R"({"status":"QUOTED"})");
    EXPECT_FALSE(is_error);
    EXPECT_EQ(sent_body(), expected);
    // None of the outside files' text reached the body.
    EXPECT_EQ(sent_body().find("private"), std::string::npos);
  }
}

TEST_F(TessaryEvaluateDesignBeneath, AnAbsoluteFolderIsTakenAsTheUserNamedIt) {
  // The user named this folder outside the repository: it is read, but a
  // link inside it is still not followed.
  fs::create_symlink(outside_ / "secret.md", outside_ / "home" / "link.md");
  bool is_error = true;
  EXPECT_EQ(extract((outside_ / "home").string(), &is_error), R"({"status":"QUOTED"})");
  EXPECT_FALSE(is_error);
  // The folder's own files, nested folder included, are sent; link.md is not.
  EXPECT_EQ(sent_body(),
            R"({"service":"EXTRACT_DESIGN","options":{"documents":[{"path":"diary.md",)"
            R"("content":"# private diary\n"},{"path":"keys/notes.md","content":)"
            R"("# private keys\n"}],"quoteOnly":true}})");
}

}  // namespace
