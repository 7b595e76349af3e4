// Benchmark of the hub group: listing a group of N live hubs (the hubs submenu, Exit all) and the
// takeover of the group lock when its holder is killed. Prints a table of the figures.
//   bench_hub_group [rounds]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/hub_group.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// A child that waits for the group lock and reports on the pipe when it holds it, then stays.
pid_t LockWaiter(const std::string& className, int reportFd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    platform::WaitForGroupLock(className);
    char byte = 1;
    (void)!::write(reportFd, &byte, 1);
    for (;;) ::pause();
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  char folder[] = "/tmp/zelmora-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  ::setenv("XDG_RUNTIME_DIR", folder, 1);
  const std::string className = "ZelmoraMCPHubTraybench";

  // Takeover first, before this process has any thread (the children are forked).
  std::vector<double> takeovers;
  int report[2];
  if (::pipe(report) != 0) return 1;
  pid_t holder = LockWaiter(className, report[1]);
  char byte;
  (void)!::read(report[0], &byte, 1);
  for (int i = 0; i < rounds; ++i) {
    pid_t next = LockWaiter(className, report[1]);
    ::usleep(20000);  // the waiter is blocked in the lock by now
    auto killed = Clock::now();
    ::kill(holder, SIGKILL);
    (void)!::read(report[0], &byte, 1);
    takeovers.push_back(std::chrono::duration<double, std::milli>(Clock::now() - killed).count());
    ::waitpid(holder, nullptr, 0);
    holder = next;
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  std::printf("%-44s %10s %10s\n", "measure", "median ms", "max ms");
  std::printf("%-44s %10.3f %10.3f\n", ("lock takeover after SIGKILL (" + std::to_string(rounds) + ")").c_str(),
              Median(takeovers), Max(takeovers));
  for (int hubs : {1, 10, 50}) {
    std::vector<std::unique_ptr<platform::HubEntry>> entries;
    for (int i = 0; i < hubs; ++i)
      entries.push_back(platform::HubEntry::Publish(className, [] { return std::string("bench client"); }, [] {}));
    std::vector<double> listings;
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      auto found = platform::ListGroupHubs(className, std::chrono::seconds(1));
      listings.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (found.size() != static_cast<size_t>(hubs)) std::printf("listed %zu of %d\n", found.size(), hubs);
    }
    std::printf("%-44s %10.3f %10.3f\n", ("listing a group of " + std::to_string(hubs) + " hubs").c_str(),
                Median(listings), Max(listings));
  }
  std::string cleanup = std::string("rm -rf ") + folder;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
