// Speed of one `tessary_evaluate` call that sends a whole source snapshot
// (300 files, cut into several upload requests) and saves the report, run
// in-process against the fake Tessary service on loopback, beside its floor:
// the git commands the snapshot cannot avoid, run alone, plus the very same
// requests (recorded from our own call) sent by a plain libcurl handle, plus
// writing the report file once.
//
//   build/bench/evaluate_bench [runs] [repository folder to create or reuse]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "common/json.h"
#include "tessary/review/evidence_files.h"
#include "tessary/review/evidence_upload.h"
#include "tessary/review/report_files.h"
#include "tessary/store/context_choices.h"
#include "tessary/tools/evaluate_tool.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tessary_fixture.h"

namespace {

using namespace nv::bench;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- the repository ----------------------------------------------------------

// 380 sources of 3,000 to 9,000 bytes: the snapshot keeps 300 (about 1.8 MB),
// which travel in three or four upload requests.
void generate(const fs::path& root) {
  std::printf("generating the repository in %s ...\n", root.c_str());
  std::mt19937 random(20240601);
  write_file(root / "package.json", "{\"name\": \"bench\", \"version\": \"1.0.0\"}\n");
  for (int i = 0; i < 380; ++i) {
    write_file(
        root / ("src/main/mod" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".rs"),
        source_text(random, 3000 + random() % 6000));
  }
  commit_all(root);
}

// ---- the plain client ---------------------------------------------------------

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// One handle for every request, so its connection is kept as ours is.
class PlainClient {
 public:
  PlainClient() : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  }
  ~PlainClient() { curl_easy_cleanup(curl_); }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  void send(const nv::test::RecordedRequest& request, const std::string& base) {
    std::string url = base + request.target;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-key");
    if (request.method == "POST") {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) std::fprintf(stderr, "plain request failed: %s\n", curl_easy_strerror(rc));
  }

