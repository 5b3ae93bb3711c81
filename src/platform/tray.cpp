/*
 * Puts one tray icon on the D-Bus session bus and answers the calls a desktop panel makes to it.
 * TrayIcon::create checks the menu, exports two objects on the shared connection and then asks for
 * a bus name; once the name is granted it watches for a status-notifier watcher, and each watcher
 * that appears is told that name. Calls and property reads for both objects come through one
 * vtable into Impl::call and Impl::property, which tell the objects apart by interface name. The
 * GDBus callbacks hold a plain pointer to Impl, so its destructor withdraws them before the memory
 * goes.
 */
#include "platform/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string_view>

namespace platform {

namespace {

// The watcher is told only a bus name, so hosts look for the item at this conventional path;
// another path would leave the icon unfound.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used both to export the menu object and as the answer to the item's Menu property, which is how
// a host finds the menu. The two uses have to agree.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks each incoming call against this description and rejects unknown methods and wrong
// argument types before on_method_call runs. The format strings in Impl::call rely on that, so a
// changed signature here needs the matching g_variant_get and reply format changed with it.
constexpr const char* kIntrospection = R"xml(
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
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>
)xml";

// Counts the icons of this process, so that a second one gets a different bus name although the
// process id is the same.
std::atomic<int> g_instance_counter{0};

// Menu labels treat "_" as a mnemonic marker; a literal one is doubled.
std::string menu_label(const std::string& label) {
  // A label "a_b" goes out as "a__b" and is drawn with one underscore; undoubled, the host would
  // swallow it and underline the "b".
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Packs the pictures as an array of (width, height, bytes), one entry for each size, from which
// the host picks. The result is a full reference, not a floating one, because Impl keeps it for
// repeated property reads and releases it in its destructor. No images give an empty array.
GVariant* pixmaps(const std::vector<Image>& images) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const Image& image : images) {
    auto argb = argb32_network_order(image);
    // The bytes are copied into the variant, so argb may go out of scope at the end of the round.
    // The new variant is floating and the "@ay" below takes it over, which is why it is not
    // released here.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", image.width, image.height, bytes);
  }
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

// Tells whether a property belongs in the answer. A missing or empty list of names means that the
// caller wants all of them, so only a list with entries filters.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter it;
  g_variant_iter_init(&it, names);
  const char* n;
  while (g_variant_iter_next(&it, "&s", &n)) {
    if (std::string_view(n) == name) return true;
  }
  return false;
}

}  // namespace

// The state behind one TrayIcon, also handed to GDBus as raw user data. It is allocated once and
// never moved: only the unique_ptr that owns it changes hands, so the pointer the callbacks hold
// stays good until the destructor.
struct TrayIcon::Impl {
  TrayOptions options;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // For this and the next three ids 0 means not registered, which lets the destructor run on an
  // Impl that create gave up on halfway.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint own_id = 0;
  guint watch_id = 0;
  std::string bus_name;
  // A full reference owned here, unlike the floating values the other properties are answered
  // with; on_get_property relies on that difference.
  GVariant* icon_pixmaps = nullptr;
  // Sent with each layout so that a host can tell whether its copy is stale. It stays at 1, as the
  // menu is not changed after create.
  guint32 revision = 1;

  // Undoes create in reverse: the watch and the name go first, so that no callback starts new work
  // on this object, then the exported objects, and the connection reference last. Steps that
  // create never reached are skipped by their zero or null value.
  ~Impl() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (own_id) g_bus_unown_name(own_id);
    if (bus) {
      if (item_registration) g_dbus_connection_unregister_object(bus, item_registration);
      if (menu_registration) g_dbus_connection_unregister_object(bus, menu_registration);
      // Replies to the last calls (a "quit" included) must leave before the process does.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node) g_dbus_node_info_unref(node);
    if (icon_pixmaps) g_variant_unref(icon_pixmaps);
  }

  // Menu ids on the bus: 0 is the root, item i is i + 1.
  const TrayMenuItem* item(gint32 id) const {
    // With two menu items the ids 1 and 2 give an item, while 0, 3 and -1 give null. The root is
    // null here as well, so callers that accept it test for id 0 themselves. Id 0 must not get
    // through, since the index below would wrap round.
    if (id < 1 || static_cast<std::size_t>(id) > options.menu.size()) return nullptr;
    return &options.menu[static_cast<std::size_t>(id - 1)];
  }

