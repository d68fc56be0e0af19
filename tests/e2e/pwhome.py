"""Helpers for running the real postwarden binary offscreen in a temporary HOME."""
import os
import subprocess
import time

BUILD = os.environ.get("PW_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BINARY = os.path.join(BUILD, "postwarden")


def write_ini(path, body):
    """Writes an INI the way the program and its users write one: CR LF line ends, folder made."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(body.replace("\n", "\r\n").encode())


def wait_for(pred, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def after_more_scans(store, path, scans=2, timeout=20):
    """Drops files the row takes at path (a name with "{}" for a number), one at a time, and waits
    until each has arrived: the scan that took one looked at every other file too, so what did not
    go by then did not go in those scans. Returns the names dropped."""
    names = []
    for n in range(scans):
        name = path.format(n)
        sent = len(store.messages)
        with open(name, "w") as f:
            f.write("a later file")
        assert wait_for(lambda: len(store.messages) > sent, timeout=timeout), f"{name} was never sent"
        names.append(os.path.basename(name))
    return names


class Home:
    """A temporary HOME with its own config, data and runtime folders, and a working folder."""

    def __init__(self, root):
        self.root = str(root)
        self.home = os.path.join(self.root, "home")
        self.work = os.path.join(self.root, "work")
        self.runtime = os.path.join(self.root, "run")
        for d in (self.home, self.work, self.runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.procs = []

    @property
    def ini(self):
        return os.path.join(self.home, ".config", "postwarden", "Postwarden.ini")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="offscreen", TMPDIR=self.root)
        env.update(extra)
        return env

    def start(self, *args, binary=BINARY, stderr_file=None, **extra):
        """Starts the program. With stderr_file its standard error goes to that file, so a test can
        wait for a line (said()) while it runs; otherwise to a pipe that output() reads at the end."""
        err = open(stderr_file, "w") if stderr_file else subprocess.PIPE
        p = subprocess.Popen([binary, *args], cwd=self.work, env=self.env(**extra),
                             stdout=subprocess.PIPE, stderr=err, text=True)
        if stderr_file:
            err.close()
            p.stderr_file = stderr_file
        self.procs.append(p)
        return p

    @staticmethod
    def said(p):
        """What a program started with stderr_file has written on standard error so far."""
        with open(p.stderr_file, encoding="utf-8", errors="replace") as f:
            return f.read()

    def run(self, *args, timeout=30, binary=BINARY, **extra):
        return subprocess.run([binary, *args], cwd=self.work, env=self.env(**extra),
                              capture_output=True, text=True, timeout=timeout)

    @staticmethod
    def output(p):
        """Ends the process if it still runs and returns what it wrote on standard error."""
        if p.poll() is None:
            p.kill()
        if hasattr(p, "stderr_file"):
            p.communicate(timeout=10)
            return Home.said(p)
        return p.communicate(timeout=10)[1]

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
