// Linux: the process, its ids and its standard streams.
#include "platform/process.h"
#include "platform/timer.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <malloc.h>
#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool IsProcessRunning(uint32_t processId) {
  if (processId == 0 || processId > static_cast<uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

bool IsStdinPipeOrFile() {
  struct stat st {};
  if (::fstat(0, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode);
}

void IgnoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

void RestoreChildExitSignal() { ::signal(SIGCHLD, SIG_DFL); }

void OpenMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: this one, as the lower ones are open by now.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

namespace {

// A client may hand the hub pipes in non-blocking mode (the mode belongs to the open pipe, which
// the hub shares with whoever started it): "try again" then means waiting until the pipe is
// ready, never a failure. Without this an answer could be lost or cut in the middle, or a quiet
// moment on the input taken for its end.
bool WaitUntilReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

static bool WriteAllTo(int fd, std::string_view bytes, bool waitWhenFull) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (waitWhenFull && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilReady(fd, POLLOUT)) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteStandardOutput(std::string_view bytes) { return WriteAllTo(1, bytes, true); }

bool WriteStandardOutputLine(std::string_view text) {
  static const char kLineFeed = '\n';
  iovec pieces[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>(&kLineFeed), 1}};
  iovec* next = pieces;
  int count = 2;
  while (count > 0) {
    ssize_t n = ::writev(1, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilReady(1, POLLOUT)) continue;
      return false;
    }
    // Skip what was written, across the pieces.
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}
// The error stream only carries echoes of the trace: when a non-blocking one is full, the echo
// is skipped rather than holding up the thread that traced.
bool StandardOutputTakesAtOnce(size_t bytes) {
  struct stat status {};
  if (::fstat(1, &status) != 0) return false;
  mode_t kind = status.st_mode & S_IFMT;
  if (kind == S_IFREG || kind == S_IFCHR) return true;
  if (kind != S_IFIFO || bytes > PIPE_BUF) return false;
  // A pipe that polls writable has a free buffer of at least PIPE_BUF bytes, and takes a write of
  // up to PIPE_BUF bytes whole or not at all.
  pollfd output{1, POLLOUT, 0};
  return ::poll(&output, 1, 0) == 1 && (output.revents & POLLOUT) != 0 && (output.revents & (POLLERR | POLLHUP)) == 0;
}

bool WriteStandardError(std::string_view bytes) { return WriteAllTo(2, bytes, false); }

long ReadStandardInput(char* buffer, unsigned long size) {
  for (;;) {
    ssize_t n = ::read(0, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilReady(0, POLLIN)) continue;
    return static_cast<long>(n);
  }
}

namespace {

// The most descriptors the kernel lets one process have (fs.nr_open): an unlimited hard limit
// cannot be taken as the soft limit itself.
rlim_t KernelDescriptorCeiling() {
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long ceiling = 0;
  if (file >> ceiling && ceiling > 0) return static_cast<rlim_t>(ceiling);
  return 1024 * 1024;  // the kernel's own default
}

}  // namespace

void RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) wanted = KernelDescriptorCeiling();
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // refused: the hub goes on with the limit it was given
}

bool IsOutOfDescriptors(const std::error_code& code) {
  if (code.category() != std::system_category() && code.category() != std::generic_category()) return false;
  return code.value() == EMFILE || code.value() == ENFILE || code.value() == ENOBUFS;
}

void TuneAllocatorForLargeMessages() {
  // The fast bins stay: without them every small free takes its arena's lock, and the threads
  // finishing a discovery's exchanges at once wait on each other there (a fifth of its time).
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  // Four arenas, as many as the HTTP library's threads that do most of the allocating: with one
  // arena per thread (up to eight per core) every arena kept its own scattered free pages, which
  // no trim gives back, and 18,000 answered calls grew the hub by 5 to 9 MB instead of 1 to 2.
  ::mallopt(M_ARENA_MAX, 4);
}

// The allocator keeps freed memory (up to the trim threshold at the top of each heap, and every
// free page below it) for reuse: after a thousand discoveries at once that was over 150 MB held
// for as long as the calls they served, of which under 20 MB was in use. One trim once the burst
// has been quiet for a quarter of a second returns it, and costs a few milliseconds at most. The
// quiet is watched by a timer; the trim itself runs on a thread of its own, since on the one timer
// thread those milliseconds would make every other deadline due meanwhile fire late.
namespace {

constexpr auto kQuietBeforeTrim = std::chrono::milliseconds(250);

struct TrimState {
  std::atomic<bool> pending{false};
  std::atomic<int64_t> lastAsked{0};  // steady clock, milliseconds
  // lock guards asked and threadStarted; it is never held across the trim.
  std::mutex lock;
  std::condition_variable wake;
  bool asked = false;
  bool threadStarted = false;
};

TrimState& Trim() {
  static TrimState* state = new TrimState;  // never destroyed: a timer may fire during exit
  return *state;
}

int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void RunTrimThread() {
  TrimState& trim = Trim();
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(trim.lock);
      trim.wake.wait(guard, [&] { return trim.asked; });
      trim.asked = false;
    }
    ::malloc_trim(0);
  }
}

// Hands the trim to its thread, started on first use; where no thread can be started, the trim
// runs here after all rather than never.
void TrimOnItsThread() {
  TrimState& trim = Trim();
  {
    std::lock_guard<std::mutex> guard(trim.lock);
    if (!trim.threadStarted) {
      try {
        std::thread(RunTrimThread).detach();
        trim.threadStarted = true;
      } catch (const std::system_error&) {
      }
    }
    if (trim.threadStarted) {
      trim.asked = true;
      trim.wake.notify_one();
      return;
    }
  }
  ::malloc_trim(0);
}

void TrimWhenQuiet(std::chrono::milliseconds delay) {
  bool started = static_cast<bool>(StartOneShotTimer(delay, [] {
    int64_t quietFor = NowMilliseconds() - Trim().lastAsked.load();
    if (quietFor < kQuietBeforeTrim.count()) {
      TrimWhenQuiet(std::chrono::milliseconds(kQuietBeforeTrim.count() - quietFor));
      return;
    }
    Trim().pending = false;
    TrimOnItsThread();
  }));
  if (!started) Trim().pending = false;
}

}  // namespace

namespace {
std::atomic<uint64_t> freeMemoryReturnsAsked{0};
}  // namespace

uint64_t FreeMemoryReturnsAsked() { return freeMemoryReturnsAsked.load(); }

void ReturnFreeMemorySoon() {
  freeMemoryReturnsAsked.fetch_add(1);
  Trim().lastAsked = NowMilliseconds();
  if (Trim().pending.exchange(true)) return;
  TrimWhenQuiet(kQuietBeforeTrim);
}

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockTerminationSignals() {
  sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::string WaitForTerminationSignal() {
  sigset_t set = TerminationSignals();
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    switch (signal) {
      case SIGTERM: return "SIGTERM";
      case SIGINT: return "SIGINT";
      case SIGHUP: return "SIGHUP";
      default: continue;
    }
  }
}

void ExitProcessNow(int code) { ::_exit(code); }

std::optional<std::string> EnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace platform