  // Builds the property dictionary of one menu entry, limited to the names asked for. An id that
  // names nothing gives an empty dictionary rather than an error, which GetProperty turns into its
  // own error. The result is floating: the caller must put it into another variant or sink it.
  GVariant* properties(gint32 id, GVariant* names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      // The root carries no label or state of its own; this one property tells the host that it
      // has children to show.
      if (wanted(names, "children-display")) {
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
    } else if (const TrayMenuItem* it = item(id)) {
      if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("standard"));
      if (wanted(names, "label")) {
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(menu_label(it->label).c_str()));
      }
      if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(it->enabled));
      if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  // Builds the (id, properties, children) triple of one entry. The menu has a single level, so
  // only the root recurses and items come out with an empty child list.
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth 0 asks for the entry alone and a negative depth for everything. With depth 1 the items
    // are built with depth 0; with -1 they get -2, which changes nothing because an item has no
    // children.
    if (id == 0 && depth != 0) {
      for (std::size_t i = 0; i < options.menu.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i + 1), depth - 1, names));
      }
    }
    // The "@" forms take over the floating values built for the properties and the children, so
    // nothing has to be released here.
    return g_variant_new("(i@a{sv}@av)", id, properties(id, names), g_variant_builder_end(&children));
  }

  // Turns a host's call into the event the application sees. The host reports a finished click and
  // no separate press, hence the fixed button state. Without a handler the click is dropped.
  void icon_event(TrayIconEvent::Type type, MouseButton button, int x, int y) {
    if (!options.on_icon_event) return;
    TrayIconEvent e;
    e.type = type;
    e.button = button;
    e.state = ButtonState::up;
    e.x = x;
    e.y = y;
    options.on_icon_event(e);
  }

  // Returns false for an id that names no item.
  bool menu_event(gint32 id, std::string_view event_id) {
    // Hosts also send events other than "clicked", and may send them for the root; those are
    // accepted and ignored. A click on a disabled item is ignored here too, in case the host lets
    // it through, and still counts as a known id.
    const TrayMenuItem* it = item(id);
    if (!it && id != 0) return false;
    if (it && it->enabled && event_id == "clicked" && options.on_menu_event) {
      std::string chosen = it->id;  // the handler may end the application
      options.on_menu_event(chosen);
    }
    return true;
  }

  // Answers one method call on either object. Each path gives exactly one reply, and a reply gives
  // the invocation away, so inv must not be used after it. Where a handler follows, the reply goes
  // out first: the panel is not kept waiting while the application works, and the answer is
  // already queued if the handler ends the application.
  void call(const gchar* interface, const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
    std::string_view m(method);
    if (std::string_view(interface) == "org.kde.StatusNotifierItem") {
      gint32 x = 0, y = 0;
      // Scroll takes an integer and a string, so it has to be answered before the "(ii)" unpacking
      // below, which fits only the other three methods. It is acknowledged and otherwise ignored.
      if (m == "Scroll") {
        g_dbus_method_invocation_return_value(inv, nullptr);
        return;
      }
      g_variant_get(params, "(ii)", &x, &y);
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (m == "Activate") {
        if (options.menu_on_left_click) return;  // the host opens the menu itself
        icon_event(TrayIconEvent::Type::click, MouseButton::left, x, y);
      } else if (m == "SecondaryActivate") {
        icon_event(TrayIconEvent::Type::click, MouseButton::middle, x, y);
      } else if (m == "ContextMenu") {
        icon_event(TrayIconEvent::Type::click, MouseButton::right, x, y);
      }
      return;
    }
    // com.canonical.dbusmenu
    if (m == "GetLayout") {
      // An answer to GetLayout(0, -1) for a menu of two items holds the root with entries 1 and 2
      // below it. The names list comes as a full reference from "@as" and has to be released on
      // the error path as well.
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      if (parent != 0 && !item(parent)) {
        g_variant_unref(names);
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such menu item");
        return;
      }
      GVariant* l = layout(parent, depth, names);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", revision, l));
    } else if (m == "GetGroupProperties") {
      // Returns the properties of several entries in one answer. An empty id list means the whole
      // menu, root included.
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gsize n = 0;
      // id_list points into the storage of ids and is not a copy, so ids may be released only
      // after the last loop that reads it.
      const gint32* id_list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      auto add = [&](gint32 id) { g_variant_builder_add(&b, "(i@a{sv})", id, properties(id, names)); };
      if (n == 0) {
        add(0);
        for (std::size_t i = 0; i < options.menu.size(); ++i) add(static_cast<gint32>(i + 1));
      }
      for (gsize i = 0; i < n; ++i) {
        // Unknown ids are left out without an error, so the answer can be shorter than the
        // request. For the ids 1 and 9 in a menu of two items only entry 1 comes back.
        if (id_list[i] == 0 || item(id_list[i])) add(id_list[i]);
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // A list with the single name makes properties() build just that entry, so the rules for
      // which entry has which property stay in one place.
      GVariant* only = g_variant_ref_sink(g_variant_new_strv(&name, 1));
      // Both values are sunk because they are used here directly and not handed to another
      // variant; a floating value would have no clear owner to release it.
      GVariant* props = g_variant_ref_sink(properties(id, only));
      // The lookup returns a reference of its own, so props can be released before value is used.
      // Null covers both an unknown id and a property the entry does not have.
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      g_variant_unref(only);
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such menu item property");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event_id = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      g_variant_get(params, "(i&svu)", &id, &event_id, &data, &timestamp);
      // event_id points into params, which belongs to the invocation, and the reply below gives
      // the invocation away. The copy keeps the text for menu_event.
      std::string ev = event_id;
      g_variant_unref(data);
      if (id != 0 && !item(id)) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "no such menu item");
        return;
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      menu_event(id, ev);
    } else if (m == "EventGroup") {
      GVariant* events = nullptr;
      g_variant_get(params, "(@a(isvu))", &events);
      // The events are collected first and run only after the reply, for the same reason as a
      // single Event. The texts are copied, as they point into events, which is released before
      // they are used.
      std::vector<std::pair<gint32, std::string>> valid;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariantIter it;
      g_variant_iter_init(&it, events);
      gint32 id;
      const gchar* event_id;
      GVariant* data;
      guint32 timestamp;
      while (g_variant_iter_next(&it, "(i&svu)", &id, &event_id, &data, &timestamp)) {
        if (id == 0 || item(id)) {
          valid.emplace_back(id, event_id);
        } else {
          // Unknown ids are reported back while the rest of the group still runs. With two menu
          // items, clicks on 1 and 9 give the error list [9] and then one handler call, for item
          // 1.
          g_variant_builder_add(&errors, "i", id);
        }
        // "v" hands out a new reference in each round, unlike "&s", so it is released whether the
        // event was valid or not.
        g_variant_unref(data);
      }
      g_variant_unref(events);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (const auto& [vid, ev] : valid) menu_event(vid, ev);
    } else if (m == "AboutToShow") {
      // The menu is fixed after create, so a host never has to fetch the layout again before it
      // opens it.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(params, "(@ai)", &ids);
      // The first list stays empty because no entry ever needs an update; the second collects the
      // ids that name nothing. Both are sent even when empty, as the reply signature has two
      // arrays.
      GVariantBuilder none, errors;
      g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gsize n = 0;
      const gint32* id_list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      for (gsize i = 0; i < n; ++i) {
        if (id_list[i] != 0 && !item(id_list[i])) g_variant_builder_add(&errors, "i", id_list[i]);
      }
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_builder_end(&none), g_variant_builder_end(&errors)));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // Gives the value of one property, or null for an unknown one, which on_get_property turns into
  // a D-Bus error. The values are floating except for the kept icon pictures.
  GVariant* property(const gchar* interface, const gchar* name) const {
    std::string_view p(name);
    if (std::string_view(interface) == "com.canonical.dbusmenu") {
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
      return nullptr;
    }
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(options.id.c_str());
    if (p == "Title") return g_variant_new_string(options.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // The icon is sent as pixels through IconPixmap, so the properties that would name a themed
    // icon are answered with empty text instead of an error.
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    // Handed out without a new reference; on_get_property adds the one that GDBus will consume.
    if (p == "IconPixmap") return icon_pixmaps;
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
      // An empty array has no element to take its type from, so the element type has to be given.
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (p == "ToolTip") {
      // The tooltip goes into the third field, the heading; the icon name, the pictures and the
      // longer description around it stay empty.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           options.tooltip.c_str(), "");
    }
    // Tells the host to treat the whole item as a menu. It goes with the early return for Activate
    // in call(), so that a left click opens the menu and is not reported as well.
    if (p == "ItemIsMenu") return g_variant_new_boolean(options.menu_on_left_click);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  static_cast<TrayIcon::Impl*>(data)->call(interface, method, params, inv);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* name, GError** error, gpointer data) {
  GVariant* v = static_cast<TrayIcon::Impl*>(data)->property(interface, name);
  if (!v) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }
  // GDBus sinks a floating value or takes over a full one; the kept
  // pixmaps must survive that.
  if (!g_variant_is_floating(v)) g_variant_ref(v);
  return v;
}

