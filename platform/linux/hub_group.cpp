// Linux: the registry of a group is a private folder of Unix-domain sockets, one per live hub; the
// group's lock is a flock on a file in that folder.
//
// A hub publishes its socket by binding it under a hidden temporary name, listening, then renaming
// it, so a lister never meets a socket that does not listen yet. A lister that is refused knows the
// hub is gone (the kernel refuses once no process holds the socket) and removes its file: entry
// names carry the pid and a random part, so such a file is never a later hub's. Every request and
// every answer is checked with SO_PEERCRED: only processes of this user are heard or believed.
#include "platform/hub_group.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/folders.h"

namespace platform {

namespace {

constexpr size_t kMaxRequest = 16;
constexpr size_t kMaxAnswer = 64 * 1024;
constexpr auto kRequestReadLimit = std::chrono::milliseconds(500);
constexpr const char* kLockFileName = "tray.lock";

uint64_t Fnv1a64(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool IsPrivateFolderOfThisUser(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// An entry name as the registry makes them: "<pid>-<hex>.sock", nothing that could name another
// place than a file of the group's folder.
bool IsEntryName(const std::string& name) {
  if (name.size() < 6 || name.size() > 64 || name[0] == '.') return false;
  if (name.compare(name.size() - 5, 5, ".sock") != 0) return false;
  return std::all_of(name.begin(), name.end() - 5, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

std::optional<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool PeerIsThisUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a peer that went away makes the send fail instead of ending this process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Fields of an answer are on lines of their own; a title may hold any character.
std::string EscapeField(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string UnescapeField(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string TitleAnswer(uint32_t processId, const std::string& className, const std::string& title) {
  return "ZelmoraMCPHub " + std::to_string(processId) + "\n" + EscapeField(className) + "\n" + EscapeField(title) +
         "\n";
}

// The hub of an answer, when the answer is whole and comes from a hub of this group.
std::optional<GroupHub> ReadTitleAnswer(const std::string& answer, const std::string& className) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = answer.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(answer.substr(start, end - start));
  if (lines.size() != 3 || start != answer.size()) return std::nullopt;
  const std::string prefix = "ZelmoraMCPHub ";
  if (lines[0].rfind(prefix, 0) != 0) return std::nullopt;
  // Two groups whose folder names collide still never see each other.
  if (UnescapeField(lines[1]) != className) return std::nullopt;
  GroupHub hub;
  try {
    hub.processId = static_cast<uint32_t>(std::stoul(lines[0].substr(prefix.size())));
  } catch (...) {
    return std::nullopt;
  }
  hub.title = UnescapeField(lines[2]);
  return hub;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// Connects to an entry without waiting. The fd, or -1 with gone set when nobody holds the socket.
int ConnectToEntry(const std::string& path, bool& gone) {
  gone = false;
  auto address = SocketAddress(path);
  if (!address) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // ECONNREFUSED: the file is there but no process listens on it any more. EAGAIN: a live hub
    // whose backlog is full, not a gone one.
    gone = errno == ECONNREFUSED;
    ::close(fd);
    return -1;
  }
  if (!PeerIsThisUser(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes, the answer is too long, or the deadline passes.
std::optional<std::string> ReadAnswer(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return answer;
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswer) return std::nullopt;
  }
}

class LinuxHubEntry final : public HubEntry {
 public:
  LinuxHubEntry(int listenFd, int wakeFd, int wakeWriteFd, std::string path, std::string name, std::string className,
                TitleProvider title, ExitHandler onExit)
      : listenFd_(listenFd),
        wakeFd_(wakeFd),
        wakeWriteFd_(wakeWriteFd),
        path_(std::move(path)),
        name_(std::move(name)),
        className_(std::move(className)),
        title_(std::move(title)),
        onExit_(std::move(onExit)) {
    server_ = std::thread([this] { Serve(); });
  }

  ~LinuxHubEntry() override {
    stopping_ = true;
    (void)!::write(wakeWriteFd_, "x", 1);
    server_.join();
    ::unlink(path_.c_str());
    ::close(listenFd_);
    ::close(wakeFd_);
    ::close(wakeWriteFd_);
  }

  const std::string& Name() const override { return name_; }

  void Withdraw() override { ::unlink(path_.c_str()); }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (stopping_ || (fds[1].revents & POLLIN)) break;
      int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        // Out of descriptors, for instance: pause rather than spin.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      bool exitRequested = Answer(connection);
      ::close(connection);
      if (exitRequested) onExit_();
    }
  }

  // Answers one request; true when it was an exit request of this user.
  bool Answer(int connection) {
    if (!PeerIsThisUser(connection)) return false;
    std::string request;
    auto deadline = std::chrono::steady_clock::now() + kRequestReadLimit;
    char buffer[kMaxRequest];
    while (request.find('\n') == std::string::npos && request.size() < kMaxRequest) {
      pollfd p{connection, POLLIN, 0};
      int ready = ::poll(&p, 1, RemainingMs(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      ssize_t n = ::read(connection, buffer, kMaxRequest - request.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      request.append(buffer, static_cast<size_t>(n));
    }
    if (request == "TITLE\n") {
      SendAll(connection, TitleAnswer(static_cast<uint32_t>(::getpid()), className_, title_()));
      return false;
    }
    if (request == "EXIT\n") {
      SendAll(connection, "OK\n");
      return true;
    }
    return false;
  }

  int listenFd_, wakeFd_, wakeWriteFd_;
  std::string path_, name_, className_;
  TitleProvider title_;
  ExitHandler onExit_;
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

std::string RandomHex() {
  std::random_device device;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", device(), device());
  return text;
}

}  // namespace

std::optional<std::string> GroupFolder(const std::string& className) {
  auto runtime = RuntimeFolder();
  if (!runtime) return std::nullopt;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(className)));
  std::string folder = *runtime + "/g-" + hash;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!IsPrivateFolderOfThisUser(folder)) return std::nullopt;
  return folder;
}

std::unique_ptr<HubEntry> HubEntry::Publish(const std::string& className, TitleProvider title, ExitHandler onExit) {
  auto folder = GroupFolder(className);
  if (!folder) return nullptr;
  std::string name = std::to_string(::getpid()) + "-" + RandomHex() + ".sock";
  std::string path = *folder + "/" + name;
  std::string hidden = *folder + "/." + name + ".tmp";
  auto address = SocketAddress(hidden);
  if (!address || !SocketAddress(path)) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int wake[2];
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 64) != 0 ||
      ::rename(hidden.c_str(), path.c_str()) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
    ::unlink(hidden.c_str());
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LinuxHubEntry>(fd, wake[0], wake[1], path, name, className, std::move(title),
                                         std::move(onExit));
}

namespace {

// One socket entry of a group's folder, connected to (fd -1 when the connection failed without
// the hub being gone, as for a stopped hub whose backlog is full).
struct ConnectedEntry {
  std::string name;
  int fd;
  timespec published;
};

// Connects to every socket entry of the folder, oldest first, and removes the entries whose hub
// is gone (the connection refused: no process holds the socket any more).
std::vector<ConnectedEntry> ConnectToEntries(const std::string& folder) {
  std::vector<ConnectedEntry> entries;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (!IsEntryName(name)) continue;
      std::string path = folder + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      bool gone = false;
      int fd = ConnectToEntry(path, gone);
      if (gone) {
        ::unlink(path.c_str());
        continue;
      }
      entries.push_back({name, fd, st.st_mtim});
    }
    ::closedir(dir);
  }
  std::sort(entries.begin(), entries.end(), [](const ConnectedEntry& x, const ConnectedEntry& y) {
    const timespec &a = x.published, &b = y.published;
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec;
    if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec;
    return x.name < y.name;
  });
  return entries;
}

}  // namespace

std::vector<GroupHub> ListGroupHubs(const std::string& className, std::chrono::milliseconds limit) {
  auto folder = GroupFolder(className);
  if (!folder) return {};
  auto deadline = std::chrono::steady_clock::now() + limit;
  struct Asked {
    std::string name;
    int fd;
    std::string answer;
    bool done = false;
  };
  std::vector<Asked> asked;
  for (auto& entry : ConnectToEntries(*folder)) {
    if (entry.fd < 0) continue;
    if (!SendAll(entry.fd, "TITLE\n")) {
      ::close(entry.fd);
      continue;
    }
    asked.push_back({entry.name, entry.fd, {}});
  }
  // Every hub is asked before any answer is awaited, so one slow hub costs the limit once.
  size_t open = asked.size();
  while (open > 0) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < asked.size(); ++i)
      if (!asked[i].done) {
        fds.push_back({asked[i].fd, POLLIN, 0});
        which.push_back(i);
      }
    int ready = ::poll(fds.data(), fds.size(), RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      Asked& a = asked[which[k]];
      char buffer[4096];
      ssize_t n = ::read(a.fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) a.answer.append(buffer, static_cast<size_t>(n));
      if (n <= 0 || a.answer.size() > kMaxAnswer) {
        if (n < 0 || a.answer.size() > kMaxAnswer) a.answer.clear();
        a.done = true;
        --open;
      }
    }
  }
  std::vector<GroupHub> hubs;
  for (auto& a : asked) {
    ::close(a.fd);
    if (!a.done) continue;
    auto hub = ReadTitleAnswer(a.answer, className);
    if (!hub) continue;
    hub->entry = a.name;
    hubs.push_back(std::move(*hub));
  }
  return hubs;
}

std::vector<std::string> GroupHubEntries(const std::string& className) {
  auto folder = GroupFolder(className);
  if (!folder) return {};
  // The kernel takes a connection into the backlog of a hub that is stopped, and refuses one only
  // when no process holds the socket any more. The connection asks nothing: the hub reads its end
  // and closes it.
  std::vector<std::string> names;
  for (auto& entry : ConnectToEntries(*folder)) {
    if (entry.fd >= 0) ::close(entry.fd);
    names.push_back(std::move(entry.name));
  }
  return names;
}

// The request is written into the hub's socket at once, whether or not the hub runs: the kernel
// keeps it, with the connection in the hub's backlog, for a hub that is stopped, which reads it
// and exits when it runs again, even after this end has given up waiting and closed.
bool TellHubToExit(const std::string& className, const std::string& entry, std::chrono::milliseconds limit) {
  if (!IsEntryName(entry)) return false;
  auto folder = GroupFolder(className);
  if (!folder) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool gone = false;
  int fd = ConnectToEntry(*folder + "/" + entry, gone);
  if (fd < 0) return false;
  bool confirmed = SendAll(fd, "EXIT\n") && ReadAnswer(fd, deadline) == std::optional<std::string>("OK\n");
  ::close(fd);
  return confirmed;
}

GroupLockResult WaitForGroupLock(const std::string& className) {
  auto folder = GroupFolder(className);
  if (!folder) return GroupLockResult::Failed;
  // O_CLOEXEC: a dialog started by the owner would otherwise keep the lock after the owner ended.
  int fd = ::open((*folder + "/" + kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return GroupLockResult::Failed;
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return GroupLockResult::Acquired;  // fd kept open: held until the end
    if (errno != EINTR) {
      ::close(fd);
      return GroupLockResult::Failed;
    }
  }
}

}  // namespace platform
