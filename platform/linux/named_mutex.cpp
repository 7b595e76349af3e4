// Linux: a named mutex is a lock file in the user's runtime folder, locked with flock.
// The kernel drops the lock when its holder ends, however it ends.
#include "platform/named_mutex.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "platform/folders.h"

namespace platform {

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name) {
  auto folder = RuntimeFolder();
  if (!folder) return nullptr;
  std::string path = *folder + "/" + FileNamePart(name) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd));
}

NamedMutex::~NamedMutex() { ::close(fd_); }

NamedMutex::WaitResult NamedMutex::Wait(int timeoutMs) {
  // Polling with a growing pause keeps the wait bounded without a helper thread;
  // an uncontended lock is taken by the first try.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return WaitResult::Acquired;
    if (errno != EWOULDBLOCK && errno != EINTR) return WaitResult::Failed;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitResult::TimedOut;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

void NamedMutex::Release() { ::flock(fd_, LOCK_UN); }

}  // namespace platform
