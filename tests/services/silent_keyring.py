#!/usr/bin/python3
# A keyring daemon that hangs: owns org.freedesktop.secrets on the session bus and never answers a
# call. Each call it receives is written to the log file given (one line: interface and member), so
# that a test sees when a caller waits on it. Prints "ready" once it owns the name.
#   silent_keyring.py <log file>
import sys

import dbus
import dbus.lowlevel

import fake_keyring

log = open(sys.argv[1], "a", buffering=1)


def swallow(_bus, message):
    if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        log.write(f"{message.get_interface()} {message.get_member()}\n")
        return dbus.lowlevel.HANDLER_RESULT_HANDLED  # no reply, ever
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


fake_keyring.serve(swallow)
