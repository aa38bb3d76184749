#include "status_notifier.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

namespace webview::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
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
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

class Item final : public StatusNotifier {
 public:
  explicit Item(StatusNotifierOptions options) : options_(std::move(options)) {}
  ~Item() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (name_ != 0) g_bus_unown_name(name_);
    if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    if (menu_ != nullptr) g_object_unref(menu_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  base::Result<void> init() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      std::string why = error != nullptr ? error->message : "no session bus";
      if (error != nullptr) g_error_free(error);
      return base::fail("no session bus: " + why);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable{&on_method, &on_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                                nullptr, &error);
    g_dbus_node_info_unref(node);
    if (object_ == 0) {
      std::string why = error != nullptr ? error->message : "refused";
      if (error != nullptr) g_error_free(error);
      return base::fail("cannot publish the tray icon: " + why);
    }
    build_menu();
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    name_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                         &on_name_acquired, nullptr, this, nullptr);
    watch_ =
        g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &on_watcher_appeared, &on_watcher_vanished, this, nullptr);
    return {};
  }

  std::string bus_name() const override { return bus_name_; }

 private:
  void build_menu() {
    menu_ = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const MenuItem& entry : options_.menu) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      g_object_set_data_full(G_OBJECT(item), "corvane-item", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item), this);
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    }
    dbusmenu_server_set_root(menu_, root);
    g_object_unref(root);
  }

  // The item goes to the watcher once its name is ours and a watcher is there; a watcher that
  // comes back (a restarted panel) gets it again.
  void register_with_watcher() {
    if (!name_owned_ || watcher_.empty()) return;
    g_dbus_connection_call(bus_, watcher_.c_str(), kWatcherPath, kWatcher,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<Item*>(self_ptr);
    self->name_owned_ = true;
    self->register_with_watcher();
  }
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                  gpointer self_ptr) {
    auto* self = static_cast<Item*>(self_ptr);
    self->watcher_ = owner != nullptr ? owner : "";
    self->register_with_watcher();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    static_cast<Item*>(self_ptr)->watcher_.clear();
  }

  static void on_item(DbusmenuMenuitem* item, guint, gpointer self_ptr) {
    auto* self = static_cast<Item*>(self_ptr);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-item"));
    if (id != nullptr && self->options_.on_menu) self->options_.on_menu(id);
  }

  // The panel's clicks: Activate is the primary (left) button, SecondaryActivate the middle one,
  // ContextMenu the right one for hosts that do not read the menu themselves.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
    auto* self = static_cast<Item*>(self_ptr);
    const std::string_view name = method;
    std::optional<MouseButton> button;
    if (name == "Activate") button = MouseButton::Left;
    if (name == "SecondaryActivate") button = MouseButton::Middle;
    if (name == "ContextMenu") button = MouseButton::Right;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!button || !self->options_.on_event) return;
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    self->options_.on_event(TrayEvent{.kind = TrayEvent::Kind::Click,
                                      .button = *button,
                                      .state = ButtonState::Up,
                                      .x = double(x),
                                      .y = double(y)});
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self_ptr) {
    auto* self = static_cast<Item*>(self_ptr);
    const StatusNotifierOptions& o = self->options_;
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(o.id.c_str());
    if (name == "Title") return g_variant_new_string(o.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(o.icon_name.c_str());
    if (name == "IconThemePath") return g_variant_new_string(o.icon_theme_path.c_str());
    if (name == "IconPixmap") return self->pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), o.title.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(o.item_is_menu);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the overlay, attention and movie names: none
  }

  GVariant* pixmaps() const {
    const IconPixmap& p = options_.pixmap;
    if (p.argb.empty()) return no_pixmaps();
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", p.width, p.height, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }

  StatusNotifierOptions options_;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint name_ = 0;
  guint watch_ = 0;
  DbusmenuServer* menu_ = nullptr;
  std::string bus_name_;
  std::string watcher_;  // the watcher's unique name while one is there
  bool name_owned_ = false;
};

}  // namespace

base::Result<IconPixmap> icon_pixmap(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return base::fail("no PNG loader");
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                               png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);  // always, once
  GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (decoded == nullptr) {
    g_object_unref(loader);
    return base::fail("the tray image is not a PNG");
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (rgba == nullptr) return base::fail("the tray image cannot be converted");
  IconPixmap out{
      .width = gdk_pixbuf_get_width(rgba), .height = gdk_pixbuf_get_height(rgba), .argb = {}};
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  out.argb.reserve(std::size_t(out.width) * std::size_t(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    const guchar* row = pixels + std::ptrdiff_t(y) * stride;
    for (int x = 0; x < out.width; ++x) {
      const guchar* p = row + std::ptrdiff_t(x) * 4;
      out.argb += char(p[3]);
      out.argb += char(p[0]);
      out.argb += char(p[1]);
      out.argb += char(p[2]);
    }
  }
  g_object_unref(rgba);
  return out;
}

base::Result<std::unique_ptr<StatusNotifier>> StatusNotifier::start(StatusNotifierOptions options) {
  auto item = std::make_unique<Item>(std::move(options));
  BASE_TRY(item->init());
  return std::unique_ptr<StatusNotifier>(std::move(item));
}

}  // namespace webview::gtk
