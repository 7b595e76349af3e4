// Test support: a private session bus and the desktop's peers of the hub on it.
#include "support/session_bus.h"

#include <algorithm>
#include <csignal>
#include <future>
#include <stdexcept>
#include <unistd.h>

#include "support/subprocess.h"

namespace testsupport {

// A session bus as the desktop's, but one that starts no service of this machine on demand: a
// call to a name nobody owns (the notification service, say) fails at once instead of launching
// whatever the machine has installed for it.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The daemon goes to the background, so the process started here is just a launcher: it prints two
// lines and exits. The address and the pid are taken from those lines, and a missing or empty one
// ends in an exception that carries the launcher's error output.
PrivateSessionBus::PrivateSessionBus(const std::string& listenPath) {
  WriteFile(config_ / "bus.conf", kBusConfig);
  Subprocess::Options options;
  options.argv = {"dbus-daemon", "--config-file=" + (config_ / "bus.conf"), "--fork", "--print-address=1",
                  "--print-pid=1"};
  // An address given on the command line takes the place of the listen element in bus.conf, so one
  // configuration serves both cases.
  if (!listenPath.empty()) options.argv.push_back("--address=unix:path=" + listenPath);
  options.argv[0] = "/usr/bin/dbus-daemon";
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.pipeStdin = false;
  Subprocess starter(options);
  // Both values are printed to descriptor 1, the address first and the pid second, so these two
  // reads must keep this order.
  auto address = starter.ReadLine(std::chrono::seconds(10));
  auto pid = starter.ReadLine(std::chrono::seconds(10));
  // The launcher ends once the daemon has forked off. The pid read above belongs to the daemon,
  // not to this process.
  starter.Wait(std::chrono::seconds(10));
  if (!address || !pid || address->empty()) throw std::runtime_error("dbus-daemon did not start: " + starter.Stderr());
  address_ = *address;
  pid_ = std::stoi(*pid);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The test for a positive pid matters because kill with -1 would signal every process the user
  // may signal.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

BusPeer::BusPeer(const std::string& address) {
  // A context of its own keeps this peer's callbacks off the test's thread, so the peer can answer
  // calls while the test blocks in a wait.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<GDBusConnection*> ready;
  auto connected = ready.get_future();
  thread_ = std::thread([this, address, &ready] {
    // GDBus delivers callbacks to the context that is the thread's default when an object or a
    // watch is registered. Pushing it here makes work run through RunOnPeer register for this
    // loop.
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ready.set_value(connection);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  // Blocks until the thread has tried to connect, so connection_ is set before a derived
  // constructor uses it.
  connection_ = connected.get();
  if (connection_ == nullptr) {
    g_main_loop_quit(loop_);
    thread_.join();
    throw std::runtime_error("no connection to the test bus " + address);
  }
}

// By now the derived destructor has taken its object off the bus. The close still needs the
// running loop, so the loop is stopped after it, and the thread is joined before the connection,
// loop and context it uses are released.
BusPeer::~BusPeer() {
  RunOnPeer([this] { g_dbus_connection_close_sync(connection_, nullptr, nullptr); });
  g_main_loop_quit(loop_);
  thread_.join();
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Hands the work to the peer's context and blocks until it has run. When the caller already is the
// peer's thread, GLib runs the work directly, so a nested call does not wait for itself.
void BusPeer::RunOnPeer(std::function<void()> work) {
  std::promise<void> done;
  struct Job {
    std::function<void()> work;
    std::promise<void>* done;
  } job{std::move(work), &done};
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->work();
        j->done->set_value();
        // The job must run once: a source that stayed would call again with a pointer to a Job
        // whose stack frame is gone.
        return G_SOURCE_REMOVE;
      },
      &job);
  // Job and done live on this stack frame, so the function may not return before the callback has
  // used them.
  done.get_future().wait();
}

// Asks the bus with flag 4, do not queue, so a taken name is refused at once instead of being
// granted later. Answer 1 means this connection became the owner. Any other answer gives false,
// also the one for a name this connection already holds, and so does a failed call.
bool BusPeer::OwnName(const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;
}

// ---- the watcher ----

const char* kWatcherXml = R"(
<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// Callbacks of the exported watcher object. They run on the peer's thread while the test reads the
// same lists from its own, which is why they take the watcher's lock_.
struct WatcherCalls {
  // Runs when a watched name has no owner, also when it had none as the watch began. The item and
  // its watch go, while the registration history stays.
  static void ItemGone(GDBusConnection* connection, const gchar* name, gpointer data) {
    // GDBus passes a null connection when the connection itself was lost. That says nothing about
    // the item, so the lists stay as they are.
    if (connection == nullptr) return;
    auto* watcher = static_cast<StandInWatcher*>(data);
    std::lock_guard<std::mutex> guard(watcher->lock_);
    std::erase(watcher->items_, std::string(name));
    auto it = watcher->watches_.find(name);
    if (it != watcher->watches_.end()) {
      g_bus_unwatch_name(it->second);
      watcher->watches_.erase(it);
    }
  }

  // Records item registrations. RegisterStatusNotifierHost has no branch of its own and just gets
  // the empty reply at the end.
  static void Call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* watcher = static_cast<StandInWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An item may register with an object path instead of a bus name. It is then known by its
      // sender: "/StatusNotifierItem" sent by ":1.7" is stored as ":1.7", while
      // "org.kde.StatusNotifierItem-42-1" is stored as it stands.
      std::string name = service[0] == '/' ? sender : service;
      std::lock_guard<std::mutex> guard(watcher->lock_);
      watcher->registrations_.push_back(name);
      // Entry i here is the time of entry i in registrations_, so both lists must grow together
      // under one lock. FirstRegistrationOf relies on it.
      watcher->registrationTimes_.push_back(std::chrono::steady_clock::now());
      // An item that registers twice appears twice in registrations_ but once in items_, and has
      // one watch. A second watch under the same key would overwrite the id needed to end the
      // first.
      if (std::find(watcher->items_.begin(), watcher->items_.end(), name) == watcher->items_.end()) {
        watcher->items_.push_back(name);
        watcher->watches_[name] = g_bus_watch_name_on_connection(connection, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                                 nullptr, ItemGone, watcher, nullptr);
      }
    }
    // The reply goes out after the lists are updated, so an item that has its answer is already in
    // them unless its name has gone since.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // ProtocolVersion is the one property left for the last line, which answers 0. A host is
  // reported as registered from the start, whether or not one called.
  static GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto* watcher = static_cast<StandInWatcher*>(data);
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      std::lock_guard<std::mutex> guard(watcher->lock_);
      for (const auto& item : watcher->items_) g_variant_builder_add(&b, "s", item.c_str());
      return g_variant_builder_end(&b);
    }
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
  }
};

