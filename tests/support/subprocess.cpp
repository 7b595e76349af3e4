// Test support: child processes with piped standard streams.
#include "support/subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/build_paths.h"

namespace testsupport {

// Starts a program with posix_spawn and pipes on its standard streams, then lets a test talk to
// it, mostly under time limits. FillStdout polls both output pipes and appends to two buffers:
// ReadLine cuts lines from the first, Stderr returns the second whole. The ended flags stop
// further reads, and the exit code is kept once waitpid has reaped the child, because that works
// only once per pid. Around this stand helpers for temporary folders, environments, files and text
// conversion.
TempDir::TempDir() {
  char pattern[] = "/tmp/zelmora-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::map<std::string, std::string> IsolatedEnvironment(const std::string& home) {
  std::map<std::string, std::string> env;
  env["HOME"] = home;
  env["XDG_STATE_HOME"] = home + "/.local/state";
  env["XDG_CONFIG_HOME"] = home + "/.config";
  std::filesystem::create_directories(home + "/run");
  // The XDG rules want the runtime folder open to its owner alone, so the mode is set whatever the
  // umask left.
  std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
  env["XDG_RUNTIME_DIR"] = home + "/run";
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  // No desktop and no session bus: the hub must serve without them.
  env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
  // The documentation server at a loopback port where nothing listens (only root may bind port 1):
  // no test reaches out for the built-in endpoint, and every attempt is refused at once.
  env["ZELMORAMCPHUB_DOCS_URL"] = kUnreachableDocsUrl;
  return env;
}

Subprocess::Options HubOptions(const std::map<std::string, std::string>& env) {
  Subprocess::Options options;
  options.argv = {HubBinary()};
  options.env = env;
  return options;
}

Subprocess::Subprocess(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that has gone makes Write throw instead of ending the test
  int in[2] = {-1, -1}, out[2], err[2];
  // A file or a closed stdin wins over pipeStdin; in then stays {-1, -1} and stdinFd_ ends as -1.
  bool pipedStdin = options.pipeStdin && !options.stdinFile && !options.closedStdin;
  if (pipedStdin && options.socketStdin) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) throw std::runtime_error("socketpair");
  } else if (pipedStdin && ::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  // Close-on-exec keeps the test's own ends out of the child: a stray write end of its stdin there
  // would hide end of input from it. The copies that dup2 makes on 0, 1 and 2 do not carry the
  // flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // O_NONBLOCK belongs to the open file description, which dup2 shares, so setting it here reaches
  // the child. The test's ends are separate descriptions and keep blocking.
  if (options.nonBlockingStdio) {
    if (in[0] >= 0) ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.closedStdin) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else if (options.stdinFile) {
    posix_spawn_file_actions_addopen(&actions, 0, options.stdinFile->c_str(), O_RDONLY, 0);
  } else if (options.pipeStdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  // These hold pointers into envStrings and args, so both vectors must be complete before the
  // pointers are taken: a later push_back could move the strings.
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // An ignored signal stays ignored across exec; posix_spawn returns once the child has run
  // exec, so the test's own disposition is back before the child can end.
  if (options.ignoreChildExitSignal) ::signal(SIGCHLD, SIG_IGN);
  // posix_spawn does not search PATH, so argv[0] must be a path; the child sees options.env and
  // nothing of the test's own environment.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  if (options.ignoreChildExitSignal) ::signal(SIGCHLD, SIG_DFL);
  posix_spawn_file_actions_destroy(&actions);
  // The parent lets go of the child's ends. With a write end still open here, the child's exit
  // would never show as end of file.
  if (in[0] >= 0) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  pid_ = pid;
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  // Standard error is made non-blocking so that Stderr() can take what is there and return at
  // once; stdout is read only after poll reports it.
  stderrFd_ = err[0];
  ::fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
  stderrEnded_ = options.unreadStderr;  // never read: the pipe fills up and stays full
}

Subprocess::~Subprocess() {
  // A stored exit code means the child is reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (!exitCode_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  ::close(stderrFd_);
}

void Subprocess::Write(const std::string& bytes) {
  size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from done. There is no time limit:
  // it blocks while the child leaves a full stdin unread.
  while (done < bytes.size()) {
    ssize_t n = ::write(stdinFd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to child failed");
    }
    done += static_cast<size_t>(n);
  }
}

void Subprocess::CloseStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  // The -1 keeps the destructor or a second call from closing a number that has since been reused.
  stdinFd_ = -1;
}

void Subprocess::CloseStdout() {
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
  // FillStdout now returns at once, so ReadLine serves only lines already buffered.
  stdoutEnded_ = true;
}

