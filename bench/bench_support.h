// What the benchmarks share: generated repository files, a git command run
// on its own (the floor our code is measured against), and a median timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nv::bench {

inline void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// Source-like text of about `size` bytes.
inline std::string source_text(std::mt19937& random, size_t size) {
  static const char* words[] = {"let ", "value ", "= ", "compute(", "); ",      "return ", "if ",
                                "{ ",   "} ",     "\n", "    ",     "// note ", "struct "};
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) text += words[random() % (sizeof words / sizeof *words)];
  text += "\n";
  return text;
}

// A plain git run with output to a file and standard input from a file or
// /dev/null: the cost of a git command on its own.
inline bool spawn_alone(const std::vector<std::string>& argv, const std::string& input_file,
                        const std::filesystem::path& output_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
      &actions, 0, input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "git", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return true;
}

inline void git_in(const std::filesystem::path& root, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", root.string()});
  spawn_alone(args, "", "/dev/null");
}

// Makes `root` a repository of everything in it, in one commit.
inline void commit_all(const std::filesystem::path& root) {
  git_in(root, {"init", "-q", "-b", "main"});
  git_in(root, {"config", "user.name", "Bench"});
  git_in(root, {"config", "user.email", "bench@example.invalid"});
  git_in(root, {"add", "-A"});
  git_in(root, {"commit", "-q", "-m", "generated"});
}

// The median wall time of `runs` runs of `work` (given the run's index).
inline double median_ms(int runs, const std::function<void(int)>& work) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    Clock::time_point start = Clock::now();
    work(i);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace nv::bench
