#!/usr/bin/python3
# A keyring daemon whose default collection is locked and whose unlock prompt ends by itself at the
# moment the caller dismisses it: the prompt's "Completed" (dismissed) goes out first, and the
# dismissal is then answered as a call to an object that is gone, as a daemon answers one that
# crosses its own ending of the prompt (a prompter that could not start). Nothing is ever stored.
# Each call it receives is written to the log file given (one line: interface and member). Prints
# "ready" once it owns the name.
#   prompt_race_keyring.py <log file>
import sys

import dbus
import dbus.lowlevel

import fake_keyring

log = open(sys.argv[1], "a", buffering=1)
PROMPT = "/org/freedesktop/secrets/prompt/p1"
COLLECTION = "/org/freedesktop/secrets/collection/login"


def reply(bus, message, *values):
    answer = dbus.lowlevel.MethodReturnMessage(message)
    for value in values:
        answer.append(value)
    bus.send_message(answer)


def fail(bus, message, name, text):
    bus.send_message(dbus.lowlevel.ErrorMessage(message, name, text))


def answer(bus, message):
    if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    interface, member = message.get_interface(), message.get_member()
    log.write(f"{interface} {member}\n")

    if member == "GetAll":
        properties = {"Locked": dbus.Boolean(True)} if message.get_path() == COLLECTION else {}
        reply(bus, message, dbus.Dictionary(properties, signature="sv"))
    elif member == "OpenSession" and message.get_args_list()[0] != "plain":
        fail(bus, message, "org.freedesktop.DBus.Error.NotSupported", "secrets travel in the clear here")
    elif member == "OpenSession":
        reply(bus, message, dbus.String("", variant_level=1), dbus.ObjectPath("/org/freedesktop/secrets/session/s1"))
    elif member == "ReadAlias":
        reply(bus, message, dbus.ObjectPath(COLLECTION))
    elif member == "SearchItems":
        reply(bus, message, dbus.Array([], signature="o"), dbus.Array([], signature="o"))
    elif member == "CreateItem":
        fail(bus, message, "org.freedesktop.Secret.Error.IsLocked", "the collection is locked")
    elif member == "Unlock":
        reply(bus, message, dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT))
    elif member == "Prompt":
        reply(bus, message)
    elif member == "Dismiss":
        completed = dbus.lowlevel.SignalMessage(PROMPT, "org.freedesktop.Secret.Prompt", "Completed")
        completed.append(dbus.Boolean(True), dbus.String("", variant_level=1))
        bus.send_message(completed)
        fail(bus, message, "org.freedesktop.DBus.Error.UnknownObject", "no such object: " + PROMPT)
    else:
        fail(bus, message, "org.freedesktop.DBus.Error.UnknownMethod", "not here: " + member)

    return dbus.lowlevel.HANDLER_RESULT_HANDLED


fake_keyring.serve(answer)
