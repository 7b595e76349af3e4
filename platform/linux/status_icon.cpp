// Linux: the icon is a StatusNotifierItem on the session bus, registered with the desktop's
// org.kde.StatusNotifierWatcher, and its menu is served as com.canonical.dbusmenu, written here on
// GDBus (the menu library of that protocol pulls in an old toolkit). The tray loop is a GLib main
// context of the tray thread's own, so the hub's other threads never run desktop code.
//
// A new owner of the watcher's name is a restarted panel: the item registers again. A watcher
// takes its name before it exports its object, so a registration may fail at first with an
// unknown object: it is tried again for a few seconds.
#include "platform/status_icon.h"

#include <atomic>
#include <gio/gio.h>
#include <mutex>
#include <vector>
#include <unistd.h>

#include "platform/linux/session_bus.h"
#include "platform/linux/desktop_libraries.h"  // last: the calls above go to the loaded libraries

namespace platform {

// The character that marks an access key in a dbusmenu label. Labels go out exactly as the menu
// holds them, so the marker has to be in the text already.
char MenuMnemonicMarker() { return '_'; }

struct TrayLoop::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

// Pushing the context binds it to the constructing thread, so the loop has to be built, run and
// destroyed on one thread.
TrayLoop::TrayLoop() : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  // Everything GDBus dispatches for this thread's objects and watches runs on this context.
  g_main_context_push_thread_default(impl_->context);
}

