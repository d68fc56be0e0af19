"""How fast the tray menu opens, on an idle program and while a 100 MiB mail is being sent.

Runs the real program in a private X session (tests/desktop/xsession.py: Xvfb, openbox, trayer),
with one watch row mailing over plain SMTP to an aiosmtpd server in this process. A click is a
right-button press on the tray icon made through the XTEST extension; the menu counts as shown
when the X server maps the pop-up window (an override-redirect window that is not a tooltip; this
process watches the root window for MapNotify, and the pointer leaves the icon between clicks so
that no tooltip comes up). The figure is the time between the two, measured here.

"Busy" samples are those whose whole click-to-menu span lies between the server's MAIL command
and the end of the message data: the program is streaming the message then.

    menu_bench.py BUILD_DIR [--clicks N] [--mails N] [--mib N]
"""
import argparse
import ctypes
import ctypes.util
import os
import select
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "desktop"))
sys.path.insert(0, str(HERE.parent.parent / "tests" / "pyshared"))
from smtpserver import free_port  # noqa: E402
from xsession import LIGHT, XSession, poll  # noqa: E402

from aiosmtpd.controller import Controller  # noqa: E402

MAP_NOTIFY, UNMAP_NOTIFY = 19, 18
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
XA_ATOM = 4


class X:
    """The few Xlib and XTEST calls the benchmark needs, through ctypes."""

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.t = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        self.t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                ctypes.c_ulong]
        self.t.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)
        x.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY_MASK)
        self.fd = x.XConnectionNumber(self.dpy)
        self.type_atom = x.XInternAtom(self.dpy, b"_NET_WM_WINDOW_TYPE", 0)
        self.tooltip_atoms = {x.XInternAtom(self.dpy, n, 0) for n in (b"_NET_WM_WINDOW_TYPE_TOOLTIP",
                                                                      b"_NET_WM_WINDOW_TYPE_NOTIFICATION")}
        x.XFlush(self.dpy)

    def move(self, px, py):
        self.t.XTestFakeMotionEvent(self.dpy, -1, px, py, 0)
        self.x.XFlush(self.dpy)

    def button(self, n, down=True, up=True):
        """Press and release, 12 ms apart as xdotool does."""
        if down:
            self.t.XTestFakeButtonEvent(self.dpy, n, 1, 0)
            self.x.XFlush(self.dpy)
        if down and up:
            time.sleep(0.012)
        if up:
            self.t.XTestFakeButtonEvent(self.dpy, n, 0, 0)
            self.x.XFlush(self.dpy)

    def is_popup(self, window, override):
        """An override-redirect window that is no tooltip or notification."""
        return override and not (self.window_types(window) & self.tooltip_atoms)

    def window_types(self, window):
        actual, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        ok = self.x.XGetWindowProperty(self.dpy, window, self.type_atom, 0, 16, 0, XA_ATOM, ctypes.byref(actual),
                                       ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                                       ctypes.byref(data))
        if ok != 0 or not data.value:
            return set()
        try:
            atoms = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))
            return {atoms[i] for i in range(count.value)}
        finally:
            self.x.XFree(data)

    def wait_event(self, kind, timeout, want=lambda w, override: True):
        """Waits for a MapNotify/UnmapNotify of a window want() accepts; (time seen, window) or None."""
        buf = ctypes.create_string_buffer(192)
        end = time.monotonic() + timeout
        while True:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, buf)
                seen = time.monotonic()
                etype = ctypes.c_int.from_buffer(buf, 0).value
                # XMapEvent / XUnmapEvent: window at 40, override_redirect / from_configure at 48.
                window = ctypes.c_ulong.from_buffer(buf, 40).value
                flag = ctypes.c_int.from_buffer(buf, 48).value
                if etype == kind and want(window, bool(flag)):
                    return seen, window
            left = end - time.monotonic()
            if left <= 0:
                return None
            select.select([self.fd], [], [], left)

    def drain(self):
        buf = ctypes.create_string_buffer(192)
        while self.x.XPending(self.dpy):
            self.x.XNextEvent(self.dpy, buf)


class Sink:
    """aiosmtpd handler: throws the message away, keeps when each transaction began and ended."""

    def __init__(self):
        self.spans = []  # [mail time, data end time or None]
        self.lock = threading.Lock()

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        with self.lock:
            self.spans.append([time.monotonic(), None])
        envelope.mail_from = address
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.spans[-1][1] = time.monotonic()
        envelope.content = envelope.original_content = b""
        return "250 2.0.0 Message accepted"


