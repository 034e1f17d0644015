# What the scripted keyrings share: owning the Secret Service's name on the session bus and
# answering its calls through one handler. Prints "ready" once the name is owned.
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib


def serve(handler, started=None):
    """Runs for ever, passing every message the bus brings to handler(bus, message), which returns
    a dbus.lowlevel.HANDLER_RESULT_* value. started(bus), if given, is called once the name is
    owned."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    bus.add_message_filter(handler)

    if bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit("another service owns org.freedesktop.secrets")

    if started is not None:
        started(bus)

    print("ready", flush=True)
    GLib.MainLoop().run()