StandInWatcher::StandInWatcher(const std::string& address) : BusPeer(address) {
  // The object is exported before the name is taken, so whoever sees the name appear can call the
  // object at once.
  ExportObject();
  if (!OwnName("org.kde.StatusNotifierWatcher")) throw std::runtime_error("the watcher's name is taken");
}

StandInWatcher::StandInWatcher(const std::string& address, std::chrono::milliseconds nameBeforeObject)
    : BusPeer(address) {
  if (!OwnName("org.kde.StatusNotifierWatcher")) throw std::runtime_error("the watcher's name is taken");
  // Just the constructing thread sleeps. The peer's loop goes on running, with the name owned and
  // no object behind it.
  std::this_thread::sleep_for(nameBeforeObject);
  ExportObject();
}

void StandInWatcher::ExportObject() {
  // Registration has to happen on the peer's thread, because that binds Call and Property to its
  // context. The parsed interface and the table are static: every watcher in the process shares
  // them, and they are not freed.
  RunOnPeer([this] {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable table = {WatcherCalls::Call, WatcherCalls::Property, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection(), "/StatusNotifierWatcher", info->interfaces[0], &table,
                                                this, nullptr, nullptr);
  });
}

StandInWatcher::~StandInWatcher() {
  // Done on the thread that runs the callbacks, so it cannot overlap one of them, and before the
  // members they use are destroyed. Watches of items still present are ended here; ItemGone has
  // already ended the others.
  RunOnPeer([this] {
    for (auto& [name, watch] : watches_) g_bus_unwatch_name(watch);
    g_dbus_connection_unregister_object(connection(), object_);
  });
}

std::vector<std::string> StandInWatcher::Items() {
  // The result is a copy made under the lock, so the caller can sort or keep it while
  // registrations go on.
  std::lock_guard<std::mutex> guard(lock_);
  return items_;
}

std::vector<std::string> StandInWatcher::Registrations() {
  std::lock_guard<std::mutex> guard(lock_);
  return registrations_;
}

std::optional<std::chrono::steady_clock::time_point> StandInWatcher::FirstRegistrationOf(const std::string& item) {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < registrations_.size(); ++i)
    if (registrations_[i] == item) return registrationTimes_[i];
  return std::nullopt;
}

