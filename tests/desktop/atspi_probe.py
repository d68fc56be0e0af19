"""Reads the accessibility bus for the desktop tests; run as a short child process with Debian's
/usr/bin/python3 in the X session's environment, so the test process itself never binds to a bus.

    atspi_probe.py tree APP [TIMEOUT [ROLE NAME]]
        JSON: the windows of the application named APP (role, name, states, extents, text,
        children). With ROLE and NAME, waits up to TIMEOUT seconds until a showing node with that
        role ("*": any) and name is there (see matches()); an empty result when it never came.
    atspi_probe.py menus
        Prints "ready", then one JSON line for each pop-up menu shown, until its input closes.
"""
import json
import sys
import time

import pyatspi
from gi.repository import GLib
from xsession import matches

STATES = {"checked": pyatspi.STATE_CHECKED, "enabled": pyatspi.STATE_ENABLED, "showing": pyatspi.STATE_SHOWING,
          "focused": pyatspi.STATE_FOCUSED, "active": pyatspi.STATE_ACTIVE, "modal": pyatspi.STATE_MODAL}


def node(acc, depth):
    out = {"role": acc.getRoleName(), "name": acc.name or ""}
    st = acc.getState()
    out["states"] = [k for k, v in STATES.items() if st.contains(v)]
    try:
        x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        out.update(x=x, y=y, w=w, h=h)
    except NotImplementedError:
        pass
    if out["role"] in ("text", "password text", "spin button", "entry", "label"):
        try:
            t = acc.queryText()
            out["text"] = t.getText(0, t.characterCount)
        except NotImplementedError:
            pass
    if depth > 0:
        out["children"] = [node(c, depth - 1) for c in acc if c is not None]
    return out


def find_app(name):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            return app
    return None


def contains(n, role, name):
    if matches(n, role, name) and "showing" in n["states"]:
        return True
    return any(contains(c, role, name) for c in n.get("children", []))


def tree(app_name, timeout="0", role=None, name=None):
    end = time.monotonic() + float(timeout)
    failures = 0
    while True:
        try:
            app = find_app(app_name)
            windows = [node(w, 12) for w in app if w is not None] if app else []
        except Exception:  # noqa: BLE001  (an object went away while it was read: read again)
            failures += 1
            if failures > 10 and time.monotonic() >= end:
                raise
            time.sleep(0.1)
            continue
        if role is None and app is not None:
            return windows
        if role is not None and any(contains(w, role, name) for w in windows):
            return windows
        if time.monotonic() >= end:
            return windows if role is None else []
        time.sleep(0.2)


def menus():
    def on_showing(event):
        if event.detail1 != 1 or event.source is None:
            return
        try:
            if event.source.getRoleName() != "popup menu":
                return
            # Read once the menu has been laid out and placed.
            acc = event.source
            GLib.timeout_add(60, lambda: report(acc))
        except Exception:  # noqa: BLE001
            pass

    def report(acc):
        try:
            print(json.dumps(node(acc, 1)), flush=True)
        except Exception as e:  # noqa: BLE001
            print(json.dumps({"role": "error", "name": str(e), "children": []}), flush=True)
        return False

    def stop(*_):
        pyatspi.Registry.stop()
        return False

    pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, stop)
    print("ready", flush=True)
    pyatspi.Registry.start()


def main(argv):
    if argv[:1] == ["tree"] and len(argv) in (2, 3, 5):
        print(json.dumps(tree(*argv[1:])))
    elif argv == ["menus"]:
        menus()
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
