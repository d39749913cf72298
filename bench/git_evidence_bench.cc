// Speed and memory of the git evidence on a generated repository of about
// 20,000 tracked files (sources, tests, a node_modules tree, large files):
// the source snapshot, the comparison of 300 held files and the change
// evidence with 200 untracked files, each beside the git commands that ask
// each fact on its own (one diff per untracked file among them), run alone
// in the same safe form on the same repository (output to a file, nothing
// parsed). evaluate_bench measures whole calls against the fewest commands.
//
//   build/bench/git_evidence_bench [runs] [repository folder to create or reuse]
//
// Peak memory is the most that the C++ heap held during one call above what
// it held before, counted by this program's own operator new.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "tessary/review/change_evidence.h"
#include "tessary/review/evidence_files.h"
#include "tessary/review/git_runner.h"

// ---- heap accounting -------------------------------------------------------

namespace {

using namespace nv::bench;
// Bytes the C++ heap holds now and the most it has held since the last reset, both counted as
// malloc_usable_size of each block, so an allocation and its release always move the count by the
// same amount; atomics let allocations from any thread update them.
std::atomic<long long> heap_now{0};
std::atomic<long long> heap_peak{0};

// A zero-byte request still takes one byte, so every call returns a distinct block or throws
// bad_alloc, as operator new must.
void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  // fetch_add returns the value before the addition, so the block's size is added once more to get
  // the total that includes it.
  long long now = heap_now.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  // Raises the peak to `now` unless it is already higher; a failed compare_exchange_weak reloads
  // `peak`, so the loop ends once the stored peak is at least `now`.
  long long peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
// Subtracts the usable size while the block is still allocated, matching what counted_alloc added
// for it; null is ignored, as delete requires.
void counted_free(void* p) {
  if (!p) return;
  heap_now.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

// Replacing the global operators routes every new and delete in the program, the library's
// included, through the counters; memory taken with malloc directly is not counted.
void* operator new(std::size_t size) {
  return counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return counted_alloc(size);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
// The sized forms are replaced too, so sized deallocation also reaches counted_free; the size
// argument is unused because the usable size is taken from the block.
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nv::tessary::HeldFile;

// ---- the repository ----------------------------------------------------------

void generate(const fs::path& root) {
  // About 19,800 committed files (3 at the top, 3,000 sources, 2,000 tests, 800 pages, 14,000
  // under node_modules, 20 large assets); the fixed seed makes each generation write the same
  // contents.
  std::printf("generating the repository in %s ...\n", root.c_str());
  std::mt19937 random(20240601);
  // Gives a size in [low, high): for (1000, 16000) it yields 1000 to 15999; high must exceed low.
  auto size_between = [&](size_t low, size_t high) { return low + random() % (high - low); };
  write_file(root / "package.json", "{\"name\": \"bench\"}\n");
  write_file(root / "Cargo.toml", "[package]\nname = \"bench\"\n");
  write_file(root / "Makefile", "all:\n\ttrue\n");
  // i % 60 spreads the sources over 60 folders, 50 in each: file 61 lands in mod1.
  for (int i = 0; i < 3000; ++i) {
    write_file(
        root / ("src/main/mod" + std::to_string(i % 60) + "/file" + std::to_string(i) + ".rs"),
        source_text(random, size_between(1000, 16000)));
  }
  for (int i = 0; i < 2000; ++i) {
    write_file(
        root / ("tests/suite" + std::to_string(i % 40) + "/case" + std::to_string(i) + ".ts"),
        source_text(random, size_between(500, 8000)));
  }
  for (int i = 0; i < 800; ++i) {
    write_file(root / ("docs/page" + std::to_string(i) + ".md"), source_text(random, 2000));
  }
  // 700 packages of 20 files each.
  for (int i = 0; i < 14000; ++i) {
    write_file(root / ("node_modules/pkg" + std::to_string(i % 700) + "/lib/index" +
                       std::to_string(i) + ".js"),
               source_text(random, size_between(200, 3000)));
  }
  // Large files of 300 KB to 1.2 MB.
  for (int i = 0; i < 20; ++i) {
    write_file(root / ("assets/large" + std::to_string(i) + ".json"),
               source_text(random, size_between(300000, 1200000)));
  }
  commit_all(root);
}

// ---- timing ----------------------------------------------------------------------

void report(const char* name, double ours, double alone, long long peak) {
  // A ratio above 1 means our call took longer than the same facts asked of git alone.
  std::printf("%-34s %9.1f ms   git alone %9.1f ms   ratio %.2f   peak heap %.2f MiB\n", name, ours,
              alone, ours / alone, static_cast<double>(peak) / (1024.0 * 1024.0));
}

// Sets the peak to what is held now, so the result counts only what `work` adds; memory held
// before the call is never part of it.
template <class Work>
long long peak_of(Work work) {
  long long before = heap_now.load();
  heap_peak.store(before);
  work();
  return heap_peak.load() - before;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-number gives 0 from atoi, which max turns into one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  fs::path scratch = fs::temp_directory_path() / ("git-evidence-bench-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  const fs::path root = argc > 2 ? fs::path(argv[2]) : scratch / "repo";
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  if (!fs::exists(root / ".git")) generate(root);
  // Refreshes the index's file stamps so the first timed run does not pay for it.
  git_in(root, {"status", "--porcelain"});  // a fresh index, as after any git use

  using namespace nv::tessary;

  // The source snapshot of the clean tree.
  SourceSnapshot snapshot;
  // One untimed call for the peak; its result is kept because the steps below need its file list,
  // so a failure ends the program.
  long long snapshot_peak = peak_of([&] {
    auto result = source_snapshot(root);
    if (!result) {
      std::fprintf(stderr, "snapshot failed: %s\n", result.error().message.c_str());
      std::exit(1);
    }
    snapshot = std::move(*result);
  });
  double snapshot_ms = median_ms(runs, [&](int) { (void)source_snapshot(root); });
  std::vector<std::string> kept;
  for (const auto& file : snapshot.files) kept.push_back(file.path);
  std::string kept_file = write_lines(scratch / "kept", kept);
  // Five git processes, one per fact; hash-object reads the kept paths, one per line, from the
  // file on its standard input.
  double snapshot_alone =
      git_floor_ms(runs, root,
                   {{{"rev-parse", "--show-toplevel"}, ""},
                    {{"rev-parse", "HEAD"}, ""},
                    {{"status", "--porcelain"}, ""},
                    {{"ls-files", "-z", "--cached", "--others", "--exclude-standard"}, ""},
                    {{"hash-object", "--no-filters", "--stdin-paths"}, kept_file}},
                   scratch);
  std::printf("snapshot: %zu files, %llu bytes, %llu skipped\n", snapshot.files.size(),
              static_cast<unsigned long long>(snapshot.total_bytes),
              static_cast<unsigned long long>(snapshot.skipped));
  report("source_snapshot", snapshot_ms, snapshot_alone, snapshot_peak);

  // 300 held sources, a third of them held with another hash.
  std::vector<std::string> held_paths;
  // NUL-separated tracked paths under src/main; if git fails the listing is empty and no file is
  // held.
  auto listed = run_git(root, {"ls-files", "-z", "src/main"});
  const std::string listing = listed ? *listed : std::string();
  // Takes paths until 300 are held or the listing runs out.
  for (SourceFiles files(listing); held_paths.size() < 300;) {
    std::optional<std::string> path = files.next();
    if (!path) break;
    held_paths.push_back(std::move(*path));
  }
  auto held_hashes = hash_files(root, held_paths);
  std::vector<HeldFile> held;
  // If hashing failed, held stays empty.
  for (size_t i = 0; held_hashes && i < held_paths.size(); ++i) {
    // Indices 0, 3, …, 297 get a hash that cannot match, so 100 of the 300 should come back
    // changed.
    held.push_back(HeldFile{held_paths[i], i % 3 == 0 ? std::string("stale") : (*held_hashes)[i]});
  }
  size_t changed = 0;
  long long held_peak = peak_of([&] {
    auto result = files_by_path(root, held);
    if (result) changed = result->files.size();
  });
  double held_ms = median_ms(runs, [&](int) { (void)files_by_path(root, held); });
  std::string held_file = write_lines(scratch / "held", held_paths);
  // Without a listing step: the held paths are already known.
  double held_alone = git_floor_ms(runs, root,
                                   {{{"rev-parse", "--show-toplevel"}, ""},
                                    {{"rev-parse", "HEAD"}, ""},
                                    {{"status", "--porcelain"}, ""},
                                    {{"hash-object", "--no-filters", "--stdin-paths"}, held_file}},
                                   scratch);
  std::printf("files_by_path: %zu changed of %zu held\n", changed, held.size());
  report("files_by_path (300 held)", held_ms, held_alone, held_peak);

  // 200 untracked files and ten edited tracked ones: uncommitted changes.
  std::mt19937 random(7);
  std::vector<std::string> untracked;
  for (int i = 0; i < 200; ++i) {
    std::string path = "src/main/new/added" + std::to_string(i) + ".rs";
    write_file(root / path, source_text(random, 800));
    untracked.push_back(path);
  }
  std::vector<std::string> edited;
  // Appends to snapshot files 10 to 19, so the snapshot must hold at least 20 files.
  for (size_t i = 0; i < 10; ++i) {
    edited.push_back(snapshot.files[10 + i].path);
    std::ofstream(root / edited.back(), std::ios::app) << "// edited\n";
  }
  size_t change_files = 0, change_bytes = 0;
  long long change_peak = peak_of([&] {
    auto result = change_evidence(root, std::nullopt, std::nullopt);
    if (!result) {
      std::fprintf(stderr, "change failed: %s\n", result.error().message.c_str());
      std::exit(1);
    }
    change_files = result->files.size();
    change_bytes = result->diff.size();
  });
  // The untracked files and edits stay in place for every timed run, so each sees the same
  // changes.
  double change_ms =
      median_ms(runs, [&](int) { (void)change_evidence(root, std::nullopt, std::nullopt); });
  std::vector<std::string> changed_paths = edited;
  changed_paths.insert(changed_paths.end(), untracked.begin(), untracked.end());
  std::vector<std::string> sorted_untracked = untracked;
  // The untracked paths are hashed in sorted order.
  std::sort(sorted_untracked.begin(), sorted_untracked.end());
  std::string untracked_file = write_lines(scratch / "untracked", sorted_untracked);
  std::string changed_file = write_lines(scratch / "changed", changed_paths);
  {
    // The change text the revision hashes, about as large as the real one.
    std::ofstream(scratch / "change") << std::string(change_bytes, 'x');
  }
  std::vector<GitCommand> change_commands = {
      {{"rev-parse", "--show-toplevel"}, ""},
      {{"rev-parse", "HEAD"}, ""},
      {{"status", "--porcelain"}, ""},
      {{"diff", "--no-color", "--no-ext-diff", "--no-renames", "HEAD", "--"}, ""},
      {{"ls-files", "--others", "--exclude-standard", "-z"}, ""},
      {{"hash-object", "--no-filters", "--stdin-paths"}, untracked_file},
      {{"hash-object", "--stdin"}, (scratch / "change").string()},
      {{"diff", "--name-status", "-z", "--no-renames", "HEAD", "--"}, ""},
  };
  // One diff against /dev/null per untracked file, which prints its whole text as added: 200 more
  // git processes.
  for (const std::string& path : untracked) {
    change_commands.push_back(
        {{"diff", "--no-color", "--no-ext-diff", "--no-index", "--", "/dev/null", path}, ""});
  }
  // Finally hashes the edited and untracked paths together, edited first.
  change_commands.push_back({{"hash-object", "--no-filters", "--stdin-paths"}, changed_file});
  double change_alone = git_floor_ms(runs, root, change_commands, scratch);
  std::printf("change_evidence: %zu files, %zu bytes of diff\n", change_files, change_bytes);
  report("change_evidence (200 untracked)", change_ms, change_alone, change_peak);

  // Leave the repository as it was generated.
  fs::remove_all(root / "src/main/new");
  git_in(root, {"checkout", "-q", "--", "."});
  fs::remove_all(scratch);  // with the repository, unless it was given
  return 0;
}
