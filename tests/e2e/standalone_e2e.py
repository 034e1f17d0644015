#!/usr/bin/env python3
"""One end-to-end run of the standalone program, driven the way a person drives it.

On the X display it is given (xvfb-run), the run starts the fake cloud server and the standalone
program with a home folder of its own, then works the window with real X input events (xdotool)
at the points the editor's own layout gives (the layout probe), and checks every step from
outside: screenshots, the requests the fake cloud received, the files in the home folder. It then
quits through the window's close button, starts the program again and checks that the state was
kept. Screenshots of the key steps are kept in the artifacts folder.

  standalone_e2e.py --standalone <program> --server <fake_cloud_server> --probe <layout_probe>
                    --source <source tree> --artifacts <folder>
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

PROJECT = "kestrunel-e2e"
API_KEY = "e2e-api-key"
USER = ("u-e2e", "Ada Singer", "fb-refresh-e2e")
# The community presets the fake cloud serves: id, name, factory document, cover colour, source.
COMMUNITY = [
    ("c-velvet", "Velvet Choir", "fx_wide_chorus.json", (200, 40, 90)),
    ("c-glass", "Glass Robot", "hard_robot_lead.json", (40, 120, 210)),
    ("c-ember", "Ember Pulse", "glottal_pure_pulse.json", (230, 150, 30)),
]
WINDOW_TITLE = "Zarmik Kestrunel"
START_TIMEOUT = 60.0  # the sanitizer build on a slow machine takes a while to open its window
STEP_TIMEOUT = 20.0


class Failure(Exception):
    pass


def log(text):
    print("[%6.1f s] %s" % (time.monotonic() - START, text), flush=True)


START = time.monotonic()


def wait_for(what, condition, timeout=STEP_TIMEOUT, interval=0.2):
    """Polls condition until it returns something true; returns that, or fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Small helpers around the tools.

def png_bytes(width, height, rgb):
    """A cover picture: a colour field with a lighter diagonal band (enough to tell covers apart)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            band = abs(x - y) < width // 8
            rows.extend(min(255, c + 80) if band else c for c in rgb)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b"")


def juce_base64_decode(text):
    """Decodes JUCE's MemoryBlock::toBase64Encoding form: "<size>.<6-bit groups, low bits first>"."""
    table = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
    size_text, _, chars = text.partition(".")
    size = int(size_text)
    value = 0
    for i, c in enumerate(chars):
        value |= table.index(c) << (6 * i)
    return value.to_bytes(max(size, (6 * len(chars) + 7) // 8), "little")[:size]


def tool_environment(env):
    """The environment for helper tools: without the preload meant for the program."""
    e = dict(env)
    e.pop("LD_PRELOAD", None)
    return e


def run(args, env, timeout=30, check=True):
    result = subprocess.run(args, env=tool_environment(env), capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(args), result.returncode, result.stderr.strip()))
    return result.stdout


class Screen:
    """Screenshots of the whole display and crops of them, through ImageMagick."""

    def __init__(self, env, folder, artifacts):
        self.env = env
        self.folder = folder
        self.artifacts = artifacts
        self.count = 0

    def shot(self, name=None):
        self.count += 1
        path = os.path.join(self.folder, "shot-%03d.png" % self.count)
        run(["import", "-window", "root", path], self.env)
        if name:
            shutil.copy(path, os.path.join(self.artifacts, name + ".png"))
            log("screenshot %s.png" % name)
        return path

    def crop(self, shot, rect, name):
        x, y, w, h = rect
        path = os.path.join(self.folder, name + ".png")
        run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", path], self.env)
        return path

    def differing(self, a, b, fuzz="10%"):
        """Pixels that differ by more than fuzz between two pictures of the same size."""
        result = subprocess.run(["compare", "-metric", "AE", "-fuzz", fuzz, a, b, "null:"],
                                env=tool_environment(self.env), capture_output=True, text=True, timeout=30)
        text = result.stderr.strip().split(" ")[0]
        try:
            return float(text)
        except ValueError:
            raise Failure("could not compare %s with %s: %s" % (a, b, result.stderr.strip()))

    def mean(self, shot, rect):
        """The mean brightness (0..1) of a region."""
        x, y, w, h = rect
        out = run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-colorspace", "Gray",
                   "-format", "%[fx:mean]", "info:"], self.env)
        return float(out.strip())