def click_to_menu(x, icon):
    """One right click on the icon; seconds until the menu was mapped, and the (start, end) span."""
    ix, iy, iw, ih = icon
    x.move(ix + iw // 2, iy + ih // 2)
    time.sleep(0.05)
    x.drain()
    t0 = time.monotonic()
    # The menu opens on the press; the release follows once it is shown or after 100 ms, as a hand's
    # would, so a menu that waits for the release is still measured from the press.
    x.button(3, up=False)
    shown = x.wait_event(MAP_NOTIFY, 0.1, x.is_popup)
    x.button(3, down=False)
    shown = shown or x.wait_event(MAP_NOTIFY, 10, x.is_popup)
    if shown is None:
        raise RuntimeError("no menu within 10 s of the right click")
    t1, window = shown
    # A press outside closes the menu (Escape did not: the next right click then opened nothing). The
    # menu takes its pointer grab a moment after it is mapped, so the press waits a little.
    for _ in range(10):
        time.sleep(0.1)
        x.move(5, 5)
        x.button(1)
        if x.wait_event(UNMAP_NOTIFY, 1, lambda w, _: w == window) is not None:
            break
    else:
        raise RuntimeError("the menu did not close on a click outside it")
    return t1 - t0, (t0, t1)


def figures(samples):
    ms = sorted(s * 1000 for s in samples)
    if not ms:
        return "no samples"
    p90 = ms[min(len(ms) - 1, int(round(0.9 * (len(ms) - 1))))]
    return (f"n={len(ms):3d}  median {statistics.median(ms):7.1f} ms  p90 {p90:7.1f} ms  max {ms[-1]:7.1f} ms"
            f"  min {ms[0]:6.1f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--clicks", type=int, default=30, help="clicks on the idle program")
    ap.add_argument("--mails", type=int, default=3, help="100 MiB mails to click through")
    ap.add_argument("--mib", type=int, default=100)
    args = ap.parse_args()
    binary = Path(args.build) / "postwarden"
    if not binary.exists():
        sys.exit(f"{binary} is not built")

    with tempfile.TemporaryDirectory(prefix="pw-menu-bench-") as tmp:
        root = Path(tmp)
        session = XSession(root / "x").start(LIGHT)
        sink = Sink()
        controller = None
        program = None
        try:
            for _ in range(20):
                controller = Controller(sink, hostname="127.0.0.1", port=free_port(), data_size_limit=None)
                try:
                    controller.start()
                    break
                except OSError:
                    controller = None
            if controller is None:
                sys.exit("no free port for the SMTP sink")
            home, inbox, archive, stage, run = (root / n for n in ("home", "inbox", "archive", "stage", "run"))
            for d in (home, inbox, archive, stage, run):
                d.mkdir()
            os.chmod(run, 0o700)
            ini = home / ".config" / "postwarden" / "Postwarden.ini"
            ini.parent.mkdir(parents=True)
            ini.write_bytes(f"""[Options]
Mode=0
Timer=0.5
DelayMsg=0.001
ArchiveRoot={archive}/
EMailClient=SMTP|Bench <bench@example.org>|127.0.0.1|{controller.port}|.F.|||.F.
[FileMail]
Path-1={inbox}/*.bin
Addr-1=Sink <sink@example.org>
Subj-1=[FILENP]
Body-1=menu benchmark
Show-1=.F.
Zip-1=.F.
Multi-1=.F.
""".replace("\n", "\r\n").encode())
            env = {k: v for k, v in session.env.items() if not k.startswith("XDG_")}
            env.update(HOME=str(home), XDG_RUNTIME_DIR=str(run), TMPDIR=str(root))
            log = open(root / "program.log", "wb")
            program = subprocess.Popen([str(binary)], cwd=root, env=env, stdout=log, stderr=log)
            icon = poll(session.tray_icon, 30, 0.1)
            if not icon:
                sys.exit("no tray icon within 30 s:\n" + (root / "program.log").read_text(errors="replace"))
            x = X(session.display)
            time.sleep(6)  # the start-up splash (5 s) and the balloon go first

            idle = [click_to_menu(x, icon)[0] for _ in range(args.clicks)]

            busy, sends = [], []
            chunk = os.urandom(1 << 20)
            for n in range(args.mails):
                staged = stage / f"big{n}.bin"
                with open(staged, "wb") as f:
                    for _ in range(args.mib):
                        f.write(chunk)
                before = len(sink.spans)
                os.rename(staged, inbox / staged.name)
                if not poll(lambda: len(sink.spans) > before, 60, 0.005):
                    sys.exit("the mail never started")
                span = sink.spans[before]
                while span[1] is None:
                    took, (t0, t1) = click_to_menu(x, icon)
                    if span[1] is None or t1 <= span[1]:
                        busy.append(took)
                    time.sleep(0.05)
                sends.append(span[1] - span[0])
                # The archived copy is not needed; keep the disk free for the next mail.
                for f in archive.iterdir():
                    f.unlink()

            if sends:
                print(f"tray menu, right click to menu shown ({args.mib} MiB mails, {len(sends)} sends of "
                      f"{statistics.median(sends):.1f} s median from MAIL to end of data)")
            print(f"idle  {figures(idle)}")
            print(f"busy  {figures(busy)}")
            print(f"first idle click {idle[0] * 1000:.1f} ms (the first menu of the run)")
        finally:
            if program and program.poll() is None:
                program.terminate()
                try:
                    program.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    program.kill()
            if controller:
                controller.stop()
            session.stop()


if __name__ == "__main__":
    main()