TrayLoop::~TrayLoop() {
  // The pop comes first: it must name the context on top of this thread's stack, and the context
  // must still be alive for it.
  g_main_context_pop_thread_default(impl_->context);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void TrayLoop::Run() { g_main_loop_run(impl_->loop); }

void TrayLoop::Quit() { g_main_loop_quit(impl_->loop); }

// Work posted from another thread is queued for the loop. Work posted from a callback of the loop
// itself runs at once, before Post returns, because that thread already owns the context; a caller
// there must be ready for its effects.
void TrayLoop::Post(std::function<void()> work) {
  // GLib carries only a plain pointer, so the function moves to the heap; the destroy callback
  // frees it after the run, or when the context goes without having run it.
  auto* job = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      impl_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;  // "continue" would run the work again and again
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

// The bus opened by CanShow, kept for Show, and the bus of the icon once shown. Guarded by busLock.
std::mutex busLock;
// Each of these two pointers owns one reference while it is not null.
GDBusConnection* preparedBus = nullptr;
GDBusConnection* iconBus = nullptr;

// Takes a reference of its own, and null clears the slot. The old reference is dropped only after
// the lock is released, so that whatever its end sets off does not run under busLock.
void SetIconBus(GDBusConnection* bus) {
  GDBusConnection* previous;
  {
    std::lock_guard<std::mutex> guard(busLock);
    previous = iconBus;
    iconBus = bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr;
  }
  if (previous != nullptr) g_object_unref(previous);
}

}  // namespace

namespace linux_bus {

// The new reference is taken under the lock; otherwise SetIconBus on another thread could drop the
// last one between the check and the return.
GDBusConnection* IconBus() {
  std::lock_guard<std::mutex> guard(busLock);
  if (iconBus == nullptr || g_dbus_connection_is_closed(iconBus)) return nullptr;
  return G_DBUS_CONNECTION(g_object_ref(iconBus));
}

}  // namespace linux_bus

namespace {

constexpr auto kBusOpenLimit = std::chrono::milliseconds(3000);
constexpr int kCallLimitMs = 3000;
constexpr guint kRegisterRetryMs = 200;
// The first call is not counted: one call and then up to 25 repeats, 200 ms apart, give about 5
// seconds of waiting besides the time the calls take.
constexpr int kRegisterTries = 25;
constexpr guint kMenuWaitMs = 4000;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls against this description before a handler runs, and asks
// ItemProperty only for the properties named here. A property added here needs its branch there,
// with a value of the declared type.
const char* kItemXml = R"XML(
<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/><signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// The handlers unpack their arguments by fixed format strings and rely on these signatures: GDBus
// turns away a call whose arguments do not match. A type changed here must change in its handler
// as well.
const char* kMenuXml = R"XML(
<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)XML";

// Searches depth first, so of two nodes with the same id the earlier one hides the later. The
// pointer leads into the menu itself and is void once SetMenu replaces it.
const MenuNode* FindNode(const MenuNode& node, int id) {
  if (node.id == id) return &node;
  for (const auto& child : node.children)
    if (const MenuNode* found = FindNode(child, id)) return found;
  return nullptr;
}

bool IsWanted(GVariant* names, const char* property) {
  gsize count = g_variant_n_children(names);
  if (count == 0) return true;  // an empty list asks for every property
  for (gsize i = 0; i < count; ++i) {
    const char* name = nullptr;
    // "&s" lends the string from the list without a copy, so there is nothing to free.
    g_variant_get_child(names, i, "&s", &name);
    if (g_strcmp0(name, property) == 0) return true;
  }
  return false;
}

// A separator carries only its type, and the root (id 0) has neither label nor enabled; a node
// with children also says "submenu". An ordinary entry without children thus gives label and
// enabled alone. The result is a floating reference, which the g_variant call it is passed to
// takes over.
GVariant* NodeProperties(const MenuNode& node, GVariant* names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (node.separator) {
    if (IsWanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else if (node.id != 0) {
    if (IsWanted(names, "label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(node.label.c_str()));
    if (IsWanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(node.enabled));
  }
  if (!node.children.empty() && IsWanted(names, "children-display"))
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&b);
}

// A depth of 0 lists no children and a negative one lists the whole tree. With depth 2 the root's
// children are laid out with depth 1 and theirs with depth 0, so the third level is left out. A
// child is boxed as a variant because the protocol's type cannot name itself; g_variant_new also
// consumes the builder.
GVariant* NodeLayout(const MenuNode& node, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const auto& child : node.children)
      g_variant_builder_add(&children, "v", NodeLayout(child, depth < 0 ? -1 : depth - 1, names));
  return g_variant_new("(i@a{sv}av)", node.id, NodeProperties(node, names), &children);
}

// With no elements to infer it from, the element type must be given.
GVariant* EmptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Shows one icon over its own bus connection. Start exports the item and menu objects, takes a bus
// name and watches for the watcher, whose appearance leads to Register. The host then reads
// properties and calls the menu methods, which answer from menu_; opening the root menu first asks
// the handlers for a fresh one, which comes back through SetMenu. That state has no lock and
// belongs to the tray loop's thread; removed_ alone is atomic.
class LinuxStatusIcon final : public StatusIcon {
 public:
  // Takes over the caller's reference to the bus. The loop is kept by reference and must outlive
  // the icon.
  LinuxStatusIcon(TrayLoop& loop, GDBusConnection* bus, StatusIconLook look, MenuNode menu, Handlers handlers)
      : loop_(loop), bus_(bus), look_(std::move(look)), menu_(std::move(menu)), handlers_(std::move(handlers)) {}

  // The timers go first because their callbacks hold this object. Waiting hosts are answered while
  // the connection is still there, since each waiter holds an invocation that only an answer
  // releases. Ids still at 0 are skipped, so this also cleans up after a Start that failed
  // halfway.
  ~LinuxStatusIcon() override {
    CancelRetry();
    AnswerMenuWaiters(false);
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (itemObject_ != 0) g_dbus_connection_unregister_object(bus_, itemObject_);
    if (menuObject_ != 0) g_dbus_connection_unregister_object(bus_, menuObject_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  // Must run on the tray thread: GDBus delivers calls and watch events to the context that is the
  // thread's default at registration. The objects are exported before the name is requested, so
  // whoever finds the name finds them too. On false the caller just destroys the icon.
  bool Start() {
    static GDBusNodeInfo* itemInfo = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static GDBusNodeInfo* menuInfo = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    // The empty third entry is the property setter: both descriptions declare only readable
    // properties.
    static const GDBusInterfaceVTable itemTable = {ItemCall, ItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuTable = {MenuCall, MenuProperty, nullptr, {}};
    itemObject_ = g_dbus_connection_register_object(bus_, kItemPath, itemInfo->interfaces[0], &itemTable, this,
                                                    nullptr, nullptr);
    menuObject_ = g_dbus_connection_register_object(bus_, kMenuPath, menuInfo->interfaces[0], &menuTable, this,
                                                    nullptr, nullptr);
    if (itemObject_ == 0 || menuObject_ == 0) return false;
    // For process 1234 the name is org.kde.StatusNotifierItem-1234-1. The ending is fixed, so a
    // second icon on another connection of the same process is refused the name while the first
    // holds it.
    busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", busName_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1 && result != 4) return false;  // primary owner, or already the owner
    // The watch also reports a watcher that is already running, so the first registration and the
    // one after a panel restart take the same path. With no watcher yet, Start still succeeds and
    // the icon waits for one.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, WatcherAppeared,
                                            WatcherVanished, this, nullptr);
    return true;
  }

  // The menu and its revision change before anyone is told, so a host that calls GetLayout on the
  // signal or on the answer reads the new tree. Parent 0 in the signal declares the whole layout
  // stale.
  void SetMenu(MenuNode menu) override {
    menu_ = std::move(menu);
    ++revision_;
    if (!removed_)
      g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                    g_variant_new("(ui)", revision_, 0), nullptr);
    AnswerMenuWaiters(true);
  }

  void Remove() override {
    // Closing the connection drops the name and every object at once: no registration that may
    // still be under way can show the icon again.
    if (removed_.exchange(true)) return;
    // Cleared before the close, so that IconBus stops handing out a connection that is about to
    // go. The close is asynchronous and does not hold up the caller.
    SetIconBus(nullptr);
    g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
  }

  std::string BusName() const override { return busName_; }

 private:
  static LinuxStatusIcon* Self(gpointer data) { return static_cast<LinuxStatusIcon*>(data); }

  // ---- registration with the watcher ----
  static void WatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    // Each new owner gets the full number of tries, whatever the last one used up.
    Self(data)->triesLeft_ = kRegisterTries;
    Self(data)->Register();
  }

  static void WatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
    // A registration may still be under way; with no tries left, its failure sets no new timer.
    Self(data)->triesLeft_ = 0;
    Self(data)->CancelRetry();
  }

  void Register() {
    if (removed_) return;
    // Without auto-start the call fails when the watcher is absent instead of having the bus
    // launch one; the name watch covers a later arrival.
    g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallLimitMs, nullptr, Registered, this);
  }

  // Any failure is retried, not just an unknown object. The count falls from 25 to 0 over 25
  // timers, and the next failure finds 0 and stops. The check on retry_ keeps two overlapping
  // registrations from setting two timers, of which only one could be cancelled.
  static void Registered(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    LinuxStatusIcon* self = Self(data);
    if (self->triesLeft_-- <= 0 || self->retry_ != 0 || self->removed_) return;
    GSource* timer = g_timeout_source_new(kRegisterRetryMs);
    g_source_set_callback(
        timer,
        [](gpointer d) -> gboolean {
          // The timer is spent, and the id must be 0 before the call, or a further failure would
          // take it for a pending timer and give up.
          Self(d)->retry_ = 0;
          Self(d)->Register();
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
    // Attached to the tray loop's own context: g_timeout_add would use the global default one,
    // which this loop does not run. The context keeps its own reference, so ours is dropped next.
    self->retry_ = g_source_attach(timer, self->loop_.impl().context);
    g_source_unref(timer);
  }

  // g_source_remove searches only the global default context, so the timer is looked up by id in
  // the loop's own.
  void CancelRetry() {
    if (retry_ == 0) return;
    if (GSource* s = g_main_context_find_source_by_id(loop_.impl().context, retry_)) g_source_destroy(s);
    retry_ = 0;
  }

  // ---- the item ----
  static void ItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer) {
    // The item is a menu: activation and scrolling have nothing more to do.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Images are square, one size serving as width and height. The bytes go out as they lie, and the
  // protocol expects A, R, G, B for each pixel: an image of size 22 needs 22 x 22 x 4 = 1936
  // bytes.
  GVariant* Pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& image : look_.images) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.argb.data(), image.argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", image.size, image.size, bytes);
    }
    return g_variant_builder_end(&b);
  }

  // The look is fixed at construction, so the answers stay the same for the icon's life. GDBus
  // needs either a value or an error set, which is why the last branch sets one before returning
  // null.
  static GVariant* ItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer data) {
    const LinuxStatusIcon* self = Self(data);
    const std::string property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(self->look_.id.c_str());
    if (property == "Title") return g_variant_new_string(self->look_.title.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconThemePath") return g_variant_new_string(self->look_.iconThemePath.c_str());
    if (property == "IconName") return g_variant_new_string(self->look_.iconName.c_str());
    if (property == "IconPixmap") return self->Pixmaps();
    if (property == "OverlayIconName" || property == "AttentionIconName" || property == "AttentionMovieName")
      return g_variant_new_string("");
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return EmptyPixmaps();
    if (property == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", self->look_.iconName.c_str(), self->Pixmaps(),
                           self->look_.tooltip.c_str(), "");
    // Tells the host to open the menu on an ordinary click too, as Activate does nothing here.
    if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // ---- the menu ----
  static GVariant* MenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer) {
    const std::string property = name;
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // Like every answer, this uses up the invocation: the caller must not answer it again.
  static void NoSuchItem(GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.NoSuchItem", "no such item");
  }

  // Every branch must lead to exactly one answer, or the host waits until its call times out.
  // AboutToShow and AboutToShowGroup may give theirs after this returns.
  static void MenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    LinuxStatusIcon* self = Self(data);
    const std::string name = method;
    if (name == "GetLayout") self->GetLayout(parameters, invocation);
    else if (name == "GetGroupProperties") self->GetGroupProperties(parameters, invocation);
    else if (name == "GetProperty") self->GetProperty(parameters, invocation);
    else if (name == "Event") self->Event(parameters, invocation);
    else if (name == "EventGroup") self->EventGroup(parameters, invocation);
    else if (name == "AboutToShow") self->AboutToShow(parameters, invocation);
    else if (name == "AboutToShowGroup") self->AboutToShowGroup(parameters, invocation);
    else
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }

  void GetLayout(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const MenuNode* node = FindNode(menu_, parent);
    if (node == nullptr) {
      NoSuchItem(invocation);
    } else {
      // The revision goes with the tree so that the host can match it with LayoutUpdated.
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", revision_, NodeLayout(*node, depth, names)));
    }
    g_variant_unref(names);
  }

  // Unknown ids are left out without an error, so the answer may be shorter than the request: ids
  // 3 and 99, with only 3 in the menu, give one entry.
  void GetGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant *ids = nullptr, *names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      if (const MenuNode* node = FindNode(menu_, id))
        g_variant_builder_add(&b, "(i@a{sv})", id, NodeProperties(*node, names));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
  }

  // Builds every property the node has and looks up the one asked for, so both property methods
  // follow the same rules. Asking for the label of a separator therefore gives NoSuchProperty.
  void GetProperty(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    const MenuNode* node = FindNode(menu_, id);
    if (node == nullptr) {
      NoSuchItem(invocation);
      return;
    }
    // ref_sink turns the floating references into owned ones, so that the unrefs below free them.
    GVariant* everyName = g_variant_ref_sink(g_variant_new_strv(nullptr, 0));
    GVariant* all = g_variant_ref_sink(NodeProperties(*node, everyName));
    g_variant_unref(everyName);
    GVariant* value = g_variant_lookup_value(all, property, nullptr);
    g_variant_unref(all);
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.NoSuchProperty", property);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  }

  // True when the id names an entry of the current menu; a chosen entry's id is kept in chosen.
  bool TakeEvent(int id, const char* event, std::vector<int>& chosen) {
    const MenuNode* node = FindNode(menu_, id);
    if (node == nullptr) return false;
    // Other events, and clicks on disabled entries, separators or submenus, are accepted without
    // effect; only an unknown id is an error.
    if (g_strcmp0(event, "clicked") == 0 && node->enabled && !node->separator && node->children.empty())
      chosen.push_back(id);
    return true;
  }

  // Runs the commands once the answer to the host is on the wire: a command may end the hub
  // (Exit all), and the host must not be left without its answer.
  void RunAfterAnswer(std::vector<int> chosen) {
    if (chosen.empty() || !handlers_.chosen) return;
    struct Pending {
      TrayLoop* loop;
      std::function<void(int)> run;
      std::vector<int> ids;
    };
    // The answer was queued before this flush, so the callback comes after it has been written, or
    // after the flush failed, which does not stop the commands. Pending carries copies of the
    // handler and the ids and needs nothing from the icon.
    g_dbus_connection_flush(
        bus_, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          for (int id : pending->ids) pending->loop->Post([run = pending->run, id] { run(id); });
        },
        new Pending{&loop_, handlers_.chosen, std::move(chosen)});
  }

  // An unknown id leaves chosen empty, so after the error nothing runs.
  void Event(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* eventData = nullptr;
    guint32 timestamp = 0;
    g_variant_get(parameters, "(i&svu)", &id, &event, &eventData, &timestamp);
    std::vector<int> chosen;
    bool known = TakeEvent(id, event, chosen);
    g_variant_unref(eventData);
    if (!known) NoSuchItem(invocation);
    else g_dbus_method_invocation_return_value(invocation, nullptr);
    RunAfterAnswer(std::move(chosen));
  }

  void EventGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* eventData = nullptr;
    guint32 timestamp = 0;
    std::vector<int> chosen;
    // The loop call frees the previous eventData on each round, so the body must neither unref it
    // nor break out. Clicks on a plain entry 4 and an unknown 99 run 4 and report 99.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &eventData, &timestamp))
      if (!TakeEvent(id, event, chosen)) g_variant_builder_add(&errors, "i", id);
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    RunAfterAnswer(std::move(chosen));
  }

  // The root menu is about to open: ask for a fresh menu and answer once it is there (or after
  // a bound), so that the host reads the new layout.
  void WaitForFreshMenu(std::function<void(bool)> answer) {
    menuWaiters_.push_back(std::move(answer));
    // Later callers share the first one's timer: one that comes 3 seconds after it waits at most 1
    // second more.
    if (menuWaiters_.size() > 1) return;  // a fresh menu is already being made
    GSource* timer = g_timeout_source_new(kMenuWaitMs);
    g_source_set_callback(
        timer,
        [](gpointer d) -> gboolean {
          // Cleared first, so that AnswerMenuWaiters does not go looking for the timer that is
          // just ending.
          Self(d)->menuWait_ = 0;
          Self(d)->AnswerMenuWaiters(false);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    menuWait_ = g_source_attach(timer, loop_.impl().context);
    g_source_unref(timer);
    // Called last because the handler may call SetMenu at once, which needs the waiter and the
    // timer in place to answer and cancel them.
    if (handlers_.menuAboutToShow) handlers_.menuAboutToShow();
  }

  // True tells the hosts to read the layout again, false to open the menu they have. The list is
  // emptied before the answers run, so a waiter added meanwhile starts a wait of its own.
  void AnswerMenuWaiters(bool updated) {
    if (menuWait_ != 0) {
      if (GSource* s = g_main_context_find_source_by_id(loop_.impl().context, menuWait_)) g_source_destroy(s);
      menuWait_ = 0;
    }
    auto waiters = std::move(menuWaiters_);
    menuWaiters_.clear();
    for (auto& answer : waiters) answer(updated);
  }

  void AboutToShow(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (FindNode(menu_, id) == nullptr) {
      NoSuchItem(invocation);
      return;
    }
    // Only the root fetches a fresh menu; a submenu is part of the tree that was fetched for it.
    if (id != 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      return;
    }
    WaitForFreshMenu([invocation](bool updated) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", updated ? TRUE : FALSE));
    });
  }

  void AboutToShowGroup(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    bool root = false;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      if (id == 0) root = true;
      if (FindNode(menu_, id) == nullptr) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_unref(ids);
    // The list may be needed long after this method returns, so it is held by an owned reference,
    // which each of the two paths below drops once. "@ai" leaves that reference alone and takes
    // its own.
    GVariant* errorList = g_variant_ref_sink(g_variant_builder_end(&errors));
    if (!root) {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), errorList));
      g_variant_unref(errorList);
      return;
    }
    WaitForFreshMenu([invocation, errorList](bool updated) {
      gint32 rootId = 0;
      GVariant* updates = updated ? g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &rootId, 1, sizeof rootId)
                                  : g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", updates, errorList));
      g_variant_unref(errorList);
    });
  }

  TrayLoop& loop_;
  GDBusConnection* bus_;
  StatusIconLook look_;
  MenuNode menu_;
  Handlers handlers_;
  std::string busName_;
  guint32 revision_ = 1;
  // In each of these, 0 means not registered or no timer pending.
  guint itemObject_ = 0, menuObject_ = 0, watch_ = 0, retry_ = 0, menuWait_ = 0;
  int triesLeft_ = 0;
  // Not empty exactly while a fresh menu is awaited.
  std::vector<std::function<void(bool)>> menuWaiters_;
  std::atomic<bool> removed_{false};
};

}  // namespace

