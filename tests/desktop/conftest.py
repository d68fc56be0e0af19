"""Fixtures that drive the real postwarden on a real X server: one private X session per test file
(xsession.py: Xvfb, session and accessibility buses, openbox, trayer), and per test a program in a
temporary HOME of its own, read through AT-SPI and driven with xdotool as a person would. The
aiosmtpd server comes from tests/pyshared/smtpserver.py.

Screenshots go to PW_BUILD_DIR/shots/<test file>/; they are test artefacts, never committed."""
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE.parent / "pyshared"))
from pwhome import BINARY, BUILD, write_ini  # noqa: E402
from smtpserver import certs, smtpd  # noqa: E402,F401  (fixtures for this folder's tests)
from xsession import DARK, LIGHT, XSession, matches, poll  # noqa: E402

TOOLS = ["Xvfb", "openbox", "trayer", "dbus-launch", "xdotool", "import", "xwininfo", "xsetroot", "xprop",
         "/usr/libexec/at-spi-bus-launcher"]

# Waits are generous: CI runs these under AddressSanitizer too. Every wait polls.
START_TIMEOUT = 30


@pytest.fixture(scope="session")
def xsession(tmp_path_factory):
    missing = [t for t in TOOLS if not shutil.which(t)]
    if subprocess.run(["/usr/bin/python3", "-c", "import pyatspi"], capture_output=True).returncode != 0:
        missing.append("python3-pyatspi")
    if missing:
        pytest.fail("missing for the desktop tests: " + ", ".join(missing) + " (run scripts/install-deps)")
    session = XSession(tmp_path_factory.mktemp("xsession"))
    try:
        session.start()
        yield session
    finally:
        session.stop()


@pytest.fixture
def desk(xsession, tmp_path, request):
    if not os.path.exists(BINARY):
        pytest.fail(f"postwarden binary not built: {BINARY}")
    # A test with a "panel" parameter ("light" or "dark") runs on a panel of those colours.
    params = getattr(getattr(request.node, "callspec", None), "params", {})
    wanted = {"light": LIGHT, "dark": DARK}[params["panel"]] if "panel" in params else None
    if wanted and xsession.panel is not wanted:
        xsession.set_panel(wanted)
    d = Desk(xsession, tmp_path, Path(BUILD) / "shots" / request.node.path.stem)
    yield d
    d.stop_all()