bool Subprocess::WaitUntilStdoutFull(std::chrono::milliseconds limit) {
  if (stdoutFd_ < 0) return false;
  int capacity = ::fcntl(stdoutFd_, F_GETPIPE_SZ);
  // Small writes share the pipe's pages, so a full pipe may lack a few bytes of every page: it is
  // full when its last page is taken.
  long full = capacity - ::sysconf(_SC_PAGESIZE);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int queued = 0;
    // With a 65536-byte pipe and 4096-byte pages, full is 61440, so 61441 queued bytes are enough.
    if (::ioctl(stdoutFd_, FIONREAD, &queued) == 0 && queued > full) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool Subprocess::WaitUntilMainThreadPolls(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string proc = "/proc/" + std::to_string(pid_);
  for (;;) {
    // The kernel function the thread sleeps in; the state field follows the parenthesised name.
    std::string wchan = ReadFile(proc + "/wchan");
    std::string stat = ReadFile(proc + "/stat");
    // The last ')' counts, since the command name may contain one itself: in "42 (a) b) S 1" the
    // state S stands two places after it.
    auto state = stat.rfind(')');
    // The stat file of a vanished process reads as empty and gives npos; Z is a child that has
    // ended but is not reaped yet.
    if (state == std::string::npos || stat.size() < state + 3 || stat[state + 2] == 'Z') return false;
    if (stat[state + 2] == 'S' && wchan.find("poll") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int ThreadsOf(int pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\nThreads:");
  // 9 is the length of "\nThreads:"; atoi skips the blank space before the number.
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// Waits until stdout delivers one chunk, storing any stderr that arrives meanwhile. False means
// that time ran out, poll failed or the output ended.
bool Subprocess::FillStdout(std::chrono::steady_clock::time_point deadline) {
  if (stdoutEnded_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero milliseconds left still polls once without waiting, so data already in the pipe is
    // taken.
    if (left.count() < 0) return false;
    // Standard error is drained too, so a child that traces a lot never blocks on a full pipe.
    pollfd p[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
    // An ended stderr is left out, because its lasting POLLHUP would make poll return at once
    // every time and turn the wait into a busy loop.
    int r = ::poll(p, stderrEnded_ ? 1 : 2, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char buffer[65536];
    if (!stderrEnded_ && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(stderrFd_, buffer, sizeof buffer);
      if (n > 0) stderrBuffer_.append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EAGAIN) stderrEnded_ = true;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(stdoutFd_, buffer, sizeof buffer);
      if (n <= 0) {
        stdoutEnded_ = true;
        return false;
      }
      stdoutBuffer_.append(buffer, static_cast<size_t>(n));
      return true;
    }
  }
}

std::optional<std::string> Subprocess::ReadLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // With "ab" buffered and stdoutScanned_ at 2, a new piece "c\nd" is searched from index 2 and
    // lf is 3: the line is "abc" and "d" stays.
    auto lf = stdoutBuffer_.find('\n', stdoutScanned_);
    if (lf != std::string::npos) {
      std::string line = stdoutBuffer_.substr(0, lf);
      stdoutBuffer_.erase(0, lf + 1);
      // The remainder has moved to the front and has not been searched yet.
      stdoutScanned_ = 0;
      return line;
    }
    // A long line is searched once, not again at every piece that adds to it.
    stdoutScanned_ = stdoutBuffer_.size();
    // A last piece without a line feed stays in the buffer, where RemainingStdout can still fetch
    // it.
    if (!FillStdout(deadline)) return std::nullopt;
  }
}

// Lines before the match are consumed and gone for later calls; the limit covers the whole search,
// not each line.
std::optional<std::string> Subprocess::ReadLineContaining(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::string Subprocess::RemainingStdout(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // FillStdout is false at the deadline as well as at the end of output, so the result may be
  // partial.
  while (FillStdout(deadline)) {
  }
  std::string rest = stdoutBuffer_;
  stdoutBuffer_.clear();
  stdoutScanned_ = 0;
  return rest;
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds limit) {
  if (exitCode_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 is stored as 3 and death by SIGKILL as -9, so the sign tells the two apart.
      // Later calls and the destructor rely on the stored value instead of waiting for a reaped
      // pid.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exitCode_;
    }
    // The deadline is checked after waitpid, so a limit of zero asks exactly once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    Stderr();  // keeps a child that traces on its way out from blocking on a full pipe
    ::usleep(2000);
  }
}

void Subprocess::Kill(int signal) { ::kill(pid_, signal); }

namespace {

// The state letter of a thread from its stat line: the field after the command's closing ')'.
char ThreadState(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  // '?' stands for a stat line that could not be read or is too short; AllThreadsStopped counts it
  // as not stopped.
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

bool AllThreadsStopped(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return false;
  bool any = false;
  for (const auto& task : tasks) {
    char state = ThreadState(task.path() / "stat");
    // T is a stop by signal, t a stop under a tracer. A thread that vanishes during the scan makes
    // the answer false, and WaitUntilStopped scans again.
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any;
}

}  // namespace

bool Subprocess::WaitUntilStopped(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (AllThreadsStopped(pid_)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string Subprocess::Stderr() {
  char buffer[65536];
  // With unreadStderr the flag is true from the start, so the pipe is left alone and the text
  // stays empty.
  while (!stderrEnded_) {
    ssize_t n = ::read(stderrFd_, buffer, sizeof buffer);
    if (n > 0) {
      stderrBuffer_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // An empty pipe gives -1 rather than 0; the flag then stays false and a later call reads on.
    if (n == 0) stderrEnded_ = true;
    break;
  }
  return stderrBuffer_;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // Reads to the end of the stream rather than by file size, which /proc files report as 0.
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string Utf16LeToUtf8(const std::string& bytes) {
  std::string out;
  // Takes two bytes per unit, low byte first; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t cp = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low half; the loop's own step skips the high one.
      i += 2;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // The BOM U+FEFF takes this branch and becomes EF BB BF.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool Subprocess::WaitForStderr(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searches the whole text since the start, so a needle written before this call, or split over
    // two reads, is found too.
    if (Stderr().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(2000);
  }
}

}  // namespace testsupport
