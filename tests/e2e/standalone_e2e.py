#!/usr/bin/env python3
"""One end-to-end run of the standalone program, driven the way a person drives it.

On the X display it is given (xvfb-run), the run starts a JACK server with the dummy back end
(the program's audio device, so that its engine runs), the fake cloud server and the standalone
program with a home folder of its own. It works the window with real X input events (xdotool) at
the points the editor's own layout gives (the layout probe) and checks every step from outside:
screenshots, the requests the fake cloud received, the files in the home folder.

The steps: start; sign in (the header's Sign In, the panel's Open Browser, the website in
headless Chromium, which the program opens through xdg-open and which hands the browser back to
the program's loopback receiver, then the welcome panel); load a community preset from the
Featured list; drag Strength down; Save As from the header, typing the name; while the save's
toast is up, Open File… of a damaged preset file through the file dialog, whose toast must be
drawn whole in place of the first; move the saved file to the Trash from its row's menu in My
Presets; Undo in the toast; quit through the window's close button; start again and find the
preset, Strength and the session kept; start a third time without any audio device and load Big
Chorus, whose Strength and Speed must reach the knobs and the kept state all the same.
Screenshots of the key steps are kept in the artifacts folder.

  standalone_e2e.py --standalone <program> --server <fake_cloud_server> --probe <layout_probe>
                    --source <source tree> --artifacts <folder>
"""

import argparse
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
# The community presets the fake cloud serves: id, name, factory document, cover colour.
COMMUNITY = [
    ("c-velvet", "Velvet Choir", "fx_wide_chorus.json", (200, 40, 90)),
    ("c-glass", "Glass Robot", "hard_robot_lead.json", (40, 120, 210)),
    ("c-ember", "Ember Pulse", "glottal_pure_pulse.json", (230, 150, 30)),
]
WINDOW_TITLE = "Zarmik Kestrunel"
# Waits for what the program shows, bounded far beyond what a loaded machine needs (each only
# delays a failure): the sanitizer build took over 60 s to open its window beside a full test run at
# a load of 40 on 8 cores, and on two starved cores over 20 s to paint the welcome panel after the
# sign-in.
START_TIMEOUT = 240.0
STEP_TIMEOUT = 120.0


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

    def colour(self, shot, point):
        """The colour of one pixel, as (r, g, b) in 0..255."""
        out = run(["convert", shot, "-crop", "1x1+%d+%d" % point, "+repage", "-format",
                   "%[fx:int(255*r+0.5)] %[fx:int(255*g+0.5)] %[fx:int(255*b+0.5)]", "info:"], self.env)
        return tuple(int(v) for v in out.split())

    def shows_colour(self, point, rgb, tolerance=24):
        return max(abs(a - b) for a, b in zip(self.colour(self.shot(), point), rgb)) <= tolerance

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
        said = {}
        for _ in range(2):
            name, _, value = self.process.stdout.readline().strip().partition(" ")
            said[name] = value
        if not said.get("port", "").isdigit() or not said.get("token"):
            self.stop()
            raise Failure("the fake cloud server did not start (it said %r)" % said)
        self.url = "http://127.0.0.1:%s" % said["port"]
        # A service token of the user, for the layout probe's signed-in run.
        self.token = said["token"]
        log("fake cloud at %s" % self.url)

    def requests(self):
        with urllib.request.urlopen(self.url + "/__e2e/requests", timeout=10) as reply:
            return [r for r in json.load(reply) if not r["path"].startswith("/__e2e/")]

    def save_log(self, path):
        """Keeps the requests received so far (bodies shortened) for a person to read."""
        with open(path, "w") as f:
            for r in self.requests():
                f.write("%s %s%s %s\n" % (r["method"], r["path"], "?" + r["query"] if r["query"] else "", r["body"][:300]))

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

    def click_until(self, name, what, condition, attempts=3, timeout=STEP_TIMEOUT):
        """Clicks, then waits for the click's effect; clicks again when none shows (a press that
        the window did not take, which happens now and then on a loaded machine). Returns what
        condition returned. The wait for each press is a long one: on a starved machine the
        window can take many seconds to show what a press did, and a second press on a button
        whose panel is already opening lands on that panel's backdrop and closes it again."""
        for attempt in range(attempts):
            self.click(name)
            try:
                return wait_for(what, condition, timeout)
            except Failure:
                if attempt == attempts - 1:
                    raise
                log("no sign of %s yet: clicking %s again" % (what, name))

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

    def button_rect(self, name):
        x, y = self.point(name)
        return x - 12, y - 5, 24, 10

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

