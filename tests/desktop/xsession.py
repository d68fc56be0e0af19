"""A private X session for driving the real program: Xvfb on a display number the server picks
itself (-displayfd, so sessions run side by side), a session bus, the accessibility bus, openbox as
window manager and trayer as tray host, all under a HOME of their own.

Everything started here is also handed to a reaper: a small child process in its own session that
ends every process of the session when the pipe from this process closes, so nothing outlives a
test run even when pytest itself is killed (a CTest time-out). Used by conftest.py and by the menu
benchmark (bench/menu)."""

import json
import os
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"  # Debian's, for python3-pyatspi
PROBE = HERE / "atspi_probe.py"

LIGHT = {"root": "#d8dde3", "tint": "0xf2f2f2"}
DARK = {"root": "#1e2125", "tint": "0x2b2b2b"}


def poll(pred, timeout, step=0.05):
    """pred() until it gives something true or the time is up; returns its last result."""
    end = time.monotonic() + timeout
    while True:
        result = pred()
        if result or time.monotonic() >= end:
            return result
        time.sleep(step)


def matches(node, role, name):
    """Whether an accessible node (as atspi_probe.py reports it) has that role ("*": any) and name:
    a name written "~text" is found anywhere in the node's name, any other name begins it."""
    if role != "*" and node["role"] != role:
        return False
    return name[1:] in node["name"] if name.startswith("~") else node["name"].startswith(name)


class SessionError(RuntimeError):
    pass


def _reaper():
    """Reads "pid N" / "group N" lines ("forget ..." drops one the session ended itself); at end of
    input ends the rest, newest first."""
    entries = []
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["forget"] and tuple(words[1:]) in entries:
            entries.remove(tuple(words[1:]))
        elif len(words) == 2:
            entries.append(tuple(words))
    for sig in (signal.SIGTERM, signal.SIGKILL):
        alive = False
        for kind, num in reversed(entries):
            try:
                (os.killpg if kind == "group" else os.kill)(int(num), sig)
                alive = True
            except (ProcessLookupError, PermissionError):
                pass
        if not alive:
            break
        time.sleep(0.5)


