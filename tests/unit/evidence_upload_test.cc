// Evidence upload: how files and removed paths are cut into requests, what
// each request carries, and how the answers become one summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "tessary/review/evidence_upload.h"
#include "tests/support/tessary_fixture.h"

namespace nv::tessary {
namespace {

using test::json_answer;
using test::TessaryFixture;

// Each file i gets path "f<i>", sizes[i] bytes of 'x' and hash "h<i>", so the batch tests steer
// only sizes.
std::vector<EvidenceFile> files_of_sizes(const std::vector<size_t>& sizes) {
  std::vector<EvidenceFile> files;
  for (size_t i = 0; i < sizes.size(); ++i) {
    files.push_back({"f" + std::to_string(i), std::string(sizes[i], 'x'), "h" + std::to_string(i)});
  }
  return files;
}

// Removed paths "gone/0" to "gone/<n-1>", in order.
std::vector<std::string> paths(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("gone/" + std::to_string(i));
  return out;
}

// (files, removed) per batch.
using Shape = std::vector<std::pair<size_t, size_t>>;

// Reduces each batch to its (files, removed) counts.
Shape shape_of(const std::vector<EvidenceBatch>& batches) {
  Shape out;
  for (const auto& b : batches) out.emplace_back(b.files.size(), b.removed.size());
  return out;
}

TEST(SplitEvidenceBatches, CutsByCountBytesAndRemovedChunks) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    size_t removed;
    Shape expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0, {{0, 0}}},
      {"401 small files", std::vector<size_t>(401, 1), 0, {{400, 0}, {1, 0}}},
      {"exactly 614400 bytes", {307200, 307200}, 0, {{2, 0}}},
      {"one byte over", {307200, 307200, 307200}, 0, {{2, 0}, {1, 0}}},
      {"a large file alone", {700000, 10, 20}, 0, {{1, 0}, {2, 0}}},
      {"a large file after small", {10, 700000}, 0, {{1, 0}, {1, 0}}},
      {"4500 removed, no files", {}, 4500, {{0, 2000}, {0, 2000}, {0, 500}}},
      {"2000 removed, no files", {}, 2000, {{0, 2000}}},
      {"4500 removed and a file", {5}, 4500, {{1, 4500}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto batches = split_evidence_batches(files_of_sizes(c.sizes), paths(c.removed));
    EXPECT_EQ(shape_of(batches), c.expected);
  }
}

TEST(SplitEvidenceBatches, KeepsTheOrderOfFilesAndPaths) {
  // 401 files and 3 removed paths give two batches. The removed paths travel in the last one, in
  // their order.
  auto batches = split_evidence_batches(files_of_sizes(std::vector<size_t>(401, 1)), paths(3));
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].files.front().path, "f0");
  EXPECT_EQ(batches[1].files.front().path, "f400");
  EXPECT_EQ(batches[1].removed, (std::vector<std::string>{"gone/0", "gone/1", "gone/2"}));
}

class UploadEvidence : public ::testing::Test {
 protected:
  // The project id becomes one path segment, encoded as the last test checks.
  std::string sync_path(const std::string& id = "p-1") const {
    return fx_.api_prefix() + "/projects/" + id + "/evidence/sync";
  }
  Json upload(std::vector<EvidenceFile> files, std::vector<std::string> removed,
              std::optional<std::string> revision, std::optional<std::string> passphrase = {},
              const std::string& project = "p-1") {
    // "before the review" is the label that comes back as "when" in every summary.
    return upload_evidence(
        EvidenceUpload{*fx_.tools().backend, project, "before the review", passphrase},
        std::move(files), std::move(removed), std::move(revision));
  }
  // Parses each recorded request body. value() fails the test if a body is not JSON.
  std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const auto& r : fx_.service().requests()) out.push_back(parse_json(r.body).value());
    return out;
  }

  TessaryFixture fx_;
};

TEST_F(UploadEvidence, NothingToSendIsOneEmptyRequestWithTheRevision) {
  fx_.service().on("POST", sync_path(), json_answer(200, R"({"updated":0,"revision":"r1"})"));
  // The answer has no "removed" or "rejected", so the summary shows 0 and [].
  Json summary = upload({}, {}, "r1");
  EXPECT_EQ(
      to_compact(summary),
      R"({"when":"before the review","updated":0,"removed":0,"revision":"r1","rejected":[]})");
  auto sent = fx_.service().requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"revision":"r1","files":[],"removed":[]})");
  // Each request carries an Idempotency-Key. The passphrase header is sent only when a passphrase
  // is given.
  EXPECT_TRUE(sent[0].header("Idempotency-Key").has_value());
  EXPECT_FALSE(sent[0].header("X-Architecture-Passphrase").has_value());
}