class Jack:
    """A JACK server of the run's own with the dummy back end: the program's audio device, so that
    its engine runs as on a computer with a sound card."""

    def __init__(self, env):
        self.name = "kestrunel-e2e-%d" % os.getpid()
        self.env = tool_environment(env)
        self.env.update({"JACK_DEFAULT_SERVER": self.name, "JACK_NO_AUDIO_RESERVATION": "1", "JACK_NO_START_SERVER": "1"})
        self.process = subprocess.Popen(["jackd", "--no-realtime", "-n", self.name, "-d", "dummy", "-r", "48000",
                                         "-p", "1024", "-C", "2", "-P", "2"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the JACK server", self.ready, 20, 0.3)
        log("JACK server %s (pid %d)" % (self.name, self.process.pid))

    def ready(self):
        if self.process.poll() is not None:
            raise Failure("the JACK server exited (%d)" % self.process.returncode)
        result = subprocess.run(["jack_lsp"], env=self.env, capture_output=True, text=True, timeout=10)
        return "system:playback_1" in result.stdout

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def make_home(folder):
    """A home folder with the program's settings: first run done, 100 %, the fake cloud's project."""
    home = os.path.join(folder, "home")
    os.makedirs(os.path.join(home, ".config", WINDOW_TITLE))
    write_settings(os.path.join(home, ".config", WINDOW_TITLE, "settings.xml"),
                   {"first_run_seen": "1", "zoom_percent": "100", "firebase_project_id": PROJECT,
                    "firebase_api_key": API_KEY})
    return home


def home_environment(env, home, runtime):
    e = dict(env)
    e.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        # A runtime folder without a session bus: the session goes to the file vault.
        "XDG_RUNTIME_DIR": runtime,
    })
    return e


def read_layout(probe, env, args=()):
    """Runs the layout probe and reads its points ("name x y") and values ("name value")."""
    e = dict(env)
    e["KESTRUNEL_ANALYTICS"] = "0"
    result = subprocess.run([probe] + list(args), env=e, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise Failure("the layout probe failed (%d):\n%s" % (result.returncode, result.stderr[-3000:]))
    layout = {}
    for line in result.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            layout[parts[0]] = (int(parts[1]), int(parts[2]))
        elif len(parts) == 2:
            layout[parts[0]] = float(parts[1])
    log("layout: " + ", ".join("%s=%s" % kv for kv in sorted(layout.items())))
    return layout


def write_settings(path, values):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<PROPERTIES>"]
    lines += ['  <VALUE name="%s" val="%s"/>' % (k, escape(v)) for k, v in values.items()]
    lines.append("</PROPERTIES>")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o600)


def escape(text):
    return text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;")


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


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


def files_in(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def tracked_events(requests):
    events = []
    for r in requests:
        if r["path"] == "/mixpanel/track":
            try:
                events += [e.get("event") for e in json.loads(r["body"])]
            except ValueError:
                pass
    return events


def stable_crop(screen, rect, name):
    """A crop of rect that two screenshots in a row agree on (the window has painted), or None."""
    first = screen.crop(screen.shot(), rect, name + "-a")
    time.sleep(0.2)
    second = screen.crop(screen.shot(), rect, name)
    if screen.mean(second, (0, 0, rect[2], rect[3])) < 0.01:
        return None
    return second if screen.differing(first, second, "2%") == 0 else None


def changed_crop(screen, rect, reference, name):
    """A stable crop of rect that differs from reference, or None."""
    crop = stable_crop(screen, rect, name)
    return crop if crop and screen.differing(crop, reference) > 20 else None


def shows_button(screen, program, name):
    """Whether the primary (white) button at the named point is drawn, and drawn still."""
    rect = program.button_rect(name)
    crop = stable_crop(screen, rect, "button-" + name)
    return crop is not None and screen.mean(crop, (0, 0, rect[2], rect[3])) > 0.7


def wait_button(screen, program, name, what, timeout=STEP_TIMEOUT):
    wait_for(what, lambda: shows_button(screen, program, name), timeout)


def button_gone(screen, program, name):
    """Whether the white button at the named point has gone (its panel or toast closed)."""
    return screen.mean(screen.shot(), program.button_rect(name)) < 0.5


def toast_inside(program, name):
    """The inside of the toast the probe saw under name (its rounded corners and shadow left out,
    where whatever lies under the toast shows through), on the screen."""
    (left, top), (right, bottom) = program.layout[name + ".topleft"], program.layout[name + ".bottomright"]
    return program.editor_rect(left + 6, top + 6, right - left - 12, bottom - top - 12)


def find_dialog(env, title):
    """The window of the program's file dialog, or None while it is not shown."""
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                            env=tool_environment(env), capture_output=True, text=True)
    windows = result.stdout.split()
    return windows[-1] if windows else None


