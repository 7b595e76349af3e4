// Linux: a message box is a dialog program of the desktop (kdialog, zenity, yad or xmessage),
// started without a shell; with no desktop, or when the program cannot open the display, the
// title and text go to the error stream, and, while the hub shows its tray icon, to the desktop's
// notification service over the bus the icon is on (the one the user's click came over).
#include "platform/message_box.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "platform/desktop_session.h"
#include "platform/linux/latin1_text.h"
#include "platform/linux/session_bus.h"
#include "platform/process.h"
#include "platform/linux/desktop_libraries.h"  // last: the calls above go to the loaded libraries

namespace platform {

namespace {

// The dialog programs running now; a dialog would otherwise outlive the hub that showed it.
std::mutex openDialogsLock;
std::condition_variable dialogStarted;
std::set<pid_t> openDialogs;
int startingDialogs = 0;      // being started: their pids are not known yet
bool closingDialogs = false;  // set for good by CloseMessageBoxes
constexpr auto kDialogStartWait = std::chrono::seconds(1);

bool IsOnPath(const std::string& program) {
  auto path = EnvironmentVariable("PATH");
  if (!path) return false;
  size_t start = 0;
  while (start <= path->size()) {
    size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// yad reads its text as markup; the others are given plain text.
std::string EscapeMarkup(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

bool IsKdeSession() {
  auto desktop = EnvironmentVariable("XDG_CURRENT_DESKTOP");
  return desktop && desktop->find("KDE") != std::string::npos;
}

// The longest line given to a dialog program that does not wrap: 80 characters of its default
// font take under 500 pixels, so the box fits the smallest screen.
constexpr size_t kPlainDialogLineWidth = 80;

// The first dialog program found: kdialog first on KDE, else zenity, kdialog, yad, and xmessage
// only when none of them is there (it draws plainly, in Latin-1 only).
std::vector<std::string> DialogCommand(const std::string& title, const std::string& text, MessageIcon icon) {
  bool info = icon == MessageIcon::Information;
  std::vector<std::string> kdialog = {"kdialog", "--title", title, info ? "--msgbox" : "--sorry", text};
  if (IsKdeSession() && IsOnPath("kdialog")) return kdialog;
  if (IsOnPath("zenity"))
    return {"zenity", info ? "--info" : "--warning", "--no-markup", "--title", title, "--text", text};
  if (IsOnPath("kdialog")) return kdialog;
  if (IsOnPath("yad"))
    return {"yad", "--title", title, "--image", info ? "dialog-information" : "dialog-warning", "--text",
            EscapeMarkup(text), "--button", "OK:0"};
  // xmessage draws its bytes as Latin-1 ("\xC2\xA9" would read as two characters) and each line
  // as one, however wide: the text comes broken into lines that fit a small screen.
  if (DesktopVariable("DISPLAY") && IsOnPath("xmessage"))
    return {"xmessage", "-title", linux_text::TextForLatin1Program(title), "-buttons", "OK:0", "-center",
            linux_text::WrapLines(linux_text::TextForLatin1Program(text), kPlainDialogLineWidth)};
  return {};
}

// Runs the dialog and waits for it; false when it could not be shown (not started, or it
// failed within the first moments, as these programs do when the display cannot be opened).
bool RunDialog(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The hub's own standard input and output are the client's channel: keep the dialog off them.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The hub blocks its termination signals for the thread that waits for them and ignores
  // broken pipes; the dialog gets the ordinary mask and dispositions back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // A hub started with a reduced environment gives the dialog the session's display.
  std::vector<std::string> environment = DesktopEnvironment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(openDialogsLock);
    ++startingDialogs;
  }
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  bool closing;
  {
    std::lock_guard<std::mutex> guard(openDialogsLock);
    --startingDialogs;
    if (rc == 0) openDialogs.insert(pid);
    closing = closingDialogs;
  }
  dialogStarted.notify_all();
  if (rc != 0) return false;
  // Started while the hub was closing its boxes: it goes at once too.
  if (closing) ::kill(pid, SIGTERM);
  int status = 0;
  bool statusKnown = false;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) {
      statusKnown = true;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    // Any other failure (ECHILD when the child was reaped for us, as under an ignored SIGCHLD)
    // comes after the child has ended: its status is unknown, only its lifetime tells.
    break;
  }
  {
    std::lock_guard<std::mutex> guard(openDialogsLock);
    openDialogs.erase(pid);
  }
  auto lasted = std::chrono::steady_clock::now() - started;
  bool failed = !statusKnown || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  return !(failed && lasted < std::chrono::milliseconds(1500));
}

constexpr int kNotifyCallLimitMs = 3000;
constexpr const char* kNotifications = "org.freedesktop.Notifications";

// Whether the notification service reads a body as markup (it then says "body-markup").
bool ReadsBodyAsMarkup(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kNotifications, "/org/freedesktop/Notifications", kNotifications,
                                                "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, kNotifyCallLimitMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  bool markup = false;
  GVariantIter* capabilities = nullptr;
  const char* capability = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  while (g_variant_iter_loop(capabilities, "&s", &capability)) markup = markup || g_strcmp0(capability, "body-markup") == 0;
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  return markup;
}

// The message as a notification of the desktop; the service may be started for it (by the bus,
// as notification services are), but no bus is. It stays until the user dismisses it, as a box
// would.
void NotifyOverIconBus(const std::string& title, const std::string& text, MessageIcon icon) {
  GDBusConnection* bus = linux_bus::IconBus();
  if (bus == nullptr) return;
  std::string body = ReadsBodyAsMarkup(bus) ? EscapeMarkup(text) : text;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kNotifications, "/org/freedesktop/Notifications", kNotifications, "Notify",
      g_variant_new("(susss@asa{sv}i)", "Zelmora MCP hub", 0u,
                    icon == MessageIcon::Information ? "dialog-information" : "dialog-warning", title.c_str(),
                    body.c_str(), g_variant_new_strv(nullptr, 0), &hints, 0),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyCallLimitMs, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  g_object_unref(bus);
}

}  // namespace

void ShowMessageBox(const std::string& title, const std::string& text, MessageIcon icon) {
  bool desktop = DesktopVariable("DISPLAY").has_value() || DesktopVariable("WAYLAND_DISPLAY").has_value();
  if (desktop) {
    auto command = DialogCommand(title, text, icon);
    if (!command.empty() && RunDialog(command)) return;
  }
  WriteStandardError(title + "\n\n" + text + "\n");
  NotifyOverIconBus(title, text, icon);
}

void CloseMessageBoxes() {
  std::set<pid_t> dialogs;
  {
    std::unique_lock<std::mutex> guard(openDialogsLock);
    closingDialogs = true;
    // A dialog being started right now is waited for (briefly), so that its pid is known.
    dialogStarted.wait_for(guard, kDialogStartWait, [] { return startingDialogs == 0; });
    dialogs = openDialogs;
  }
  // A dialog leaves the set as soon as it is reaped, so these pids are still the dialogs'.
  for (pid_t pid : dialogs) ::kill(pid, SIGTERM);
}

}  // namespace platform