TEST_F(UploadEvidence, SumsTheAnswersAndTakesTheLastRevisionAnswered) {
  fx_.service().on_sequence(
      "POST", sync_path(),
      {json_answer(200, R"({"updated":3,"removed":1,"rejected":[{"path":"a"}]})"),
       json_answer(200, R"({"updated":2.5,"removed":"4","rejected":"x","revision":"r2"})")});
  // 401 files make two requests. Only whole-number counts add up: 2.5 and "4" add nothing. Only an
  // array of rejected is kept, so "x" is dropped. The revision is the second answer's "r2".
  Json summary = upload(files_of_sizes(std::vector<size_t>(401, 1)), {}, "sent", "pw");
  EXPECT_EQ(to_compact(summary),
            R"({"when":"before the review","updated":3,"removed":1,"revision":"r2",)"
            R"("rejected":[{"path":"a"}]})");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The revision is sent only with the last request. The earlier ones carry null.
  EXPECT_TRUE(sent[0]["revision"].is_null());
  EXPECT_EQ(sent[1]["revision"], "sent");
  EXPECT_EQ(sent[0]["files"][0], (Json{{"path", "f0"}, {"content", "x"}, {"contentHash", "h0"}}));
  auto requests = fx_.service().requests();
  EXPECT_EQ(requests[0].header("X-Architecture-Passphrase"), "pw");
  // Each request has its own key.
  EXPECT_NE(requests[0].header("Idempotency-Key"), requests[1].header("Idempotency-Key"));
}

TEST_F(UploadEvidence, ALastAnswerWithoutATextRevisionGivesNull) {
  fx_.service().on("POST", sync_path(), json_answer(200, R"({"revision":7})"));
  // A non-string revision in the last answer gives null. An empty answer body does the same.
  EXPECT_TRUE(upload({}, {}, "r1")["revision"].is_null());
  fx_.service().on("POST", sync_path(), json_answer(200, ""));
  EXPECT_TRUE(upload({}, {}, "r1")["revision"].is_null());
}

TEST_F(UploadEvidence, StopsAtTheFirstFailureWithTheCountsSoFar) {
  fx_.service().on_sequence("POST", sync_path(),
                            {json_answer(200, R"({"updated":2,"removed":1})"),
                             json_answer(500, R"({"code":"BOOM","message":"down"})")});
  // Three 700000-byte files make three requests. The 500 on the second ends the upload, and the
  // summary has the error and the first answer's counts, but no revision or rejected.
  Json summary = upload(files_of_sizes({700000, 700000, 700000}), {}, "r");
  EXPECT_EQ(to_compact(summary),
            R"({"when":"before the review","error":"Tessary returned 500 Internal Server Error )"
            R"(BOOM: down","updated":2,"removed":1})");
  EXPECT_EQ(fx_.service().requests().size(), 2u);  // the third batch is never sent
}

TEST_F(UploadEvidence, ARejectedPassphraseIsReportedWithoutTheValue) {
  fx_.service().on("POST", sync_path(),
                   json_answer(403, R"({"code":"PASSPHRASE_INCORRECT","message":"no"})"));
  // A 403 with PASSPHRASE_INCORRECT becomes a fixed message, and the summary never contains
  // "secret".
  Json summary = upload(files_of_sizes({1}), {}, "r", "secret");
  EXPECT_EQ(to_compact(summary),
            R"({"when":"before the review","error":"the passphrase was not accepted for the )"
            R"(evidence update","updated":0,"removed":0})");
}

TEST_F(UploadEvidence, TheProjectIsOneEncodedPathSegment) {
  fx_.service().on("POST", fx_.api_prefix() + "/projects/a%2F..%2Fb/evidence/sync",
                   json_answer(200, "{}"));
  // "a/../b" must stay one segment, with slashes sent as %2F, so it cannot move the request to
  // another route. A revision of nullopt is sent as JSON null.
  Json summary = upload({}, {}, std::nullopt, std::nullopt, "a/../b");
  EXPECT_FALSE(summary.contains("error")) << to_compact(summary);
  EXPECT_EQ(fx_.service().requests()[0].body, R"({"revision":null,"files":[],"removed":[]})");
}

}  // namespace
}  // namespace nv::tessary