// Polls every 5 ms and compares sorted copies, so order does not matter but the number of entries
// does: {"b", "a"} matches items a and b, {"a"} does not. The list is checked before the deadline,
// so a limit of zero still gets one look.
bool StandInWatcher::WaitForItems(const std::vector<std::string>& items, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto sorted = items;
  std::sort(sorted.begin(), sorted.end());
  for (;;) {
    auto now = Items();
    std::sort(now.begin(), now.end());
    if (now == sorted) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- the service manager ----

const char* kManagerXml = R"(
<node><interface name="org.freedesktop.systemd1.Manager">
 <property name="Environment" type="as" access="read"/>
</interface></node>)";

// The environment is stored before the object is exported and is not changed afterwards, so the
// getter reads it on the peer's thread without a lock. The name is taken last, when the object can
// already answer.
StandInServiceManager::StandInServiceManager(const std::string& address, std::vector<std::string> environment)
    : BusPeer(address), environment_(std::move(environment)) {
  RunOnPeer([this] {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
    static const GDBusInterfaceVTable table = {
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
           gpointer data) -> GVariant* {
          auto* manager = static_cast<StandInServiceManager*>(data);
          std::vector<const char*> entries;
          for (const auto& e : manager->environment_) entries.push_back(e.c_str());
          // The strings are copied into the variant, so the pointers need to last just for this
          // call. The length is passed because the vector has no closing null; an empty
          // environment gives an empty array.
          return g_variant_new_strv(entries.data(), static_cast<gssize>(entries.size()));
        },
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(connection(), "/org/freedesktop/systemd1", info->interfaces[0],
                                                &table, this, nullptr, nullptr);
  });
  if (!OwnName("org.freedesktop.systemd1")) throw std::runtime_error("the service manager's name is taken");
}

StandInServiceManager::~StandInServiceManager() {
  RunOnPeer([this] { g_dbus_connection_unregister_object(connection(), object_); });
}

// ---- the notification service ----

const char* kNotificationsXml = R"(
<node><interface name="org.freedesktop.Notifications">
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
 <method name="Notify">
  <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
 </method>
 <method name="CloseNotification"><arg type="u" direction="in"/></method>
 <method name="GetServerInformation">
  <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
 </method>
</interface></node>)";

struct NotificationCalls {
  // Answers on the peer's thread. CloseNotification falls through to the empty reply and leaves
  // the recorded notifications alone.
  static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* service = static_cast<StandInNotifications*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      std::vector<const char*> names;
      for (const auto& c : service->capabilities_) names.push_back(c.c_str());
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@as)", g_variant_new_strv(names.data(), static_cast<gssize>(names.size()))));
      return;
    }
    if (g_strcmp0(method, "Notify") == 0) {
      const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 expire = 0;
      GVariant *actions = nullptr, *hints = nullptr;
      // The &s strings point into parameters and are not freed; Notification copies them. The two
      // @ values come with references of their own, so they are released below. The id to replace
      // is read but not used: a replacing notification is recorded as a new one.
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &expire);
      StandInNotifications::Notification n{app, icon, summary, body, expire};
      g_variant_unref(actions);
      g_variant_unref(hints);
      guint32 id;
      {
        std::lock_guard<std::mutex> guard(service->lock_);
        service->received_.push_back(n);
        // The id is the count after adding: the first notification gets 1, the second 2. Entries
        // are not removed, so an id is not given twice, and 0, which the protocol does not allow,
        // does not occur.
        id = static_cast<guint32>(service->received_.size());
      }
      // Wakes Next() before the reply is sent, so a test can hold the notification before its
      // sender knows the id.
      service->arrived_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
      return;
    }
    if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

StandInNotifications::StandInNotifications(const std::string& address, std::vector<std::string> capabilities)
    : BusPeer(address), capabilities_(std::move(capabilities)) {
  RunOnPeer([this] {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable table = {NotificationCalls::Call, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection(), "/org/freedesktop/Notifications", info->interfaces[0],
                                                &table, this, nullptr, nullptr);
  });
  if (!OwnName("org.freedesktop.Notifications")) throw std::runtime_error("the notification service's name is taken");
}

StandInNotifications::~StandInNotifications() {
  RunOnPeer([this] { g_dbus_connection_unregister_object(connection(), object_); });
}

// taken_ is a read position in received_, which keeps all entries. With three received and one
// taken, this returns received_[1] and moves taken_ to 2. A notification that came before the call
// is returned without waiting.
std::optional<StandInNotifications::Notification> StandInNotifications::Next(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!arrived_.wait_for(guard, limit, [this] { return received_.size() > taken_; })) return std::nullopt;
  return received_[taken_++];
}

// ---- the panel's calls ----

