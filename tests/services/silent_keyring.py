#!/usr/bin/python3
# A keyring daemon that hangs: owns org.freedesktop.secrets on the session bus and never answers a
# call. Each call it receives is written to the log file given (one line: interface and member), so
# that a test sees when a caller waits on it. Prints "ready" once it owns the name.
#   silent_keyring.py <log file>
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

log = open(sys.argv[1], "a", buffering=1)


def swallow(_bus, message):
    if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        log.write(f"{message.get_interface()} {message.get_member()}\n")
        return dbus.lowlevel.HANDLER_RESULT_HANDLED  # no reply, ever
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
bus.add_message_filter(swallow)

if bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    sys.exit("another service owns org.freedesktop.secrets")

print("ready", flush=True)
GLib.MainLoop().run()
