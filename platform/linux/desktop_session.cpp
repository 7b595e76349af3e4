// Linux: the session bus is the one DBUS_SESSION_BUS_ADDRESS names, else the socket "bus" of the
// user's runtime folder (as a systemd user session makes it); the display variables a reduced
// environment lacks come from the systemd user manager, which keeps the session's environment
// (its Environment property on that bus).
#include "platform/desktop_session.h"

#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/session_bus.h"
#include "platform/process.h"
#include "platform/linux/desktop_libraries.h"  // last: the calls above go to the loaded libraries

// Finds the D-Bus session bus and the display variables for this process, and opens connections to
// that bus. DesktopVariable and DesktopEnvironment prefer the process's own environment and fall
// back to SessionDesktopVariables, which asks the systemd user manager through
// ReadManagerEnvironment. That goes through OpenSessionBus, which takes its address from
// SessionBusAddress. The state kept between calls is the map in SessionDesktopVariables, filled
// once and then only read.
extern char** environ;

namespace platform {

namespace {

// Applied to opening the bus and again to the property call, so a slow lookup can take nearly 1500
// + 1500 = 3000 ms.
constexpr auto kSessionLookupLimit = std::chrono::milliseconds(1500);
constexpr const char* kDesktopVariables[] = {"DISPLAY", "WAYLAND_DISPLAY"};

// An empty value counts as unset, so DISPLAY="" still leads to the session lookup.
bool IsSet(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string UserRuntimeFolder() {
  auto runtime = EnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && (*runtime)[0] == '/') return *runtime;
  return "/run/user/" + std::to_string(::getuid());
}

// The session's environment as the service manager keeps it; empty when it cannot be read.
std::map<std::string, std::string> ReadManagerEnvironment() {
  std::map<std::string, std::string> variables;
  GDBusConnection* bus = linux_bus::OpenSessionBus(kSessionLookupLimit);
  if (bus == nullptr) return variables;
  GError* error = nullptr;
  // NO_AUTO_START keeps the call from starting a manager that is not there. A reply of another
  // type than (v) comes back as an error with a null reply.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.systemd1.Manager", "Environment"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(kSessionLookupLimit.count()), nullptr, &error);
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // g_variant_get_strv accepts only an array of strings, so the type inside the variant is
    // checked first.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
      gsize count = 0;
      const gchar** entries = g_variant_get_strv(value, &count);
      for (gsize i = 0; i < count; ++i) {
        std::string entry = entries[i];
        auto equals = entry.find('=');
        // Splits at the first '=', so "A=b=c" gives A the value "b=c"; an entry without a name is
        // dropped.
        if (equals != std::string::npos && equals > 0) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
      }
      // Frees the array alone: its strings belong to value, which is why they are copied before
      // value is released.
      g_free(entries);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (error != nullptr) g_error_free(error);
  // The connection was opened for this lookup alone, so closing it cuts off no other user of the
  // bus.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return variables;
}

// The desktop variables the process lacks, from the session; looked up once.
const std::map<std::string, std::string>& SessionDesktopVariables() {
  static std::once_flag once;
  // Never deleted, so the returned reference stays valid even while static objects are destroyed
  // at exit.
  static std::map<std::string, std::string>* found = new std::map<std::string, std::string>;
  // Threads arriving during the lookup wait for it. A failed lookup leaves the map empty and is
  // not repeated.
  std::call_once(once, [] {
    bool lacking = false;
    for (const char* name : kDesktopVariables) lacking = lacking || !IsSet(EnvironmentVariable(name));
    if (!lacking) return;
    auto session = ReadManagerEnvironment();
    for (const char* name : kDesktopVariables) {
      auto it = session.find(name);
      if (it != session.end() && !it->second.empty()) (*found)[name] = it->second;
    }
  });
  return *found;
}

}  // namespace

// For user 1000 without any variable set, the result is "unix:path=/run/user/1000/bus", given only
// if that path is itself a socket owned by this user; lstat makes a symbolic link fail the test.
std::optional<std::string> SessionBusAddress() {
  auto address = EnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  if (IsSet(address)) {
    // An autolaunch address would start a bus of its own for the hub, which then outlives it.
    if (address->find("autolaunch:") != std::string::npos) return std::nullopt;
    return address;
  }
  std::string socket = UserRuntimeFolder() + "/bus";
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if (!linux_desktop::Loaded()) return std::nullopt;  // nothing could reach the bus
  // Characters with a meaning in D-Bus addresses, such as ',' and ';', must be escaped or the path
  // would be parsed as several parts.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string result = std::string("unix:path=") + escaped;
  g_free(escaped);
  return result;
}

// The fallback holds only the names in kDesktopVariables; for another name the answer is the
// process's own value or nothing.
std::optional<std::string> DesktopVariable(const std::string& name) {
  auto own = EnvironmentVariable(name.c_str());
  if (IsSet(own)) return own;
  const auto& session = SessionDesktopVariables();
  auto it = session.find(name);
  if (it == session.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> DesktopEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const char* name : kDesktopVariables) {
    if (IsSet(EnvironmentVariable(name))) continue;
    auto value = DesktopVariable(name);
    if (!value) continue;
    std::string prefix = std::string(name) + "=";
    // Removes an empty "DISPLAY=" entry, which would otherwise stand before the new one and be
    // found first. The '=' in the prefix spares longer names that begin alike.
    std::erase_if(entries, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
    entries.push_back(prefix + *value);
  }
  return entries;
}

namespace linux_bus {

// Runs GIO's asynchronous open to its end on this thread, so that a time limit can be set. Returns
// null on failure; otherwise the caller owns the reference.
GDBusConnection* OpenSessionBus(std::chrono::milliseconds limit) {
  auto address = SessionBusAddress();
  if (!address || !linux_desktop::Loaded()) return nullptr;
  struct Opening {
    GDBusConnection* connection = nullptr;
    bool done = false;
    bool timedOut = false;
  } opening;
  GMainContext* context = g_main_context_new();
  // Must come before the open starts: GIO delivers the callback to the context that is the
  // thread's default at that moment, and only this private one is iterated below.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address->c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Opening*>(data);
        o->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        o->done = true;
      },
      &opening);
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        static_cast<Opening*>(data)->timedOut = true;
        return G_SOURCE_REMOVE;
      },
      &opening, nullptr);
  g_source_attach(timer, context);
  // Running out of time only cancels; the loop still waits for the callback, because that writes
  // into opening on this stack. The iteration may block, since the timer wakes it.
  while (!opening.done) {
    if (opening.timedOut && !g_cancellable_is_cancelled(cancellable)) g_cancellable_cancel(cancellable);
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  // With exit-on-close on, GIO would end the whole process when the bus goes away.
  if (opening.connection != nullptr) g_dbus_connection_set_exit_on_close(opening.connection, FALSE);
  return opening.connection;
}

}  // namespace linux_bus

}  // namespace platform