def has_keyboard(env, window):
    """Whether X gives the keyboard to window: keys typed from now on reach it, after what it
    was sent before."""
    result = subprocess.run(["xdotool", "getwindowfocus", "-f"], env=tool_environment(env), capture_output=True, text=True)
    return result.stdout.strip() == str(window)


def window_origin(env, window):
    geometry = run(["xdotool", "getwindowgeometry", "--shell", window], env)
    g = dict(line.split("=", 1) for line in geometry.split())
    return int(g["X"]), int(g["Y"])


SAVE_NAME = "E2E Velvet"
DAMAGED_NAME = "broken.json"


def main():
    parser = argparse.ArgumentParser()
    for name in ("standalone", "server", "probe", "source", "artifacts"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()

    if "DISPLAY" not in os.environ:
        raise Failure("no X display (run under xvfb-run)")
    os.makedirs(args.artifacts, exist_ok=True)
    for old in os.listdir(args.artifacts):
        if old.endswith(".png") or old.endswith(".log"):
            os.remove(os.path.join(args.artifacts, old))

    work = tempfile.mkdtemp(prefix="kestrunel-e2e-")
    jack = cloud = program = screen = None
    try:
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(os.path.join(work, "chromium"))

        base = dict(os.environ)
        for name in list(base):
            if name.startswith("KESTRUNEL_") or name.startswith("JACK_") or name in (
                    "DBUS_SESSION_BUS_ADDRESS", "BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"):
                del base[name]
        browser_log = os.path.join(work, "browser.log")
        base.update({
            # The program opens addresses through xdg-open: this one is headless Chromium.
            "PATH": os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser") + os.pathsep + base["PATH"],
            "E2E_BROWSER_LOG": browser_log,
            "E2E_BROWSER_PROFILE": os.path.join(work, "chromium"),
        })

        jack = Jack(base)
        base.update({k: v for k, v in jack.env.items() if k.startswith("JACK_")})
        cloud = Cloud(args.server, args.source, work, base)

        # Where to click, from the editor's own layout, for the steps as the window will show them.
        layout = read_layout(args.probe, home_environment(base, make_home(os.path.join(work, "probe-1")), runtime))
        probe_env = home_environment(base, make_home(os.path.join(work, "probe-2")), runtime)
        probe_env["KESTRUNEL_CLOUD_URL"] = cloud.url
        pictures = os.path.join(work, "probe-pictures")
        layout.update(read_layout(args.probe, probe_env, ["--signed-in", cloud.token, USER[0], USER[1], USER[2],
                                                           "--community", "0", "--save-name", SAVE_NAME,
                                                           "--damaged", DAMAGED_NAME, "--pictures", pictures]))
        # The third run has no audio device: the probe runs without an engine too.
        quiet_layout = dict(layout)
        quiet_layout.update(read_layout(args.probe, home_environment(base, make_home(os.path.join(work, "probe-3")), runtime),
                                        ["--no-audio"]))
        mark = len(cloud.requests())

        def sent(predicate):
            return [r for r in cloud.requests()[mark:] if predicate(r)]

        def wait_sent(what, predicate, timeout=STEP_TIMEOUT):
            return wait_for(what, lambda: sent(predicate), timeout)

        home = make_home(work)
        env = home_environment(base, home, runtime)
        env["KESTRUNEL_CLOUD_URL"] = cloud.url
        # The audio device: the JACK server above, chosen in the program's own audio settings.
        setup = ('<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" '
                 'audioDeviceRate="48000.0" audioDeviceBufferSize="1024"/>')
        write_settings(os.path.join(home, ".config", WINDOW_TITLE + ".settings"), {"audioSetup": setup})
        data = env["XDG_DATA_HOME"]
        credentials = os.path.join(data, WINDOW_TITLE, "credentials")
        my_presets = os.path.join(home, "Documents", "Zarmik", "My Presets")
        trash_files = os.path.join(data, "Trash", "files")
        trash_info = os.path.join(data, "Trash", "info")
        screen = Screen(env, work, args.artifacts)

        # -- Start: the window opens, the engine runs on the audio device, the program introduces
        #    itself to the cloud.
        program = Program(args.standalone, env, work, layout, 1)
        wait_sent("the installation to be registered",
                  lambda r: r["method"] == "POST" and r["path"].startswith("/installations/v1/projects/" + PROJECT))
        wait_for("the session to start on the audio device", lambda: "session_start" in tracked_events(sent(lambda r: True)))
        knob = layout["knob.strength"]
        knob_rect = program.editor_rect(knob[0] - 45, knob[1] - 48, 90, 96)
        header_rect = program.editor_rect(0, 0, layout["editor"][0], 52)
        program.park_pointer()
        knob_at_start = wait_for("the window to paint its Strength knob",
                                 lambda: stable_crop(screen, knob_rect, "knob-start"), START_TIMEOUT, 0.5)
        screen.shot("01-started")

        # -- Sign in: the header's Sign In, the panel's Open Browser, the website in Chromium, which
        #    hands the browser back to the program's loopback receiver; then the welcome panel.
        program.click_until("header.signin", "the sign-in panel's Open Browser",
                            lambda: shows_button(screen, program, "panel.signin.primary"))
        screen.shot("02-sign-in-panel")
        # One press only: a second one starts another sign-in, whose state the first browser's
        # hand-back no longer carries.
        program.click_until("panel.signin.primary", "the program to open the browser",
                            lambda: cloud.url + "/dashboard/plugin/signin?" in read_text(browser_log),
                            attempts=1, timeout=START_TIMEOUT)
        wait_sent("Chromium to open the sign-in page",
                  lambda r: r_is(r, "GET", "/dashboard/plugin/signin") and "redirect_uri=http" in r["query"], 40)
        wait_sent("the program to exchange the Firebase refresh token", lambda r: r_is(r, "POST", "/securetoken/v1/token"))
        wait_sent("the program to sign in to the service", lambda r: r_is(r, "POST", "/user/signin"))
        wait_for("the browser to end on the program's own page",
                 lambda: "signed in to Zarmik Kestrunel" in read_text(browser_log + ".dom"), 40)
        wait_for("the session in the file vault", lambda: files_in(credentials))
        for f in files_in(credentials):
            mode = os.stat(os.path.join(credentials, f)).st_mode & 0o777
            if mode != 0o600:
                raise Failure("the credential file %s has mode %o" % (f, mode))
        wait_button(screen, program, "panel.welcome.primary", "the welcome panel's Start button")
        screen.shot("03-welcome")
        program.click_until("panel.welcome.primary", "the welcome panel to close",
                            lambda: button_gone(screen, program, "panel.welcome.primary"))
        program.park_pointer()
        screen.shot("04-signed-in")

        # -- A community preset from the Featured list, downloaded and loaded.
        program.click_until("tab.featured", "the Featured list", lambda: sent(lambda r: r_is(r, "POST", "/search/presets")))
        wait_sent("the covers of the listed presets", lambda r: r["method"] == "GET" and r["path"].startswith("/images/"))
        row = program.editor_rect(layout["row0.featured"][0] - 110, layout["row0.featured"][1] - 20, 360, 40)
        wait_for("the Featured rows to be drawn", lambda: screen.mean(screen.shot(), row) > 0.06)
        wait_for("the first row's cover in its own colour",
                 lambda: screen.shows_colour(program.point("cover0.featured"), COMMUNITY[0][3]))
        header_before = screen.crop(screen.shot(), header_rect, "header-before")
        program.click_until("row0.featured", "the download of %s" % COMMUNITY[0][1],
                            lambda: sent(lambda r: r_is(r, "GET", "/preset/%s/download" % COMMUNITY[0][0])))
        program.park_pointer()
        wait_for("the header to show %s" % COMMUNITY[0][1],
                 lambda: changed_crop(screen, header_rect, header_before, "header-loaded"))
        wait_for("the header to show the preset's cover",
                 lambda: screen.shows_colour(program.point("header.art"), COMMUNITY[0][3]))
        knob_loaded = wait_for("the Strength knob", lambda: stable_crop(screen, knob_rect, "knob-loaded"))
        screen.shot("05-community-preset")

        # -- Strength: dragged down by 50 pixels (a drag of 200 pixels covers the whole range).
        expected_strength = max(0.0, layout["strength.loaded"] - 0.25)
        header_loaded = screen.crop(screen.shot(), header_rect, "header-loaded-2")
        program.drag("knob.strength", 50)
        program.park_pointer()
        knob_changed = wait_for("the Strength knob to show its new value",
                                lambda: changed_crop(screen, knob_rect, knob_loaded, "knob-changed"))
        wait_for("the header to mark the sound edited",
                 lambda: changed_crop(screen, header_rect, header_loaded, "header-edited"))
        screen.shot("06-strength")

        # -- Save As from the header: the name typed into the panel, Return saves to My Presets.
        program.click_until("header.saveas", "the Save As panel's Save button",
                            lambda: shows_button(screen, program, "panel.saveas.primary"))
        program.click("panel.saveas.field")
        program.xdotool("key", "--clearmodifiers", "ctrl+a")
        program.xdotool("type", "--delay", "30", SAVE_NAME)
        field = program.point("panel.saveas.field")
        wait_for("the name to be typed", lambda: stable_crop(screen, (field[0] - 180, field[1] - 10, 360, 20), "name"))
        screen.shot("07-save-as")
        program.xdotool("key", "Return")
        saved = wait_for("%s in My Presets" % SAVE_NAME,
                         lambda: [f for f in files_in(my_presets) if f.startswith(SAVE_NAME + ".")])
        saved_path = os.path.join(my_presets, saved[0])
        with open(saved_path) as f:
            document = json.load(f)
        log("saved %s (%d bytes)" % (saved_path, os.path.getsize(saved_path)))
        program.park_pointer()
        wait_for("the Save As panel to close", lambda: button_gone(screen, program, "panel.saveas.primary"))
        screen.shot("08-saved")

        # -- Open File… of a damaged file while the save's toast is up. Its toast takes the same
        #    place; what the screen shows there must be the new toast whole (its title, icon,
        #    message and buttons as the editor draws them, kept by the probe), not new buttons
        #    under the old texts.
        saved_inside = toast_inside(program, "toast.saved")
        damaged_inside = toast_inside(program, "toast.damaged")
        log("the save's toast at %s, the damaged file's at %s%s" % (saved_inside, damaged_inside,
            " (the same place and size)" if saved_inside == damaged_inside else ""))
        toast_saved = wait_for("the save's toast", lambda: stable_crop(screen, saved_inside, "toast-saved"))
        with open(os.path.join(home, DAMAGED_NAME), "w") as f:
            f.write('{ "voices": [')
        item = program.point("menu.openfile")
        item_rect = (item[0] - 80, item[1] - 8, 160, 16)
        no_menu = screen.crop(screen.shot(), item_rect, "menu-closed")
        program.click_until("header.menu", "the settings menu", lambda: changed_crop(screen, item_rect, no_menu, "menu-open"),
                            attempts=1, timeout=STEP_TIMEOUT)
        program.click("menu.openfile")
        dialog = wait_for("the Open Preset dialog", lambda: find_dialog(env, "Open Preset"))
        dx, dy = window_origin(env, dialog)
        fx, fy = program.layout["dialog.filename"]
        log("the Open Preset dialog (window %s) at %d,%d" % (dialog, dx, dy))
        name_rect = (dx + fx - 150, dy + fy - 10, 300, 20)
        name_before = wait_for("the dialog's file name field", lambda: stable_crop(screen, name_rect, "open-name-before"))
        program.press_at(dx + fx, dy + fy)
        wait_for("the Open Preset dialog to have the keyboard", lambda: has_keyboard(env, dialog))
        program.xdotool("key", "--clearmodifiers", "ctrl+a")
        program.xdotool("type", "--delay", "30", DAMAGED_NAME)
        wait_for("the file name in the dialog", lambda: changed_crop(screen, name_rect, name_before, "open-name"))
        screen.shot("09-open-file")
        program.xdotool("key", "Return")
        wait_for("the dialog to close", lambda: find_dialog(env, "Open Preset") is None)
        program.park_pointer()
        toast_damaged = wait_for("the damaged file's toast", lambda: changed_crop(screen, damaged_inside, toast_saved, "toast-damaged"))
        expected = screen.crop(os.path.join(pictures, "toast-damaged.png"), (6, 6, damaged_inside[2], damaged_inside[3]),
                               "toast-damaged-expected")
        wrong = screen.differing(toast_damaged, expected)
        screen.shot("10-damaged-file")
        if wrong > 0.01 * damaged_inside[2] * damaged_inside[3]:
            raise Failure("the toast on screen is not the damaged file's toast (%d pixels differ from "
                          "\"Couldn't load %s\" as the editor draws it)" % (wrong, DAMAGED_NAME[:-5]))
        log("the toast reads \"Couldn't load %s\" (%d pixels off)" % (DAMAGED_NAME[:-5], wrong))

        # -- Move to Trash from the row's menu in My Presets; Undo in the toast brings it back.
        saved_row = program.editor_rect(layout["row.saved"][0] - 110, layout["row.saved"][1] - 20, 360, 40)
        program.click_until("tab.mypresets", "the My Presets row to be drawn", lambda: screen.mean(screen.shot(), saved_row) > 0.06)
        # The menu's Move to Trash row: the menu's lighter card and the command's text.
        item = program.point("menu.movetotrash")
        item_rect = (item[0] - 100, item[1] - 8, 200, 16)
        no_menu = screen.mean(screen.shot(), item_rect)
        program.click_until("row.saved.menu", "the row menu", lambda: screen.mean(screen.shot(), item_rect) > no_menu + 0.03)
        screen.shot("11-row-menu")
        program.click_until("menu.movetotrash", "%s to leave My Presets" % saved[0], lambda: saved[0] not in files_in(my_presets),
                            attempts=1, timeout=STEP_TIMEOUT)
        wait_for("%s in the Trash" % saved[0], lambda: saved[0] in files_in(trash_files))
        with open(os.path.join(trash_info, saved[0] + ".trashinfo")) as f:
            info = f.read()
        if "Path=" not in info or "DeletionDate=" not in info:
            raise Failure("the Trash's information file is incomplete:\n" + info)
        program.park_pointer()
        wait_button(screen, program, "toast.primary", "the toast's Undo")
        screen.shot("12-trashed")
        program.click_until("toast.primary", "Undo to put %s back" % saved[0], lambda: saved[0] in files_in(my_presets))
        wait_for("the Trash to give it up", lambda: saved[0] not in files_in(trash_files))
        with open(saved_path) as f:
            if json.load(f) != document:
                raise Failure("the file that came back from the Trash differs from the one saved")
        program.park_pointer()
        time.sleep(0.5)
        screen.shot("13-undone")

        # The steps reached the analytics service (sent in batches, so perhaps a little later).
        for event in ("sign_in_complete", "preset_select", "preset_save", "preset_trash"):
            wait_for("the %s event" % event, lambda: event in tracked_events(sent(lambda r: True)))

        # -- Quit through the window, then check what was kept.
        header_kept = wait_for("the header", lambda: stable_crop(screen, header_rect, "header-kept"))
        program.close()
        state = program_state(home)
        strength = state["params"]["strength"]
        kept_name = state["preset"].get("name")
        log("kept state: preset %r, strength %.3f" % (kept_name, strength))
        if abs(strength - expected_strength) > 0.011:
            raise Failure("the kept Strength is %.3f, not %.2f" % (strength, expected_strength))
        if kept_name not in (SAVE_NAME, COMMUNITY[0][1]):
            raise Failure("the kept preset is %r" % kept_name)

        # -- Start again: signed in, the same preset and Strength, drawn the same.
        mark = len(cloud.requests())
        program = Program(args.standalone, env, work, layout, 2)
        program.park_pointer()
        again = wait_for("the window to paint its Strength knob again",
                         lambda: stable_crop(screen, knob_rect, "knob-again"), START_TIMEOUT, 0.5)
        if screen.differing(again, knob_changed) > 0.005 * knob_rect[2] * knob_rect[3]:
            raise Failure("after the restart the Strength knob looks different")
        wait_for("the header as it was before quitting",
                 lambda: screen.differing(screen.crop(screen.shot(), header_rect, "header-again"), header_kept)
                 <= 0.005 * header_rect[2] * header_rect[3])
        wait_sent("the kept session to be used", lambda r: r_is(r, "GET", "/user/profile") and r["bearer"])
        screen.shot("14-restarted")
        program.close()
        state = program_state(home)
        if abs(state["params"]["strength"] - expected_strength) > 0.011 or state["preset"].get("name") != kept_name:
            raise Failure("the second run did not keep the state: %r" % state)

        # -- A third run without any audio device (no JACK server to reach, no sound card): Big
        #    Chorus from the Factory search sets Strength and Speed at once, a turn of Strength
        #    marks the sound edited, and the state kept on quitting holds the preset's values.
        quiet_env = {k: v for k, v in env.items() if not k.startswith("JACK_")}
        quiet_env["JACK_NO_START_SERVER"] = "1"
        mark = len(cloud.requests())
        program = Program(args.standalone, quiet_env, work, quiet_layout, 3)
        program.park_pointer()
        knob_quiet = wait_for("the window to paint its Strength knob without audio",
                              lambda: stable_crop(screen, knob_rect, "knob-quiet"), START_TIMEOUT, 0.5)
        program.click("tab.factory")
        search = program.point("browser.search")
        search_rect = (search[0] - 100, search[1] - 10, 200, 20)
        search_before = screen.crop(screen.shot(), search_rect, "search-before")
        program.click("browser.search")
        wait_for("the window to have the keyboard", lambda: has_keyboard(quiet_env, program.window))
        program.xdotool("type", "--delay", "30", "Big Chorus")
        wait_for("the search text", lambda: changed_crop(screen, search_rect, search_before, "search-typed"))
        header_quiet = stable_crop(screen, header_rect, "header-quiet") or screen.crop(screen.shot(), header_rect, "header-quiet")
        program.click_until("row0.factory", "Big Chorus's Strength on the knob",
                            lambda: changed_crop(screen, knob_rect, knob_quiet, "knob-big-chorus"))
        program.park_pointer()
        header_chorus = wait_for("the header to show Big Chorus", lambda: changed_crop(screen, header_rect, header_quiet, "header-chorus"))
        screen.shot("15-no-audio-preset")
        program.drag("knob.strength", 50)
        program.park_pointer()
        wait_for("the header to mark the sound edited and offer Save As",
                 lambda: changed_crop(screen, header_rect, header_chorus, "header-chorus-edited"))
        screen.shot("16-no-audio-edited")
        program.close()
        if "session_start" in tracked_events(sent(lambda r: True)):
            raise Failure("the third run found an audio device after all (its engine started a session)")
        state = program_state(home)
        chorus_strength = max(0.0, quiet_layout["bigchorus.strength"] - 0.25)
        log("kept without audio: preset %r, strength %.3f, speed %.3f" % (state["preset"].get("name"),
                                                                          state["params"]["strength"], state["params"]["speed"]))
        if state["preset"].get("name") != "Big Chorus":
            raise Failure("the run without audio kept the preset %r" % state["preset"].get("name"))
        if abs(state["params"]["speed"] - quiet_layout["bigchorus.speed"]) > 0.011:
            raise Failure("without audio, Speed is %.3f, not Big Chorus's %.2f" % (state["params"]["speed"],
                                                                                  quiet_layout["bigchorus.speed"]))
        if abs(state["params"]["strength"] - chorus_strength) > 0.011:
            raise Failure("without audio, Strength is %.3f, not Big Chorus's %.2f less the turn" % (state["params"]["strength"],
                                                                                                    chorus_strength))
        log("end-to-end run passed")
        return 0
    except Failure as f:
        print("FAILED: %s" % f, flush=True)
        try:
            if program is not None and program.process.poll() is None:
                screen.shot("failure")
                print(program.tail(), flush=True)
        except Exception:
            pass
        return 1
    finally:
        if program is not None:
            program.kill()
        if cloud is not None:
            try:
                cloud.save_log(os.path.join(args.artifacts, "requests.log"))
            except Exception:
                pass
            cloud.stop()
        if jack is not None:
            jack.stop()
        # The program's own output of each run, for a person to read after a failure.
        for name in os.listdir(work):
            if name.startswith("program-") and name.endswith(".log"):
                shutil.copy(os.path.join(work, name), os.path.join(args.artifacts, name))
        shutil.rmtree(work, ignore_errors=True)


def r_is(r, method, path):
    return r["method"] == method and r["path"] == path


if __name__ == "__main__":
    sys.exit(main())