 private:
  CURL* curl_;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  fs::path scratch = fs::temp_directory_path() / ("evaluate-bench-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const fs::path root = fs::absolute(argc > 2 ? fs::path(argv[2]) : scratch / "repo");
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  if (!fs::exists(root / ".git")) generate(root);
  git_in(root, {"status", "--porcelain"});  // a fresh index, as after any git use

  using namespace nv::tessary;
  nv::test::TessaryFixture fx({.api_key = "bench-key", .keychain = false});
  auto& service = fx.service();
  const std::string project = fx.api_prefix() + "/projects/p-1";
  service.on("GET", project + "/evidence", nv::test::json_answer(200, R"({"files":[]})"));
  service.on("POST", project + "/evidence/sync",
             nv::test::json_answer(200, R"({"updated":120,"removed":0,"revision":"r"})"));
  std::string report = "# Full review\n\n";
  while (report.size() < 30000) report += "- [ ] Keep the order service apart from billing.\n";
  nv::Json answer = nv::Json::object();
  answer["status"] = "COMPLETE";
  answer["service"] = "REVIEW_FULL";
  answer["evaluationId"] = "ev-1";
  answer["evaluatedAt"] = "2025-03-14T09:26:53Z";
  answer["score"] = 82;
  answer["report"] = report;
  service.on("POST", project + "/evaluate", nv::test::json_answer(200, nv::to_compact(answer)));
  if (auto chosen = fx.tools().contexts->remember_choice(fs::canonical(root), {"p-1", {}});
      !chosen) {
    std::fprintf(stderr, "cannot choose the context: %s\n", chosen.error().message.c_str());
    return 1;
  }

  auto call = [&](int run) {
    EvaluateParams params;
    params.service = "review_full";
    params.include_source = true;
    params.repo_path = fs::canonical(root).string();
    params.save_to = (scratch / "reports" / std::to_string(run)).string();
    return handle_evaluate(fx.tools(), std::move(params));
  };

  // One call to learn what is sent; its requests are what the floor replays.
  service.clear_requests();
  nv::mcp::ToolResult first = call(-1);
  std::string text = first.content.at(0).at("text").get<std::string>();
  auto parsed = nv::parse_json(text);
  nv::Json result = parsed ? std::move(*parsed) : nv::Json();
  if (first.is_error.value_or(false) || !result.contains("savedTo")) {
    std::fprintf(stderr, "the call did not save a report: %s\n", text.substr(0, 400).c_str());
    return 1;
  }
  const std::vector<nv::test::RecordedRequest> recorded = service.requests();
  size_t uploads = 0, upload_bytes = 0;
  for (const auto& request : recorded) {
    if (request.path.ends_with("/evidence/sync")) {
      ++uploads;
      upload_bytes += request.body.size();
    }
  }
  const nv::Json& sync = result["evidenceSync"][0];
  std::printf("snapshot: %zu requests, %zu uploads carrying %.2f MB, %llu files left out\n",
              recorded.size(), uploads, static_cast<double>(upload_bytes) / 1e6,
              static_cast<unsigned long long>(sync.value("leftOut", 0ULL)));

  double ours = median_ms(runs, [&](int run) { (void)call(run); });
  // The part of it that reads the working tree.
  double snapshot_ms = median_ms(runs, [&](int) { (void)source_snapshot(root); });
  // The uploads alone (bodies built, sent and answered), and the report save alone.
  auto snapshot = source_snapshot(root);
  double upload_ms = median_ms(runs, [&](int) {
    (void)upload_evidence(EvidenceUpload{*fx.tools().backend, "p-1", "bench", std::nullopt},
                          snapshot->files, {}, snapshot->revision);
  });
  double save_ms = median_ms(runs, [&](int run) {
    nv::Json copy = answer;
    save_evaluate_report(copy, scratch / "alone" / std::to_string(run), root, std::nullopt, "p-1");
  });

  // The floor. Git: what the snapshot runs, with the kept paths hashed.
  std::vector<std::string> kept;
  for (const auto& request : recorded) {
    if (!request.path.ends_with("/evidence/sync")) continue;
    for (const auto& file : nv::Json::parse(request.body)["files"])
      kept.push_back(file["path"].get<std::string>());
  }
  {
    std::ofstream out(scratch / "kept", std::ios::binary);
    for (const auto& path : kept) out << path << '\n';
  }
  const std::string kept_file = (scratch / "kept").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> git_commands = {
      {{"rev-parse", "--show-toplevel"}, ""},
      {{"rev-parse", "HEAD"}, ""},
      {{"status", "--porcelain"}, ""},
      {{"ls-files", "-z", "--cached", "--others", "--exclude-standard"}, ""},
      {{"hash-object", "--stdin-paths"}, kept_file}};
  double git_floor = median_ms(runs, [&](int) {
    for (const auto& [args, input] : git_commands) {
      std::vector<std::string> argv{"git", "-C", root.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      spawn_alone(argv, input, scratch / "out");
    }
  });

  // HTTP: the same requests, bodies and order, one plain handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  double http_floor;
  {
    PlainClient client;
    const std::string base = service.base_url();
    http_floor = median_ms(runs, [&](int) {
      for (const auto& request : recorded) client.send(request, base);
    });
  }
  curl_global_cleanup();

  // The report file, written once.
  const std::string saved = nv::test::read_text(result["savedTo"].get<std::string>());
  double write_floor = median_ms(runs, [&](int run) {
    std::ofstream(scratch / ("plain-" + std::to_string(run) + ".md"), std::ios::binary) << saved;
  });

  double floor = git_floor + http_floor + write_floor;
  std::printf("tessary_evaluate (full upload + report) %.1f ms\n", ours);
  std::printf(
      "  alone: source_snapshot %.1f ms, upload_evidence %.1f ms, save_evaluate_report %.1f ms\n",
      snapshot_ms, upload_ms, save_ms);
  std::printf("floor: git %.1f ms + HTTP %.1f ms + write %.2f ms = %.1f ms   ratio %.2f\n",
              git_floor, http_floor, write_floor, floor, ours / floor);
  fs::remove_all(scratch);  // with the repository, unless it was given
  return 0;
}