class Cloud:
    """The fake cloud server, started as a program of its own."""

    def __init__(self, server, source, folder, env):
        args = [server, "--project", PROJECT, "--api-key", API_KEY, "--user"] + list(USER)
        for pid, name, document, colour in COMMUNITY:
            cover = os.path.join(folder, pid + ".png")
            with open(cover, "wb") as f:
                f.write(png_bytes(200, 200, colour))
            args += ["--preset", pid, name, os.path.join(source, "resources", "presets", document), cover]
        self.process = subprocess.Popen(args, env=tool_environment(env), stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        match = re.fullmatch(r"port (\d+)", line)
        if not match:
            self.stop()
            raise Failure("the fake cloud server did not start (it said %r)" % line)
        self.url = "http://127.0.0.1:%s" % match.group(1)
        log("fake cloud at %s" % self.url)

    def requests(self):
        with urllib.request.urlopen(self.url + "/__e2e/requests", timeout=10) as reply:
            return [r for r in json.load(reply) if not r["path"].startswith("/__e2e/")]

    def wait_request(self, what, predicate, timeout=STEP_TIMEOUT):
        return wait_for(what, lambda: [r for r in self.requests() if predicate(r)], timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Program:
    """One run of the standalone program and its window."""

    def __init__(self, path, env, folder, layout, run_number):
        self.env = env
        self.layout = layout
        self.output_path = os.path.join(folder, "program-%d.log" % run_number)
        self.output = open(self.output_path, "w")
        self.process = subprocess.Popen([path], env=env, stdout=self.output, stderr=subprocess.STDOUT)
        log("standalone started (pid %d)" % self.process.pid)
        self.window = wait_for("the program's main window", self.find_window, START_TIMEOUT, 0.5)
        geometry = run(["xdotool", "getwindowgeometry", "--shell", self.window], env)
        g = dict(line.split("=", 1) for line in geometry.split())
        self.x, self.y, self.width, self.height = (int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        # The editor fills the window below the title bar (and the audio notice), inside an even
        # border: its origin follows from the window's size and the editor's own.
        editor_w, editor_h = layout["editor"]
        self.border = (self.width - editor_w) // 2
        self.origin = (self.x + self.border, self.y + self.height - self.border - editor_h)
        log("window %s at %d,%d size %dx%d; editor at %d,%d" % (self.window, self.x, self.y, self.width, self.height,
                                                                 self.origin[0], self.origin[1]))

    def find_window(self):
        if self.process.poll() is not None:
            raise Failure("the program exited (%d) before showing its window:\n%s" % (self.process.returncode, self.tail()))
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % WINDOW_TITLE],
                                env=tool_environment(self.env), capture_output=True, text=True)
        for window in result.stdout.split():
            geometry = run(["xdotool", "getwindowgeometry", "--shell", window], self.env, check=False)
            size = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if int(size.get("WIDTH", 0)) >= 600:
                return window
        return None

    def tail(self, lines=40):
        self.output.flush()
        with open(self.output_path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])

    def point(self, name, dx=0, dy=0):
        x, y = self.layout[name]
        return self.origin[0] + x + dx, self.origin[1] + y + dy

    def editor_rect(self, x, y, w, h):
        """A rectangle of the editor (logical pixels) on the screen."""
        return self.origin[0] + x, self.origin[1] + y, w, h

    def xdotool(self, *args):
        run(["xdotool"] + [str(a) for a in args], self.env)

    def press_at(self, x, y):
        # The pointer comes in from the side (a move to where it already is would never end
        # xdotool's --sync), rests a moment as a hand does, and presses for a moment.
        self.xdotool("mousemove", "--sync", x - 4, y)
        self.xdotool("mousemove", "--sync", x, y)
        time.sleep(0.15)
        self.xdotool("mousedown", 1)
        time.sleep(0.05)
        self.xdotool("mouseup", 1)

    def click(self, name, dx=0, dy=0):
        x, y = self.point(name, dx, dy)
        log("click %s at %d,%d" % (name, x, y))
        self.press_at(x, y)

    def drag(self, name, dy, steps=10):
        x, y = self.point(name)
        log("drag %s at %d,%d by %d pixels" % (name, x, y, dy))
        self.xdotool("mousemove", "--sync", x - 4, y)
        self.xdotool("mousemove", "--sync", x, y)
        time.sleep(0.1)
        self.xdotool("mousedown", 1)
        for i in range(1, steps + 1):
            self.xdotool("mousemove", "--sync", x, y + round(dy * i / steps))
            time.sleep(0.03)
        self.xdotool("mouseup", 1)

    def park_pointer(self):
        """Moves the pointer off the window, so that nothing in it is drawn hovered."""
        self.xdotool("mousemove", 2, 2)
        time.sleep(0.05)

    def close(self):
        """Quits through the close button at the right of the title bar."""
        x = self.x + self.width - self.border - 12
        y = self.y + self.border + 10
        log("click the close button at %d,%d" % (x, y))
        self.press_at(x, y)
        try:
            status = self.process.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not quit within 30 s of its close button:\n" + self.tail())
        self.output.close()
        log("program quit with status %d" % status)
        if status != 0:
            raise Failure("the program exited with status %d:\n%s" % (status, self.tail()))

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if not self.output.closed:
            self.output.close()


