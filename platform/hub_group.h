// The hubs of one group meeting on this desktop: a registry where every live hub of the group has
// its entry (answering with its title and accepting an exit request), and the group's lock, whose
// holder shows the tray icon.
//
// Thread contract: HubEntry serves its requests on a thread of its own and calls the title
// provider and the exit handler there; the provider must not block. ListGroupHubs, TellHubToExit
// and WaitForGroupLock may run on any thread; each wait on another process is bounded, except
// WaitForGroupLock, which waits until the lock is this process's (it is meant for a thread that
// has nothing else to do).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The folder of a group's registry, created private to the user when missing; nothing when it
// cannot be made or is not safe (not a folder of this user, or open to others). The class name
// (the group's window class on other systems) picks the folder; it never becomes a path itself.
std::optional<std::string> GroupFolder(const std::string& className);

// One live hub of a group as a listing finds it.
struct GroupHub {
  std::string entry;  // the registry's name for the hub, used to tell it to exit
  uint32_t processId = 0;
  std::string title;
};

// This hub's entry in its group's registry, published while the object lives (until the
// process ends, in the hub).
class HubEntry {
 public:
  using TitleProvider = std::function<std::string()>;
  using ExitHandler = std::function<void()>;
  // Publishes the entry; nothing when the registry cannot be used. Requests are honoured only from
  // processes of this user.
  static std::unique_ptr<HubEntry> Publish(const std::string& className, TitleProvider title, ExitHandler onExit);
  virtual ~HubEntry() = default;
  // The entry's name in the registry (as GroupHub::entry gives it).
  virtual const std::string& Name() const = 0;
  // Takes the entry out of the registry (a hub on its way out); requests already under way are
  // still answered. Any thread; returns once the entry is out, or after a second at most.
  virtual void Withdraw() = 0;
  // The title provider's answer has changed: a system that publishes the title instead of
  // answering for it asks the provider again. Any thread; never waits.
  virtual void TitleChanged() {}
};

// Every hub of the group that answers within the limit, oldest entry first. An entry whose hub
// is gone is removed on the way; a hub that does not answer in time is left out of this listing.
std::vector<GroupHub> ListGroupHubs(const std::string& className, std::chrono::milliseconds limit);

// The entries of every hub registered in the group, answering or not (a hub stopped or busy
// still has its entry); an entry whose hub is gone is removed on the way. Never waits for a hub.
std::vector<std::string> GroupHubEntries(const std::string& className);

// Asks one hub of the group to exit; true when it confirmed within the limit. A hub that cannot
// answer now (stopped, for instance) still gets the request, and acts on it once it runs again.
bool TellHubToExit(const std::string& className, const std::string& entry, std::chrono::milliseconds limit);

// The group's lock, held from the return of the wait until the process ends however it ends, and
// never passed on to the programs the hub starts.
enum class GroupLockResult { Acquired, Failed };
GroupLockResult WaitForGroupLock(const std::string& className);

}  // namespace platform
