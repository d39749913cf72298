// What the benchmarks share: generated repositories and files, a git command
// run on its own (the floor our code is measured against), and a median timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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

// A program run on its own: output to a file, standard input from a file or
// /dev/null, `env` ("NAME=value") added to the environment.
inline bool spawn_alone(const std::vector<std::string>& argv, const std::string& input_file,
                        const std::filesystem::path& output_file,
                        const std::vector<std::string>& env = {}) {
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
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const std::string& extra : env) envp.push_back(const_cast<char*>(extra.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return true;
}

inline void run_alone(const std::vector<std::string>& argv) {
  spawn_alone(argv, "", "/dev/null");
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

// The repository at `root`, generated and committed unless it is there
// already; its index fresh, as after any git use.
inline void ensure_repository(const std::filesystem::path& root,
                              const std::function<void(const std::filesystem::path&)>& generate) {
  if (!std::filesystem::exists(root / ".git")) {
    std::printf("generating %s ...\n", root.c_str());
    std::fflush(stdout);
    std::filesystem::create_directories(root);
    generate(root);
    commit_all(root);
  }
  git_in(root, {"status", "--porcelain"});
}

// `count` sources of `low` to `high` bytes in 100 × 50 folders.
inline void generate_sources(const std::filesystem::path& root, int count, size_t low,
                             size_t high) {
  std::mt19937 random(20240601);
  write_file(root / "package.json", "{\"name\": \"bench\", \"version\": \"1.0.0\"}\n");
  for (int i = 0; i < count; ++i) {
    write_file(root / ("src/main/m" + std::to_string(i % 100) + "/d" +
                       std::to_string((i / 100) % 50) + "/f" + std::to_string(i) + ".rs"),
               source_text(random, low + random() % (high - low)));
  }
}

// Appends a line to `count` tracked sources; their paths.
inline std::vector<std::string> edit_tracked(const std::filesystem::path& root, int count) {
  std::vector<std::string> edited;
  for (int i = 0; i < count; ++i) {
    std::string path = "src/main/m" + std::to_string(i) + "/d0/f" + std::to_string(i) + ".rs";
    std::ofstream(root / path, std::ios::app) << "// edited\n";
    edited.push_back(path);
  }
  return edited;
}

// `count` untracked files of `size` bytes of text (empty when 0) in
// root/untracked; their paths.
inline std::vector<std::string> add_untracked(const std::filesystem::path& root, int count,
                                              size_t size) {
  std::mt19937 random(7);
  std::vector<std::string> added;
  for (int i = 0; i < count; ++i) {
    std::string path = "untracked/u" + std::to_string(i) + ".txt";
    write_file(root / path, size ? source_text(random, size) : std::string());
    added.push_back(path);
  }
  std::sort(added.begin(), added.end());
  return added;
}

// The first `count` files found below root/src.
inline std::vector<std::string> first_sources(const std::filesystem::path& root, size_t count) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
    if (paths.size() == count) break;
    if (entry.is_regular_file()) {
      paths.push_back(std::filesystem::relative(entry.path(), root).string());
    }
  }
  return paths;
}

inline std::string write_lines(const std::filesystem::path& file,
                               const std::vector<std::string>& lines) {
  std::ofstream out(file, std::ios::binary);
  for (const std::string& line : lines) out << line << '\n';
  return file.string();
}

inline std::string write_nul(const std::filesystem::path& file,
                             const std::vector<std::string>& paths) {
  std::ofstream out(file, std::ios::binary);
  for (const std::string& path : paths) out << path << '\0';
  return file.string();
}

// BENCH_LARGE_BYTES, else 2 GiB.
inline uint64_t large_file_bytes() {
  const char* text = std::getenv("BENCH_LARGE_BYTES");
  return text ? std::strtoull(text, nullptr, 10) : (uint64_t{2} << 30);
}

// A file of `size` bytes that takes no room on disk.
inline void make_sparse_file(const std::filesystem::path& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  (void)::ftruncate(fd, static_cast<off_t>(size));
  (void)::pwrite(fd, "large\n", 6, 0);
  ::close(fd);
}

inline void append_byte(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::app | std::ios::binary) << 'x';
}

// Gives the file a modification time `seconds` seconds after a day ago: each
// value is a time no earlier call has seen.
inline void set_old_mtime(const std::filesystem::path& path, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 86400;
  times[0].tv_sec += seconds;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The median wall time of `runs` runs of `work` (given the run's index);
// `before` runs untimed ahead of each.
inline double median_ms(int runs, const std::function<void(int)>& work,
                        const std::function<void(int)>& before = {}) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (before) before(i);
    Clock::time_point start = Clock::now();
    work(i);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A git command of the floor: its arguments after "git --no-optional-locks
// -C {root}" (the safe form every git run of ours has: a status never
// rewrites the user's index), its standard input, and a temporary index it
// works on (removed before each run).
struct GitCommand {
  std::vector<std::string> args;
  std::string input_file;
  std::filesystem::path index_file = {};
};

// The median time of running the commands one after another, each alone.
inline double git_floor_ms(int runs, const std::filesystem::path& root,
                           const std::vector<GitCommand>& commands,
                           const std::filesystem::path& scratch,
                           const std::function<void(int)>& before = {}) {
  return median_ms(
      runs,
      [&](int) {
        for (const GitCommand& command : commands) {
          std::vector<std::string> argv{"git", "--no-optional-locks", "-C", root.string()};
          argv.insert(argv.end(), command.args.begin(), command.args.end());
          std::vector<std::string> env;
          if (!command.index_file.empty()) {
            if (command.args.front() == "add") std::filesystem::remove(command.index_file);
            env.push_back("GIT_INDEX_FILE=" + command.index_file.string());
          }
          spawn_alone(argv, command.input_file, scratch / "out", env);
        }
      },
      before);
}

}  // namespace nv::bench