# ---------------------------------------------------------------------------------------------

def read_layout(probe, env, folder):
    """Runs the layout probe with a settings folder of its own and no cloud."""
    settings = os.path.join(folder, "probe-settings")
    os.makedirs(settings)
    write_settings(os.path.join(settings, "settings.xml"), {})
    e = dict(env)
    e["KESTRUNEL_SETTINGS_DIR"] = settings
    e["KESTRUNEL_ANALYTICS"] = "0"
    e.pop("KESTRUNEL_CLOUD_URL", None)
    result = subprocess.run([probe], env=e, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise Failure("the layout probe failed (%d):\n%s" % (result.returncode, result.stderr[-3000:]))
    layout = {}
    for line in result.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            layout[parts[0]] = (int(parts[1]), int(parts[2]))
        elif len(parts) == 2:
            layout[parts[0]] = int(parts[1])
    log("layout: " + ", ".join("%s=%s" % kv for kv in sorted(layout.items())))
    return layout


def write_settings(path, values):
    base = {"first_run_seen": "1", "zoom_percent": "100"}
    base.update(values)
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<PROPERTIES>"]
    lines += ['  <VALUE name="%s" val="%s"/>' % kv for kv in base.items()]
    lines.append("</PROPERTIES>")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o600)


def program_state(home):
    """The processor state the standalone program keeps in its settings file, as JSON."""
    path = os.path.join(home, ".config", WINDOW_TITLE + ".settings")
    if not os.path.exists(path):
        raise Failure("the program kept no settings file at %s" % path)
    with open(path) as f:
        text = f.read()
    match = re.search(r'name="filterState" val="([^"]+)"', text)
    if not match:
        raise Failure("the settings file holds no processor state:\n" + text[:500])
    return json.loads(juce_base64_decode(match.group(1)).decode("utf-8"))


