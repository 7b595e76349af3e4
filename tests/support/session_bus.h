// Test support: a private session bus of the test's own, and the desktop's peers on it that the
// hub talks to: a stand-in status-notifier watcher (the panel's side), a stand-in of the user's
// service manager that keeps the session's environment, and a client that calls the hub's icon
// and menu as a panel does.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gio/gio.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"

namespace testsupport {

// dbus-daemon --session, forked and stopped by its pid.
class PrivateSessionBus {
 public:
  // listenPath: the socket to listen at; the daemon's own choice when empty.
  explicit PrivateSessionBus(const std::string& listenPath = "");
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  TempDir config_;
  std::string address_;
  int pid_ = -1;
};

// A connection of the test's own with a main context served on a thread of its own.
class BusPeer {
 public:
  explicit BusPeer(const std::string& address);
  virtual ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;
  GDBusConnection* connection() const { return connection_; }
  // Takes a well-known name; false when someone else has it.
  bool OwnName(const std::string& name);

 protected:
  // Runs work on the peer's thread and waits for it.
  void RunOnPeer(std::function<void()> work);

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

// The watcher a panel runs: records every item registered with it, drops an item whose name
// goes. Destroying it and making another is a restart of the panel.
class StandInWatcher : public BusPeer {
 public:
  explicit StandInWatcher(const std::string& address);
  // A watcher that, as real ones do, takes its name before it exports its object: this long
  // before, so that registrations meanwhile fail as unknown objects.
  StandInWatcher(const std::string& address, std::chrono::milliseconds nameBeforeObject);
  ~StandInWatcher() override;
  std::vector<std::string> Items();
  // Waits until the items are exactly these; false after the limit.
  bool WaitForItems(const std::vector<std::string>& items, std::chrono::milliseconds limit);
  // Every registration seen, in order (repeats included).
  std::vector<std::string> Registrations();
  // When the item was first registered; nothing when it never was.
  std::optional<std::chrono::steady_clock::time_point> FirstRegistrationOf(const std::string& item);

 private:
  friend struct WatcherCalls;
  void ExportObject();
  std::mutex lock_;
  std::vector<std::string> items_;
  std::vector<std::string> registrations_;
  std::vector<std::chrono::steady_clock::time_point> registrationTimes_;
  std::map<std::string, guint> watches_;
  guint object_ = 0;
};

// The user's service manager as far as the hub asks it: the session's environment.
class StandInServiceManager : public BusPeer {
 public:
  StandInServiceManager(const std::string& address, std::vector<std::string> environment);
  ~StandInServiceManager() override;

 private:
  std::vector<std::string> environment_;
  guint object_ = 0;
};

// The desktop's notification service: records every notification and answers GetCapabilities
// with the capabilities it was given.
class StandInNotifications : public BusPeer {
 public:
  struct Notification {
    std::string appName, appIcon, summary, body;
    int32_t expireTimeout = 0;
  };
  StandInNotifications(const std::string& address, std::vector<std::string> capabilities);
  ~StandInNotifications() override;
  // Waits for the next notification not yet taken; nothing after the limit.
  std::optional<Notification> Next(std::chrono::milliseconds limit);

 private:
  friend struct NotificationCalls;
  std::vector<std::string> capabilities_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Notification> received_;
  size_t taken_ = 0;
  guint object_ = 0;
};

// Calls as a panel makes them, each with a bounded wait.
class PanelClient {
 public:
  explicit PanelClient(const std::string& address);
  ~PanelClient();
  // The reply, or nullptr with the error text in lastError().
  GVariant* Call(const std::string& name, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* parameters, std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& lastError() const { return lastError_; }
  GVariant* ItemProperty(const std::string& item, const std::string& property);
  // AboutToShow(0): whether the host should read the layout again.
  std::optional<bool> AboutToShowRoot(const std::string& item);
  // GetLayout(0, -1, []) as lines "label [on|off] #id", a submenu's entries indented, "---" for a
  // separator.
  std::string Layout(const std::string& item);
  // Event(id, "clicked"); false with lastError() when refused.
  bool Click(const std::string& item, int id);
  // The id of the first entry whose label is this (searching the whole tree), or -1.
  int IdOf(const std::string& item, const std::string& label);
  bool NameHasOwner(const std::string& name);

 private:
  GDBusConnection* connection_ = nullptr;
  std::string lastError_;
};

// The bus name of a hub's item.
std::string ItemNameOf(int pid);

}  // namespace testsupport