PanelClient::PanelClient(const std::string& address) {
  // The client has no loop of its own: its calls block the calling thread, and GDBus reads the
  // answers on its worker thread.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection_ == nullptr) throw std::runtime_error("no connection to the test bus");
}

PanelClient::~PanelClient() {
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// Floating parameters are consumed by the call, and a reply belongs to the caller, who must unref
// it. Auto-start is off, so a name without an owner fails instead of starting a service. Each call
// replaces lastError_, with empty text on success, so read it before the next call.
GVariant* PanelClient::Call(const std::string& name, const std::string& path, const std::string& interface,
                            const std::string& method, GVariant* parameters, std::chrono::milliseconds limit) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                static_cast<int>(limit.count()), nullptr, &error);
  lastError_ = error ? error->message : "";
  if (error) g_error_free(error);
  return reply;
}

// Properties.Get wraps its answer in a variant, which is unpacked here. The value has its own
// reference, outlives the reply and must be released by the caller; nullptr means the call failed.
GVariant* PanelClient::ItemProperty(const std::string& item, const std::string& property) {
  GVariant* reply = Call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<bool> PanelClient::AboutToShowRoot(const std::string& item) {
  GVariant* reply = Call(item, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
  if (reply == nullptr) return std::nullopt;
  // GVariant writes a gboolean, which is an int, so the address of a C++ bool would not do here.
  gboolean update = FALSE;
  g_variant_get(reply, "(b)", &update);
  g_variant_unref(reply);
  return update != FALSE;
}

namespace {

// Walks the menu tree depth first. The root prints nothing and passes its indent on unchanged, so
// top entries start at the margin and each deeper level gets two more spaces. A submenu "Tools"
// holding "Run" with id 4 gives "Tools >" and then "  Run [on] #4".
void DescribeLayout(GVariant* node, const std::string& indent, std::string& out, bool root) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  if (!root) {
    const char* type = nullptr;
    const char* label = "";
    const char* display = nullptr;
    // A lookup that finds nothing leaves its variable alone, so these starting values are the
    // defaults: an entry without "enabled" counts as on, one without "label" has empty text.
    gboolean enabled = TRUE;
    g_variant_lookup(properties, "type", "&s", &type);
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "enabled", "b", &enabled);
    g_variant_lookup(properties, "children-display", "&s", &display);
    // The separator test comes first, so a separator's label is ignored. A submenu line shows
    // neither state nor id.
    if (type != nullptr && std::string(type) == "separator") out += indent + "---\n";
    else if (display != nullptr && std::string(display) == "submenu") out += indent + label + " >\n";
    else out += indent + label + (enabled ? " [on]" : " [off]") + " #" + std::to_string(id) + "\n";
  }
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is boxed in a variant. Taking it out gives a second reference, so both are
    // released.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    DescribeLayout(child, root ? indent : indent + "  ", out, false);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

// Checks a node before its children and stops at the first match. If "Open" has id 5 inside a
// submenu and id 9 further down at the top level, the result is 5. A node without a label matches
// nothing, not even an empty text.
int FindLabel(GVariant* node, const std::string& wanted) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  const char* label = nullptr;
  int found = -1;
  if (g_variant_lookup(properties, "label", "&s", &label) && wanted == label) found = id;
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = FindLabel(child, wanted);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return found;
}

}  // namespace

std::string PanelClient::Layout(const std::string& item) {
  GVariant* reply = Call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return "no layout: " + lastError_;
  // The reply is the pair of revision and layout, so the tree is child 1.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  std::string out;
  DescribeLayout(layout, "", out, true);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

int PanelClient::IdOf(const std::string& item, const std::string& label) {
  GVariant* reply = Call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  // -1 stands for a failed call as well as for a label that is not there. lastError() tells them
  // apart: it is empty when the call succeeded.
  if (reply == nullptr) return -1;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  int id = FindLabel(layout, label);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return id;
}

// True means that the item answered the Event call, not that the entry's action is done or that it
// had one.
bool PanelClient::Click(const std::string& item, int id) {
  GVariant* reply = Call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// The bus itself is asked, so the owner of the name need not respond. A failed call also gives
// false.
bool PanelClient::NameHasOwner(const std::string& name) {
  GVariant* reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", name.c_str()));
  if (reply == nullptr) return false;
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has != FALSE;
}

// Process 4242 gives "org.kde.StatusNotifierItem-4242-1". This finds an item in the watcher's
// lists if it registered by that name; one that registered by path is listed under its sender.
std::string ItemNameOf(int pid) { return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1"; }

}  // namespace testsupport