def main():
    parser = argparse.ArgumentParser()
    for name in ("standalone", "server", "probe", "source", "artifacts"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()

    if "DISPLAY" not in os.environ:
        raise Failure("no X display (run under xvfb-run)")
    os.makedirs(args.artifacts, exist_ok=True)
    for old in os.listdir(args.artifacts):
        if old.endswith(".png"):
            os.remove(os.path.join(args.artifacts, old))

    work = tempfile.mkdtemp(prefix="kestrunel-e2e-")
    cloud = None
    program = None
    try:
        home = os.path.join(work, "home")
        runtime = os.path.join(work, "runtime")
        for d in (home, runtime, os.path.join(home, ".config", WINDOW_TITLE), os.path.join(work, "chromium")):
            os.makedirs(d)
        os.chmod(runtime, 0o700)

        env = dict(os.environ)
        for name in list(env):
            if name.startswith("KESTRUNEL_") or name in ("DBUS_SESSION_BUS_ADDRESS", "BROWSER", "XDG_CURRENT_DESKTOP",
                                                         "DESKTOP_SESSION"):
                del env[name]
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            # A runtime folder without a session bus: the session goes to the file vault.
            "XDG_RUNTIME_DIR": runtime,
            # The program opens addresses through xdg-open: this one is headless Chromium.
            "PATH": os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser") + os.pathsep + env["PATH"],
            "E2E_BROWSER_LOG": os.path.join(work, "browser.log"),
            "E2E_BROWSER_PROFILE": os.path.join(work, "chromium"),
        })

        layout = read_layout(args.probe, env, work)
        cloud = Cloud(args.server, args.source, work, env)
        env["KESTRUNEL_CLOUD_URL"] = cloud.url
        write_settings(os.path.join(home, ".config", WINDOW_TITLE, "settings.xml"),
                       {"firebase_project_id": PROJECT, "firebase_api_key": API_KEY})
        screen = Screen(env, work, args.artifacts)

        # -- Start: the window opens, and the program introduces itself to the cloud.
        program = Program(args.standalone, env, work, layout, 1)
        cloud.wait_request("the installation to be registered",
                           lambda r: r["method"] == "POST" and r["path"].startswith("/installations/v1/projects/" + PROJECT))
        knob_rect = program.editor_rect(layout["knob.strength"][0] - 45, layout["knob.strength"][1] - 48, 90, 96)
        program.park_pointer()
        knob_at_start = wait_for("the window to paint its Strength knob",
                                 lambda: stable_crop(screen, knob_rect, "knob-start"), START_TIMEOUT, 0.5)
        screen.shot("01-started")

        # -- The community's Featured list, with its covers.
        program.click("tab.featured")
        cloud.wait_request("the Featured list", lambda r: r["method"] == "POST" and r["path"] == "/search/presets")
        cloud.wait_request("the covers of the listed presets",
                           lambda r: r["method"] == "GET" and r["path"].startswith("/images/"))
        row = program.editor_rect(layout["row0.featured"][0] - 110, layout["row0.featured"][1] - 20, 360, 40)
        wait_for("the Featured rows to be drawn", lambda: screen.mean(screen.shot(), row) > 0.06)
        screen.shot("02-featured")

        # -- Strength: dragged down by 50 pixels from 1.00 (a drag of 200 pixels covers the range).
        program.drag("knob.strength", 50)
        program.park_pointer()
        changed = wait_for("the Strength knob to show its new value",
                           lambda: changed_crop(screen, knob_rect, knob_at_start, "knob-changed"))
        screen.shot("03-strength")

        # -- Quit through the window, then check what was kept.
        program.close()
        state = program_state(home)
        strength = state["params"]["strength"]
        log("kept state: preset %r, strength %.3f" % (state["preset"].get("name"), strength))
        if abs(strength - 0.75) > 0.011:
            raise Failure("the kept Strength is %.3f, not 0.75" % strength)
        kept_preset = state["preset"].get("id")

        # -- Start again: the same Strength and preset, drawn the same.
        program = Program(args.standalone, env, work, layout, 2)
        program.park_pointer()
        again = wait_for("the window to paint its Strength knob again",
                         lambda: stable_crop(screen, knob_rect, "knob-again"), START_TIMEOUT, 0.5)
        difference = screen.differing(again, changed)
        if difference > 0.005 * knob_rect[2] * knob_rect[3]:
            raise Failure("after the restart the Strength knob looks different (%d pixels)" % difference)
        screen.shot("04-restarted")
        program.close()
        state = program_state(home)
        if abs(state["params"]["strength"] - 0.75) > 0.011 or state["preset"].get("id") != kept_preset:
            raise Failure("the second run did not keep the state: %r" % state)
        log("end-to-end run passed")
        return 0
    except Failure as f:
        print("FAILED: %s" % f, flush=True)
        try:
            if program is not None and program.process.poll() is None:
                screen.shot("failure")
        except Exception:
            pass
        return 1
    finally:
        if program is not None:
            program.kill()
        if cloud is not None:
            cloud.stop()
        shutil.rmtree(work, ignore_errors=True)


def stable_crop(screen, rect, name):
    """A crop of rect that two screenshots in a row agree on (the window has painted), or None."""
    first = screen.crop(screen.shot(), rect, name + "-a")
    time.sleep(0.2)
    second = screen.crop(screen.shot(), rect, name)
    if screen.mean(second, (0, 0, rect[2], rect[3])) < 0.01:
        return None
    return second if screen.differing(first, second, "2%") == 0 else None


def changed_crop(screen, rect, reference, name):
    crop = stable_crop(screen, rect, name)
    return crop if crop and screen.differing(crop, reference) > 20 else None


if __name__ == "__main__":
    sys.exit(main())
