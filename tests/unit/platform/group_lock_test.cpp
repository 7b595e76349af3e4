// Linux: the group's lock against other processes: it is held by its owner alone, and a program
// the owner starts (a dialog) does not keep it once the owner has ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/hub_group.h"
#include "support/output_capture.h"
#include "support/subprocess.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kGroupClass = "ZelmoraMCPHub group lock test";

// A forked process of the test, and the read end of the pipe it writes its lines to.
struct ForkedProcess {
  pid_t pid = -1;
  int output = -1;
};

// Forks a process that runs body (given the write end of its output pipe) and ends with body's
// result, never returning into the test.
ForkedProcess Fork(const std::function<int(int output)>& body) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeEnds[0]);
    ::_exit(body(pipeEnds[1]));
  }
  ::close(pipeEnds[1]);
  return {pid, pipeEnds[0]};
}

// One line the process wrote, without its end; empty when none came within the limit.
std::string ReadLineOf(const ForkedProcess& process, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{process.output, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return {};
    char c;
    if (::read(process.output, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
}

void WriteLine(int fd, const std::string& line) { (void)!::write(fd, (line + "\n").data(), line.size() + 1); }

}  // namespace

TEST(GroupLock, AProgramTheOwnerStartedDoesNotKeepTheLockAfterTheOwnerEnded) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  testsupport::ScopedEnvironment env{{{"XDG_RUNTIME_DIR", dir / "run"}}};

  // The program the owner starts: cat, which lives until the input the test holds open ends.
  int programInput[2];
  ASSERT_EQ(::pipe2(programInput, O_CLOEXEC), 0);
  ForkedProcess owner = Fork([&](int output) {
    if (platform::WaitForGroupLock(kGroupClass) != platform::GroupLockResult::Acquired) return 2;
    pid_t program = ::fork();
    if (program == 0) {
      ::dup2(programInput[0], 0);
      ::execlp("cat", "cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    WriteLine(output, std::to_string(program));
    return 0;
  });
  ASSERT_GT(owner.pid, 0);
  std::string program = ReadLineOf(owner, 10s);
  ASSERT_FALSE(program.empty()) << "the owner did not take the lock";
  int ownerStatus = 0;
  ::waitpid(owner.pid, &ownerStatus, 0);
  EXPECT_EQ(ownerStatus, 0);

  // The owner has ended; its program runs on. Another process waiting for the lock gets it.
  ForkedProcess next = Fork([](int output) {
    if (platform::WaitForGroupLock(kGroupClass) != platform::GroupLockResult::Acquired) return 2;
    WriteLine(output, "ACQUIRED");
    return 0;
  });
  ASSERT_GT(next.pid, 0);
  EXPECT_EQ(ReadLineOf(next, 10s), "ACQUIRED") << "the program the owner started kept the group's lock";

  ::kill(next.pid, SIGKILL);
  ::waitpid(next.pid, nullptr, 0);
  ::kill(std::stoi(program), SIGKILL);
  ::close(programInput[0]);
  ::close(programInput[1]);
  ::close(owner.output);
  ::close(next.output);
}