// True means only that a session bus answered, not that a watcher is there to show the icon. A
// connection kept from an earlier call is replaced and released.
bool StatusIcon::CanShow() {
  GDBusConnection* bus = linux_bus::OpenSessionBus(kBusOpenLimit);
  if (bus == nullptr) return false;
  GDBusConnection* previous;
  {
    std::lock_guard<std::mutex> guard(busLock);
    previous = preparedBus;
    preparedBus = bus;
  }
  if (previous != nullptr) g_object_unref(previous);
  return true;
}

namespace {

// A new reference to the bus opened by CanShow, or nullptr.
GDBusConnection* PreparedBus() {
  std::lock_guard<std::mutex> guard(busLock);
  return preparedBus != nullptr ? G_DBUS_CONNECTION(g_object_ref(preparedBus)) : nullptr;
}

// Whether the watcher's name has an owner on the bus now; no answer within the bound counts as no.
bool WatcherIsThere(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
      nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

struct HostWait {
  bool appeared = false;
  bool over = false;
};

// Blocks the calling thread until a watcher takes its name on the bus (true) or the bus closes
// (false). The name watch is served on a main context of this wait's own, pushed as the thread's
// default while it lasts.
bool WaitForWatcher(GDBusConnection* bus) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  HostWait wait;
  guint watch = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<HostWait*>(data)->appeared = static_cast<HostWait*>(data)->over = true;
      },
      // Also called once at the start while the name has no owner: only a closed bus ends the wait.
      [](GDBusConnection* connection, const gchar*, gpointer data) {
        if (connection == nullptr || g_dbus_connection_is_closed(connection)) static_cast<HostWait*>(data)->over = true;
      },
      &wait, nullptr);
  while (!wait.over) g_main_context_iteration(context, TRUE);
  g_bus_unwatch_name(watch);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return wait.appeared;
}

}  // namespace