class Desk:
    """One test's program: a temporary HOME (config, data and runtime folders of its own) inside
    the shared X session, the running copies it started, and the gestures to drive them."""

    def __init__(self, session, root, shots):
        self.x = session
        self.root = Path(root)
        self.home = self.root / "home"
        self.work = self.root / "work"
        self.runtime = self.root / "run"
        for d in (self.home, self.work, self.runtime):
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.procs = []
        self.shots = shots
        self.t0 = time.monotonic()

    def step(self, what):
        """A line of the test's own log (pytest shows it when the test fails)."""
        print(f"{time.monotonic() - self.t0:7.2f}s {what}", flush=True)

    # ---- the program ----

    @property
    def ini(self):
        return str(self.home / ".config" / "postwarden" / "Postwarden.ini")

    def write_ini(self, body):
        write_ini(self.ini, body)

    def env(self, **extra):
        env = {k: v for k, v in self.x.env.items() if not k.startswith("XDG_")}
        env.update(HOME=str(self.home), XDG_RUNTIME_DIR=str(self.runtime), TMPDIR=str(self.root),
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env.update(extra)
        return env

    def start(self, *args, **extra):
        """Starts the program; what it writes goes to files (a pipe nobody reads would stall it)."""
        n = len(self.procs)
        out = open(self.root / f"out{n}.txt", "wb")
        err = open(self.root / f"err{n}.txt", "wb")
        p = subprocess.Popen([BINARY, *args], cwd=self.work, env=self.env(**extra), stdout=out, stderr=err)
        out.close()
        err.close()
        p.err_path = self.root / f"err{n}.txt"
        self.procs.append(p)
        self.step(f"started postwarden {' '.join(args)} (pid {p.pid})")
        return p

    def run(self, *args, timeout=60, **extra):
        return subprocess.run([BINARY, *args], cwd=self.work, env=self.env(**extra), capture_output=True, text=True,
                              timeout=timeout)

    @staticmethod
    def log(p):
        return p.err_path.read_text(errors="replace")

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    # ---- the tray ----

    def icon(self, timeout=START_TIMEOUT, p=None):
        """The program's icon in the tray panel, (x, y, w, h); fails the test when it never came."""
        g = poll(self.x.tray_icon, timeout, 0.1)
        self.step(f"tray icon {g}")
        if not g:
            why = self.log(p) if p is not None else ""
            pytest.fail(f"no tray icon within {timeout} s\n{why}")
        return g

    def icon_pixels(self):
        return self.x.pixels(self.icon())

    def open_menu(self, watch):
        """Right click on the icon; the menu that opened (entries with states and extents)."""
        x, y, w, h = self.icon()
        self.x.click(x + w // 2, y + h // 2, 3)
        menu = watch.next(timeout=20)
        self.step(f"menu {menu and entries(menu)}")
        if menu is None:
            pytest.fail("right click on the tray icon opened no menu")
        return menu

    def close_menu(self):
        """One press on the icon closes the whole chain of open menus and opens nothing."""
        x, y, w, h = self.icon()
        self.x.click(x + w // 2, y + h // 2, 1)

    def choose(self, *path):
        """Opens the tray menu and chooses path[-1] through the submenus path[:-1], clicking each
        entry's centre. Returns every menu seen on the way."""
        seen = []
        with self.x.menu_watch() as watch:
            menu = self.open_menu(watch)
            seen.append(menu)
            for i, name in enumerate(path):
                entry = entry_named(menu, name)
                self.step(f"choose {name}")
                self.x.click(entry["x"] + entry["w"] // 2, entry["y"] + entry["h"] // 2, 1)
                if i + 1 < len(path):
                    menu = watch.next(timeout=20)
                    if menu is None:
                        pytest.fail(f"{name!r} opened no submenu")
                    seen.append(menu)
        return seen

    # ---- windows ----

    def window(self, role, name, timeout=START_TIMEOUT):
        """The first showing node of the program's windows that find() accepts, waiting up to timeout
        seconds for it; None when it never came."""
        for w in self.x.probe("tree", "Postwarden", timeout, role, name, timeout=timeout):
            found = find(w, role, name)
            if found:
                self.step(f"window {role} {name!r}: {found['name']!r} at {found.get('x')},{found.get('y')}")
                return found
        self.step(f"window {role} {name!r}: none")
        return None

    def settled_window(self, role, name, timeout=START_TIMEOUT):
        """As window(), once it has stopped moving (a notice slides up before it stays)."""
        last = self.window(role, name, timeout)
        end = time.monotonic() + 10
        while last and time.monotonic() < end:
            time.sleep(0.15)
            now = self.window(role, name, timeout=2)
            if now and (now["x"], now["y"], now["w"], now["h"]) == (last["x"], last["y"], last["w"], last["h"]):
                return now
            last = now
        return last

    def windows(self):
        return self.x.probe("tree", "Postwarden")

    def press(self, node):
        self.x.click(node["x"] + node["w"] // 2, node["y"] + node["h"] // 2, 1)

    def shot(self, name, crop=None, margin=0):
        """A screenshot into the shots folder; crop: an AT-SPI node or (x, y, w, h)."""
        if isinstance(crop, dict):
            crop = (crop["x"], crop["y"], crop["w"], crop["h"])
        if crop and margin:
            x, y, w, h = crop
            crop = (max(0, x - margin), max(0, y - margin), w + 2 * margin, h + 2 * margin)
        return self.x.screenshot(self.shots / f"{name}.png", crop)


def entry_named(menu, name):
    for c in menu["children"]:
        if c["name"] == name:
            return c
    pytest.fail(f"no entry {name!r} in the menu: {entries(menu)}")


def entries(menu):
    """The menu as a list of names, "-" for a separator, "name >" for a submenu."""
    out = []
    for c in menu["children"]:
        if c["role"] == "separator":
            out.append("-")
        elif c["role"] == "menu":
            out.append(c["name"] + " >")
        else:
            out.append(c["name"])
    return out


def find(node, role, name):
    """The first showing node below node (itself included) whose role is role ("*": any) and whose
    name begins with name (or holds it, for a name written "~text")."""
    if matches(node, role, name) and "showing" in node["states"]:
        return node
    for c in node.get("children", []):
        found = find(c, role, name)
        if found:
            return found
    return None


def text_of(node):
    """Every label and text below node, joined by line breaks."""
    parts = [node.get("text") or (node["name"] if node["role"] == "label" else "")]
    parts += [text_of(c) for c in node.get("children", [])]
    return "\n".join(p for p in parts if p)
