// Shared by the benchmark programs: a hub or product started as a child process with pipes, its
// answer lines read on a thread of their own and matched by id, and what /proc tells of it.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The folder of this program: where the build puts the hub and the demo product too.
inline std::string ProgramFolder() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string text(path, static_cast<size_t>(n));
  return text.substr(0, text.rfind('/'));
}

// A field "Name: value" of a file of /proc/<pid>/ (status, smaps_rollup) in its unit (kB for
// memory), or -1.
inline long ProcFileField(pid_t pid, const std::string& file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// A field of /proc/<pid>/status.
inline long StatusField(pid_t pid, const std::string& name) { return ProcFileField(pid, "status", name); }

// A home of its own: settings, state and runtime folders inside it; no desktop.
struct Home {
  std::string path;
  Home() {
    char folder[] = "/tmp/zelmora-bench-XXXXXX";
    path = ::mkdtemp(folder) ? folder : "/tmp";
    for (const char* sub : {"/config", "/config/Zelmora", "/state", "/run"}) ::mkdir((path + sub).c_str(), 0700);
  }
  ~Home() {
    std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
  }
  std::vector<std::string> Environment(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env = {
        {"HOME", path},
        {"XDG_CONFIG_HOME", path + "/config"},
        {"XDG_STATE_HOME", path + "/state"},
        {"XDG_RUNTIME_DIR", path + "/run"},
        {"PATH", "/usr/bin:/bin"},
        {"ZELMORAMCPHUB_DOCS_URL", "http://127.0.0.1:1/mcp/"},
    };
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }
  std::string TracePath() const { return path + "/state/Zelmora/ZelmoraMCPHubTrace.log"; }
};

// A child with pipes on standard input and output; standard error goes to /dev/null.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* errorFile = std::getenv("BENCH_CHILD_STDERR");  // a file for the children's standard error
    posix_spawn_file_actions_addopen(&actions, 2, errorFile ? errorFile : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0].c_str());
      std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) ::close(stdout_);
  }
  pid_t pid() const { return pid_; }

  void Write(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::write(stdin_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Waits for the process to end, at most limit; true when it ended.
  bool WaitForExit(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // One line of standard output, read without the reader thread (before it starts).
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // From now on every output line is read by a thread and counted by its numeric id.
  void StartReader() {
    reader_ = std::thread([this] {
      std::string pending;
      char buffer[1 << 16];
      for (;;) {
        ssize_t n = ::read(stdout_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0, end;
        std::lock_guard<std::mutex> guard(lock_);
        while ((end = pending.find('\n', start)) != std::string::npos) {
          Seen(pending.substr(start, end - start));
          start = end + 1;
        }
        pending.erase(0, start);
        changed_.notify_all();
      }
    });
  }
  // Waits until the answer of id arrived, at most until the deadline.
  bool WaitForAnswer(long id, Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_until(guard, deadline, [&] { return answers_.count(id) > 0; });
  }
  // Waits until at least count answers with ids in [first, last] arrived.
  bool WaitForAnswers(long first, long last, size_t count, Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_until(guard, deadline, [&] { return AnswersIn(first, last) >= count; });
  }
  size_t AnswersIn(long first, long last) {
    size_t n = 0;
    for (auto it = answers_.lower_bound(first); it != answers_.end() && it->first <= last; ++it) ++n;
    return n;
  }
  // Answers of one id beyond the first, in [first, last].
  size_t DuplicatesIn(long first, long last) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (auto it = answers_.lower_bound(first); it != answers_.end() && it->first <= last; ++it) n += it->second - 1;
    return n;
  }
  size_t Answered(long first, long last) {
    std::lock_guard<std::mutex> guard(lock_);
    return AnswersIn(first, last);
  }
  size_t ErrorResults() {
    std::lock_guard<std::mutex> guard(lock_);
    return errorResults_;
  }
  // The notifications/progress lines seen so far.
  size_t ProgressNotifications() {
    std::lock_guard<std::mutex> guard(lock_);
    return progressNotifications_;
  }

 private:
  void Seen(const std::string& line) {
    if (line.find("\"method\":\"notifications/progress\"") != std::string::npos) {
      ++progressNotifications_;
      return;
    }
    size_t at = line.find("\"id\":");
    if (at == std::string::npos) return;
    long id = std::atol(line.c_str() + at + 5);
    ++answers_[id];
    if (line.find("\"isError\":true") != std::string::npos) ++errorResults_;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<long, int> answers_;
  size_t errorResults_ = 0;
  size_t progressNotifications_ = 0;
};

inline std::string Request(long id, const std::string& method, const std::string& params = "{}") {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params +
         "}\n";
}

inline std::string InitializeLines() {
  return Request(0, "initialize",
                 "{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\","
                 "\"version\":\"1\"}}") +
         "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
}

// The peak of a field of several processes' status, sampled every few milliseconds on a thread.
class PeakSampler {
 public:
  PeakSampler(std::vector<pid_t> pids, std::string field)
      : pids_(std::move(pids)), field_(std::move(field)), peaks_(pids_.size(), 0) {
    Sample();
    thread_ = std::thread([this] {
      while (!stop_) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void Sample() {
    for (size_t i = 0; i < pids_.size(); ++i) {
      long v = StatusField(pids_[i], field_);
      std::lock_guard<std::mutex> guard(lock_);
      peaks_[i] = std::max(peaks_[i], v);
    }
  }
  ~PeakSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long Max() {
    std::lock_guard<std::mutex> guard(lock_);
    long m = 0;
    for (long v : peaks_) m = std::max(m, v);
    return m;
  }

 private:
  std::vector<pid_t> pids_;
  std::string field_;
  std::mutex lock_;
  std::vector<long> peaks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline std::string OptionValue(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

inline std::vector<long> NumberList(const std::string& text) {
  std::vector<long> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(std::atol(text.substr(start, end - start).c_str()));
    start = end + 1;
  }
  return out;
}

}  // namespace bench