// There is no handler for setting properties because the description above marks all of them as
// read-only.
const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

// Gets no pointer to Impl, as the answer may arrive after the icon has been destroyed. A refusal
// is only logged: the item stays exported, and the next watcher that appears is asked afresh.
void on_registered(GObject* source, GAsyncResult* res, gpointer) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (r) {
    g_variant_unref(r);
  } else {
    std::fprintf(stderr, "[tray] the status-notifier watcher refused the item: %s\n", error->message);
    g_error_free(error);
  }
}

// Runs when the watch finds a watcher and again whenever a new one takes the name, for example
// after the panel restarts; that is what brings the icon back. The call goes to the owner's unique
// name and so reaches the very instance that appeared.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", impl->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_registered, nullptr);
}

// The watch starts only now because registering hands the watcher our bus name, and the name must
// already have an owner when a host looks it up.
void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  // The name can be acquired again after it was lost. A second watch would register the item twice
  // and overwrite the id that the destructor needs to stop the first.
  if (impl->watch_id) return;
  impl->watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_watcher_appeared, nullptr, impl, nullptr);
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "[tray] lost the bus name %s\n", name);
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayOptions options) {
  // The handler receives nothing but the item's id, so two items with one id could not be told
  // apart. The check comes before the options are moved and before the bus is touched, so a bad
  // menu leaves nothing to undo.
  std::set<std::string> ids;
  for (const TrayMenuItem& it : options.menu) {
    if (it.id.empty()) return fail("a tray menu item has an empty id");
    if (!ids.insert(it.id).second) return fail("the tray menu has two items with the id " + it.id);
  }

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  GError* error = nullptr;
  // This is the process-wide shared connection, with a reference of our own that the destructor
  // drops; the connection itself is not closed. From here on an early return is cleaned up by
  // ~Impl.
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl->bus) {
    std::string text = std::string("Failed to connect to the session bus: ") + error->message;
    g_error_free(error);
    return fail(text);
  }
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!impl->node) {
    std::string text = std::string("Failed to describe the tray item: ") + error->message;
    g_error_free(error);
    return fail(text);
  }
  impl->icon_pixmaps = pixmaps(impl->options.icon);

  impl->item_registration = g_dbus_connection_register_object(
      impl->bus, kItemPath, g_dbus_node_info_lookup_interface(impl->node, "org.kde.StatusNotifierItem"),
      &kVTable, impl.get(), nullptr, &error);
  // The second registration is tried only after the first succeeded: a GError that is already set
  // must not be passed into another call, and the first message is the one to report.
  if (impl->item_registration) {
    impl->menu_registration = g_dbus_connection_register_object(
        impl->bus, kMenuPath, g_dbus_node_info_lookup_interface(impl->node, "com.canonical.dbusmenu"), &kVTable,
        impl.get(), nullptr, &error);
  }
  if (!impl->item_registration || !impl->menu_registration) {
    std::string text = std::string("Failed to export the tray item: ") + error->message;
    g_error_free(error);
    return fail(text);
  }

  // Process 4242 gets "org.kde.StatusNotifierItem-4242-1" for its first icon and the ending "-2"
  // for the next.
  impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                   std::to_string(++g_instance_counter);
  // Asked for last, so that both objects already answer when the name becomes visible to others.
  // The outcome arrives later through the main loop; create returns before it is known, and a
  // refused name is only logged.
  impl->own_id = g_bus_own_name_on_connection(impl->bus, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                              on_name_acquired, on_name_lost, impl.get(), nullptr);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header because destroying the unique_ptr needs the complete Impl.
TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::bus_name() const { return impl_->bus_name; }

}  // namespace platform
