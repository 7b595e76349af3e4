// Test support: a real program run as a child process with pipes on its standard streams, an
// environment of the test's choosing, and bounded waits for its output lines.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under /tmp, removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Where IsolatedEnvironment points the documentation client: a refused loopback port.
inline constexpr const char* kUnreachableDocsUrl = "http://127.0.0.1:1/mcp/";

// Environment for a hub under test: HOME and the XDG folders inside home, nothing of the
// developer's own settings, no desktop, and a documentation server that refuses at once.
std::map<std::string, std::string> IsolatedEnvironment(const std::string& home);

class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    bool pipeStdin = true;  // false: standard input is /dev/null's character device
    std::optional<std::string> stdinFile;  // standard input read from this file instead
    // The child's ends of the stdin and stdout pipes in non-blocking mode, as some clients leave them.
    bool nonBlockingStdio = false;
    // Standard input as one end of a Unix socket pair instead of a pipe (Write and CloseStdin work alike).
    bool socketStdin = false;
    // No standard input at all: descriptor 0 closed in the child.
    bool closedStdin = false;
    // Standard error as a pipe that the test keeps open but never reads, as some clients do.
    bool unreadStderr = false;
    // The child starts with SIGCHLD ignored, as some starters leave it.
    bool ignoreChildExitSignal = false;
  };
  explicit Subprocess(const Options& options);
  ~Subprocess();  // kills the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  int pid() const { return pid_; }
  // Writes bytes to the child's standard input.
  void Write(const std::string& bytes);
  void WriteLine(const std::string& line) { Write(line + "\n"); }
  void CloseStdin();
  // Closes the reading end of the child's standard output: its writes then fail.
  void CloseStdout();
  // The next line of standard output (without its LF), or nothing after the limit or at its end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads standard output lines until one contains needle; nothing after the limit.
  std::optional<std::string> ReadLineContaining(const std::string& needle,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the child to end; its exit code, or nothing after the limit (-signal when killed).
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(15));
  void Kill(int signal);
  // Waits until every thread of the child is stopped (after SIGSTOP: kill returns before the
  // signal has stopped threads that were running); false after the limit.
  bool WaitUntilStopped(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything the child wrote to standard error so far (read without blocking; reading
  // standard output drains it as well).
  std::string Stderr();
  // Waits until standard error holds needle; false after the limit.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the pipe of the child's standard output holds all it can take (nothing is read
  // meanwhile), so that the child's next write blocks or fails; false after the limit.
  bool WaitUntilStdoutFull(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the child's main thread sleeps in poll, as a loop waiting for its non-blocking
  // input does once it has found nothing to read; false after the limit or when the child ended.
  bool WaitUntilMainThreadPolls(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Standard output bytes not yet consumed as lines, after waiting for the end of output.
  std::string RemainingStdout(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  bool FillStdout(std::chrono::steady_clock::time_point deadline);
  int pid_ = -1;
  int stdinFd_ = -1, stdoutFd_ = -1, stderrFd_ = -1;
  std::string stdoutBuffer_, stderrBuffer_;
  size_t stdoutScanned_ = 0;  // how much of stdoutBuffer_ is known to hold no line feed
  bool stdoutEnded_ = false;
  bool stderrEnded_ = false;
  std::optional<int> exitCode_;
};

// The number of threads of a running process (-1 when it is gone).
int ThreadsOf(int pid);

// Starts the hub binary under test with the environment given.
Subprocess::Options HubOptions(const std::map<std::string, std::string>& env);

// Reads the whole file (empty when missing).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A UTF-16LE file's text as UTF-8 (for the trace file), BOM kept as U+FEFF.
std::string Utf16LeToUtf8(const std::string& bytes);

}  // namespace testsupport
