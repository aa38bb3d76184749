"""A StatusNotifier host on a session bus, for using a tray icon as a desktop's panel would.

It owns org.kde.StatusNotifierWatcher (no desktop under Xvfb has one), takes the registrations of
StatusNotifierItems, reads their properties, clicks them (Activate is a panel's left click) and
reads and clicks their menus over com.canonical.dbusmenu.
"""
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class TrayHost:
    """Serves the watcher on its own thread; `items` holds (bus name, object path) pairs."""

    def __init__(self, address):
        self.items = []
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._loop = None
        self._thread = threading.Thread(target=self._run, args=(address,), daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the tray host did not come up")

    def _run(self, address):
        context = GLib.MainContext.new()
        context.push_thread_default()
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self._call, self._get, None)
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", (WATCHER, 4)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)
        self._loop = GLib.MainLoop.new(context, False)
        self._ready.set()
        self._loop.run()

    def _call(self, bus, sender, path, interface, method, args, invocation):
        if method == "RegisterStatusNotifierItem":
            (name,) = args.unpack()
            # An item registers either its bus name or its object path on the sender's name.
            item = (sender, name) if name.startswith("/") else (name, "/StatusNotifierItem")
            with self._lock:
                self.items.append(item)
            bus.emit_signal(None, path, WATCHER, "StatusNotifierItemRegistered",
                            GLib.Variant("(s)", (item[0] + item[1],)))
        invocation.return_value(None)

    def _get(self, bus, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            with self._lock:
                return GLib.Variant("as", [n + p for n, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def wait_item(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            with self._lock:
                if self.items:
                    return self.items[0]
            time.sleep(0.05)
        return None

    def _call_sync(self, name, path, interface, method, args, reply=None):
        return self.bus.call_sync(name, path, interface, method, args,
                                  GLib.VariantType.new(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def prop(self, item, name):
        (value,) = self._call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (ITEM, name)), "(v)")
        return value

    def title(self, item):
        return self.prop(item, "Title")

    def activate(self, item, x, y, method="Activate"):
        """A click on the icon at screen point (x, y): Activate is the left button,
        SecondaryActivate the middle one, ContextMenu the right one."""
        self._call_sync(item[0], item[1], ITEM, method, GLib.Variant("(ii)", (x, y)))

    def menu(self, item):
        """The item's menu: [(id, label, enabled, visible)] of its top level."""
        name, path = item
        (menu_path,) = self._call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                                       GLib.Variant("(ss)", (ITEM, "Menu")), "(v)")
        _, (_, _, children) = self._call_sync(
            name, menu_path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
            "(u(ia{sv}av))")
        entries = []
        for child in children:
            child_id, props, _ = child
            entries.append((child_id, props.get("label"), props.get("enabled", True),
                            props.get("visible", True)))
        return menu_path, entries

    def click(self, item, menu_path, entry_id):
        self._call_sync(item[0], menu_path, MENU, "Event",
                        GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)))

    def close(self):
        if self._loop is not None:
            self._loop.quit()
        self._thread.join(5)