bool StatusIcon::WaitForHost(const std::function<void()>& absent) {
  GDBusConnection* bus = PreparedBus();
  if (bus == nullptr) return false;
  bool there = WatcherIsThere(bus);
  if (!there) {
    absent();
    there = WaitForWatcher(bus);
  }
  g_object_unref(bus);
  return there;
}

// Taking the kept bus out of its slot moves its reference here and then into the icon. Call this
// on the tray thread, as Start requires; it may block for the bus and again for the name, about 3
// seconds each.
std::unique_ptr<StatusIcon> StatusIcon::Show(TrayLoop& loop, const StatusIconLook& look, MenuNode menu,
                                             Handlers handlers) {
  GDBusConnection* bus;
  {
    std::lock_guard<std::mutex> guard(busLock);
    bus = preparedBus;
    preparedBus = nullptr;
  }
  // A hub may have waited long for the group's lock: a bus that went meanwhile is opened afresh.
  if (bus != nullptr && g_dbus_connection_is_closed(bus)) {
    g_object_unref(bus);
    bus = nullptr;
  }
  if (bus == nullptr) bus = linux_bus::OpenSessionBus(kBusOpenLimit);
  if (bus == nullptr) return nullptr;
  auto icon = std::make_unique<LinuxStatusIcon>(loop, bus, look, std::move(menu), std::move(handlers));
  if (!icon->Start()) return nullptr;
  // Published only once Start has succeeded, so IconBus does not offer the connection of an icon
  // that failed.
  SetIconBus(bus);
  return icon;
}

}  // namespace platform