class XSession:
    def __init__(self, root, size="1280x800"):
        self.root = Path(root)
        self.size = size
        self.home = self.root / "home"
        self.runtime = self.root / "run"
        self.display = None
        self.procs = {}  # name -> Popen (each in its own process group)
        self.dbus_pid = None
        self.env = None
        self.panel = None
        self._reaper = None

    # ---- starting and stopping ----

    def start(self, panel=LIGHT):
        self.home.mkdir(parents=True, exist_ok=True)
        self.runtime.mkdir(parents=True, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self._reaper = subprocess.Popen([PYTHON, str(Path(__file__).resolve()), "--reaper"], stdin=subprocess.PIPE,
                                        text=True, start_new_session=True)
        try:
            self._start_x()
            self._start_bus()
            self._spawn("a11y", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
            self._spawn("openbox", ["openbox", "--sm-disable"])
            if not poll(lambda: self.xprop_root("_NET_SUPPORTING_WM_CHECK"), 15):
                raise SessionError("openbox did not take the screen")
            self.set_panel(panel)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """Ends every process of the session, newest first; safe to call more than once."""
        for name in reversed(list(self.procs)):
            self._end(self.procs.pop(name))
        if self.dbus_pid:
            try:
                os.kill(self.dbus_pid, signal.SIGTERM)
                if poll(lambda: not Path(f"/proc/{self.dbus_pid}").exists(), 5):
                    self._watch("forget pid", self.dbus_pid)
            except ProcessLookupError:
                self._watch("forget pid", self.dbus_pid)
            self.dbus_pid = None
        if self._reaper:
            self._reaper.stdin.close()  # the reaper ends whatever is left
            try:
                self._reaper.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._reaper.kill()
            self._reaper = None

    def _end(self, p):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=5)
        # The group may still hold children of the leader; only a group that is gone is forgotten.
        if poll(lambda: not _group_alive(p.pid), 5):
            self._watch("forget group", p.pid)

    def _watch(self, kind, num):
        self._reaper.stdin.write(f"{kind} {num}\n")
        self._reaper.stdin.flush()

    def _spawn(self, name, argv, env=None, **kw):
        p = subprocess.Popen(argv, env=env or self.env, start_new_session=True, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        self._watch("group", p.pid)
        self.procs[name] = p
        return p

    def _start_x(self):
        rfd, wfd = os.pipe()
        try:
            p = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", f"{self.size}x24", "-nolisten", "tcp",
                                  "-noreset"], pass_fds=(wfd,), start_new_session=True, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self._watch("group", p.pid)
            self.procs["Xvfb"] = p
            os.close(wfd)
            wfd = -1
            out = b""
            end = time.monotonic() + 30
            while not out.endswith(b"\n"):
                if not select.select([rfd], [], [], max(0.0, end - time.monotonic()))[0]:
                    raise SessionError("Xvfb did not say which display it took")
                chunk = os.read(rfd, 32)
                if not chunk:
                    raise SessionError("Xvfb ended before it said which display it took")
                out += chunk
        finally:
            os.close(rfd)
            if wfd >= 0:
                os.close(wfd)
        self.display = ":" + out.decode().strip()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "AT_SPI", "QT_", "WAYLAND", "GTK_", "SESSION_MANAGER"))}
        env.update(DISPLAY=self.display, HOME=str(self.home), XDG_RUNTIME_DIR=str(self.runtime), NO_AT_BRIDGE="0")
        self.env = env
        if not poll(lambda: self.run(["xwininfo", "-root"], check=False).returncode == 0, 15):
            raise SessionError(f"display {self.display} does not answer")

    def _start_bus(self):
        out = subprocess.run(["dbus-launch", "--sh-syntax"], env=self.env, capture_output=True, text=True,
                             timeout=30, check=True).stdout
        address = re.search(r"DBUS_SESSION_BUS_ADDRESS='([^']*)'", out)
        pid = re.search(r"DBUS_SESSION_BUS_PID=(\d+)", out)
        if not address or not pid:
            raise SessionError("dbus-launch gave no bus: " + out)
        self.dbus_pid = int(pid.group(1))
        self._watch("pid", self.dbus_pid)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.group(1)

    # ---- the panel ----

    def stop_panel(self):
        """Ends trayer: a desktop without a tray host."""
        if "trayer" in self.procs:
            self._end(self.procs.pop("trayer"))
            poll(lambda: self.tray_panel() is None, 10)
        self.panel = None

    def set_panel(self, panel):
        """(Re)starts trayer and paints the root window in the panel's colours (LIGHT or DARK)."""
        self.stop_panel()
        self.run(["xsetroot", "-solid", panel["root"]])
        self._spawn("trayer", ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height",
                               "24", "--transparent", "true", "--alpha", "0", "--tint", panel["tint"]])
        if not poll(self.tray_panel, 15):
            raise SessionError("trayer did not show its panel")
        self.panel = panel

    # ---- reading the screen ----

    def run(self, argv, check=True, timeout=30, **kw):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, check=check, timeout=timeout, **kw)

    def xprop_root(self, prop):
        r = self.run(["xprop", "-root", prop], check=False)
        return r.returncode == 0 and "not found" not in r.stdout and "no such atom" not in r.stdout

    def tree(self):
        return self.run(["xwininfo", "-root", "-tree"], check=False).stdout

    def tray_panel(self):
        """Geometry (x, y, w, h) of trayer's panel, or None."""
        for line in self.tree().splitlines():
            if '("panel" "trayer")' in line:
                return _geometry(line)
        return None

    def windows_of(self, wm_class):
        """Every window whose class is wm_class, as (id, name, x, y, w, h) with absolute x, y."""
        found = []
        for line in self.tree().splitlines():
            if f'"{wm_class}")' in line or f'("{wm_class}"' in line:
                m = re.match(r'\s*(0x[0-9a-f]+) (?:"(.*?)"|\(has no name\))', line)
                g = _geometry(line)
                if m and g:
                    found.append((m.group(1), m.group(2) or "", *g))
        return found

    def tray_icon(self, wm_class="postwarden"):
        """Absolute (x, y, w, h) of the program's icon embedded in trayer's panel, or None."""
        lines = self.tree().splitlines()
        for i, line in enumerate(lines):
            if '("panel" "trayer")' not in line:
                continue
            depth = len(line) - len(line.lstrip())
            for inner in lines[i + 1:]:
                if len(inner) - len(inner.lstrip()) <= depth:
                    break
                if f'("{wm_class}"' in inner:
                    g = _geometry(inner)
                    if g and g[2] > 1 and g[3] > 1:
                        return g
        return None

    def screenshot(self, path, crop=None):
        """The whole screen into path (PNG); crop = (x, y, w, h) keeps only that part."""
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        argv = ["import", "-window", "root"]
        if crop:
            x, y, w, h = crop
            argv += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        self.run(argv + [str(path)])
        return Path(path)

    def pixels(self, crop):
        """The RGB bytes of a part of the screen, row by row."""
        x, y, w, h = crop
        r = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8",
                            "rgb:-"], env=self.env, capture_output=True, timeout=30, check=True)
        return r.stdout

    # ---- input ----

    def click(self, x, y, button=1):
        # No --sync: it waits for the pointer to move and hangs for seconds when it is there already.
        # The server handles the motion before the press all the same.
        self.run(["xdotool", "mousemove", str(int(x)), str(int(y)), "click", str(button)])

    def key(self, *keys):
        self.run(["xdotool", "key", *keys])

    def type(self, text):
        self.run(["xdotool", "type", "--delay", "20", text])

    # ---- the accessibility bus ----

    def probe(self, *args, timeout=30):
        """Runs one reading of atspi_probe.py in a child process and returns its JSON answer."""
        r = subprocess.run([PYTHON, str(PROBE), *map(str, args)], env=self.env, capture_output=True, text=True,
                           timeout=timeout + 15)
        if r.returncode != 0:
            raise SessionError(f"atspi probe {args} failed: {r.stderr.strip()[-2000:]}")
        return json.loads(r.stdout)

    def menu_watch(self):
        return MenuWatch(self)


class MenuWatch:
    """A child process that reports each pop-up menu as it is shown, one JSON line per menu."""

    def __init__(self, session):
        self.p = subprocess.Popen([PYTHON, str(PROBE), "menus"], env=session.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        line = self._line(30)
        if line != "ready":
            self.close()
            raise SessionError(f"menu watch did not start: {line!r} {self.p.stderr.read()[-2000:]}")

    def _line(self, timeout):
        if not select.select([self.p.stdout], [], [], timeout)[0]:
            return None
        return self.p.stdout.readline().strip()

    def next(self, timeout=15):
        """The next menu shown (a dict with its entries), or None when none showed in time."""
        line = self._line(timeout)
        return json.loads(line) if line else None

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def _geometry(line):
    """(x, y, w, h) from an xwininfo -tree line: "WxH+x+y  +X+Y" gives the absolute X, Y."""
    m = re.search(r"(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
    if not m:
        return None
    w, h, x, y = map(int, m.groups())
    return x, y, w, h


if __name__ == "__main__" and sys.argv[1:] == ["--reaper"]:
    _reaper()
