#!/usr/bin/python3
# A working keyring daemon whose pace the test sets: it keeps items in one unlocked default
# collection, in memory, and answers each call at once, after a delay, or never, as the control
# file (the log file's name followed by ".mode") says when the call arrives:
#   empty or missing   answer at once
#   delay <ms>         answer each call <ms> milliseconds after it arrived
#   silent             never answer (a hung daemon)
#   signal <ms>        never answer, and signal on the service's object every <ms> milliseconds
#   error              answer every call with an error (a failing daemon)
# "locked" before any of these locks the collection: its items are found but not read, nothing is
# stored, and an unlock opens a prompt that stays open until the caller dismisses it.
# Secrets travel in the clear ("plain" sessions). Each call it receives is written to the log file
# given (one line: interface and member), and each answer sent ("answered" and the member). Prints
# "ready" once it owns the name.
#   scripted_keyring.py <log file>
import sys
import time

import dbus
import dbus.lowlevel
from gi.repository import GLib

import fake_keyring

log = open(sys.argv[1], "a", buffering=1)
control = sys.argv[1] + ".mode"
BASE = "/org/freedesktop/secrets"
COLLECTION = BASE + "/collection/login"
PROMPT = BASE + "/prompt/p1"
SESSION = BASE + "/session/s1"
items = {}  # path: {"attributes": dict, "label": str, "secret": bytes, "type": str}
serial = [0]


def words():
    try:
        with open(control) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def mode():
    return [w for w in words() if w != "locked"]


def locked():
    return "locked" in words()


def path_list(paths):
    return dbus.Array([dbus.ObjectPath(p) for p in paths], signature="o")


def properties(path):
    if path == BASE:
        return {"Collections": path_list([COLLECTION])}
    if path == COLLECTION:
        return {"Locked": dbus.Boolean(locked()), "Label": dbus.String("Login"), "Created": dbus.UInt64(0),
                "Modified": dbus.UInt64(0), "Items": path_list(items)}
    if path in items:
        item = items[path]
        return {"Locked": dbus.Boolean(locked()), "Label": dbus.String(item["label"]), "Created": dbus.UInt64(0),
                "Modified": dbus.UInt64(0), "Attributes": dbus.Dictionary(item["attributes"], signature="ss")}
    return None


def secret_of(path):
    item = items[path]
    return dbus.Struct((dbus.ObjectPath(SESSION), dbus.ByteArray(b""), dbus.ByteArray(item["secret"]),
                        dbus.String(item["type"])), signature="oayays")


def matching(attributes):
    return [p for p, item in items.items() if all(item["attributes"].get(k) == v for k, v in attributes.items())]


def answer(message):
    """The reply to a call: (kind, values) with kind "return" or an error name."""
    path, member, args = message.get_path(), message.get_member(), message.get_args_list()
    if path == BASE + "/aliases/default":
        path = COLLECTION
    if member == "GetAll" and properties(path) is not None:
        return "return", [dbus.Dictionary(properties(path), signature="sv")]
    if member == "Get" and properties(path) is not None and args[1] in properties(path):
        return "return", [properties(path)[args[1]]]
    if member == "OpenSession":
        if args[0] != "plain":
            return "org.freedesktop.DBus.Error.NotSupported", ["secrets travel in the clear here"]
        return "return", [dbus.String("", variant_level=1), dbus.ObjectPath(SESSION)]
    if member == "ReadAlias":
        return "return", [dbus.ObjectPath(COLLECTION if args[0] == "default" else "/")]
    if member == "SearchItems" and locked():
        return "return", [path_list([]), path_list(matching(args[0]))]
    if member == "SearchItems":
        return "return", [path_list(matching(args[0])), path_list([])]
    if member == "Unlock" and locked():
        return "return", [path_list([]), dbus.ObjectPath(PROMPT)]
    if member == "Unlock":
        return "return", [path_list(args[0]), dbus.ObjectPath("/")]
    if member in ("Prompt", "Dismiss") and path == PROMPT:
        return "return", []
    if member in ("CreateItem", "Delete", "GetSecrets", "GetSecret") and locked():
        return "org.freedesktop.Secret.Error.IsLocked", ["the collection is locked"]
    if member == "GetSecrets":
        return "return", [dbus.Dictionary({dbus.ObjectPath(p): secret_of(p) for p in args[0] if p in items},
                                          signature="o(oayays)")]
    if member == "GetSecret" and path in items:
        return "return", [secret_of(path)]
    if member == "CreateItem" and path == COLLECTION:
        props, secret, replace = args
        attributes = dict(props.get("org.freedesktop.Secret.Item.Attributes", {}))
        existing = matching(attributes) if replace else []
        if existing:
            item_path = existing[0]
        else:
            serial[0] += 1
            item_path = f"{COLLECTION}/{serial[0]}"
        items[item_path] = {"attributes": attributes, "label": str(props.get("org.freedesktop.Secret.Item.Label", "")),
                            "secret": bytes(secret[2]), "type": str(secret[3])}
        return "return", [dbus.ObjectPath(item_path), dbus.ObjectPath("/")]
    if member == "Delete" and path in items:
        del items[path]
        return "return", [dbus.ObjectPath("/")]
    return "org.freedesktop.DBus.Error.UnknownMethod", ["not here: " + str(member)]


def send(bus, message):
    kind, values = answer(message)
    if kind == "return":
        reply = dbus.lowlevel.MethodReturnMessage(message)
        for value in values:
            reply.append(value)
    else:
        reply = dbus.lowlevel.ErrorMessage(message, kind, values[0])
    bus.send_message(reply)
    # A dismissed prompt ends as the service says, after its answer to the dismissal.
    if message.get_member() == "Dismiss" and kind == "return":
        completed = dbus.lowlevel.SignalMessage(PROMPT, "org.freedesktop.Secret.Prompt", "Completed")
        completed.append(dbus.Boolean(True), dbus.String("", variant_level=1))
        bus.send_message(completed)
    log.write(f"answered {message.get_member()}\n")
    return False


def handle(bus, message):
    if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    log.write(f"{message.get_interface()} {message.get_member()}\n")
    pace = mode()
    if pace[:1] in (["silent"], ["signal"]):
        return dbus.lowlevel.HANDLER_RESULT_HANDLED  # no reply, ever
    if pace[:1] == ["error"]:
        bus.send_message(dbus.lowlevel.ErrorMessage(message, "org.freedesktop.DBus.Error.Failed", "failing"))
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    if pace[:1] == ["delay"]:
        GLib.timeout_add(int(pace[1]), send, bus, message)
    else:
        send(bus, message)
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


last_signal = [0.0]


def signal_now(bus):
    """In "signal" mode: a signal of the service's object when the last one is <ms> old."""
    pace = mode()
    now = time.monotonic()
    if pace[:1] == ["signal"] and now - last_signal[0] >= int(pace[1]) / 1000:
        last_signal[0] = now
        signal = dbus.lowlevel.SignalMessage(BASE, "org.freedesktop.Secret.Service", "CollectionChanged")
        signal.append(dbus.ObjectPath(COLLECTION))
        bus.send_message(signal)
    return True


fake_keyring.serve(handle, lambda bus: GLib.timeout_add(20, signal_now, bus))
