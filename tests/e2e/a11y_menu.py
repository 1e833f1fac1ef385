"""Prints, as JSON, the entries of one menu of an application's menu bar as assistive technology
reads them: [[name, checked], ...] without separators. Usage: a11y_menu.py PID MENU_TITLE"""
import json
import os
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402


def find(node, title, depth=0):
    if node.get_role() == Atspi.Role.MENU and node.get_name() == title:
        return node
    # The menu bar sits near the top of the window; the web content is not searched.
    if depth > 4 or node.get_role() in (Atspi.Role.SCROLL_PANE, Atspi.Role.DOCUMENT_WEB):
        return None
    for i in range(node.get_child_count()):
        found = find(node.get_child_at_index(i), title, depth + 1)
        if found:
            return found
    return None


def main(pid, title):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    os.environ["AT_SPI_BUS_ADDRESS"] = bus.call_sync(
        "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, GLib.VariantType("(s)"),
        Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    Atspi.init()
    desktop = Atspi.get_desktop(0)
    menu = None
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app and app.get_process_id() == pid:
            menu = find(app, title)
            break
    if not menu:
        sys.exit(f"no menu {title!r} in process {pid}")
    entries = []
    for i in range(menu.get_child_count()):
        child = menu.get_child_at_index(i)
        if child.get_role() != Atspi.Role.SEPARATOR:
            entries.append([child.get_name(), child.get_state_set().contains(Atspi.StateType.CHECKED)])
    print(json.dumps(entries, ensure_ascii=False))


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])
