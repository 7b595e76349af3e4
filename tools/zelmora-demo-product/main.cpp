// zelmora-demo-product: plays the AI listener of one Zelmora product on localhost, with as many
// instance slots as asked, so that the hub can be tried and tested without the product itself.
// It prints "ready <port>" once it listens and serves until SIGTERM or SIGINT, or until its
// standard input (a pipe or socket) closes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "instances/discovery.h"
#include "listener.h"
#include "options.h"

namespace {

std::mutex stopLock;
std::condition_variable stopSignal;
bool stopRequested = false;

void RequestStop() {
  std::lock_guard<std::mutex> guard(stopLock);
  stopRequested = true;
  stopSignal.notify_all();
}

// Only a pipe or a socket can close; /dev/null or a terminal on standard input means "run on".
bool StdinCanClose() {
  struct stat info{};
  return ::fstat(0, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

void WatchStdin() {
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  RequestStop();
}

void WatchSignals(sigset_t signals) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  RequestStop();
}

}  // namespace

int main(int argc, char** argv) {
  DemoOptions options;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("%s", kDemoUsage);
    return 0;
  }
  try {
    options = ParseDemoOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "zelmora-demo-product: %s\n%s", e.what(), kDemoUsage);
    return 2;
  }
  // The signals are taken by one thread; every other thread is started after this.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int port = options.port ? *options.port : ListenerPort(*options.product);
  DemoListener listener(options);
  try {
    port = listener.Listen(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelmora-demo-product: %s\n", e.what());
    return 1;
  }
  listener.Start();
  std::thread(WatchSignals, signals).detach();
  if (StdinCanClose()) std::thread(WatchStdin).detach();
  std::printf("ready %d\n", port);
  std::fflush(stdout);

  std::unique_lock<std::mutex> lock(stopLock);
  stopSignal.wait(lock, [] { return stopRequested; });
  std::fflush(stdout);
  // Connections held open by busy slots are not waited for.
  _exit(0);
}
