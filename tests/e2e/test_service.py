"""The program as a systemd unit runs it: readiness, status and watchdog messages on the socket
NOTIFY_SOCKET names, priorities on standard error when it is the journal's stream, the STATUS word
a monitoring check calls, SIGHUP reloading the configuration, and watched folders that are not
there at the start (a share not mounted yet) or go away and come back."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading

import pytest

from outboxbox import Faulty, box, received, serve  # noqa: F401 (fixtures)
from pwhome import wait_for
from smtpserver import free_port


def status(home):
    r = home.run("status")
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    return json.loads(r.stdout)


def status_when(home, pred, timeout=15):
    """The first status that satisfies pred (asked again until one does)."""
    seen = []

    def ok():
        seen.append(status(home))
        return pred(seen[-1])

    assert wait_for(ok, timeout=timeout, step=0.2), seen[-1] if seen else None
    return seen[-1]


def start_logged(box, name="stderr.txt", **env):
    return box.home.start(stderr_file=os.path.join(box.home.root, name), **env)


def wait_said(home, p, text, timeout=15):
    assert wait_for(lambda: text in home.said(p), timeout=timeout), home.said(p)


def replace_in_ini(home, old, new):
    with open(home.ini, "rb") as f:
        text = f.read().decode()
    assert old in text
    with open(home.ini, "wb") as f:
        f.write(text.replace(old, new).encode())


# ---- status ----

def test_status_without_a_running_copy_exits_3(home):
    r = home.run("status")
    assert r.returncode == 3, (r.stdout, r.stderr)
    assert json.loads(r.stdout) == {"running": False}
    assert "no copy" in r.stderr


def test_status_before_and_after_a_failed_and_a_sent_mail(box, serve):
    port = free_port()  # nobody listens yet: the first attempts fail
    box.ini(port)
    p = start_logged(box)
    wait_said(box.home, p, "started:")
    s = status(box.home)
    assert s["running"] is True and s["pid"] == p.pid and s["suspended"] is False
    assert s["configuration"] == os.path.realpath(box.home.ini)
    assert s["running_since"] and s["configuration_loaded"] and s["reload_error"] is None
    assert s["rows"] == [{"path": f"{box.inbox}/*.txt", "dynamic": False, "folder_present": True}]
    assert (s["mails_waiting"], s["waiting_by_reason"], s["outbox_age_seconds"]) == (0, {}, None)
    assert s["last_sent"] is None and s["last_failure"] is None

    box.drop(["a.txt"])
    s = status_when(box.home, lambda s: s["last_failure"] is not None)
    [rec] = box.records()
    assert s["mails_waiting"] == 1 and s["waiting_by_reason"] == {"retrying": 1}
    assert s["outbox_age_seconds"] >= 0
    assert s["last_failure"]["message_id"] == rec["messageid"] and s["last_failure"]["error"]
    assert s["last_sent"] is None

    store = Faulty()
    serve(store, port)
    s = status_when(box.home, lambda s: s["last_sent"] is not None)
    assert received(store) == [("a.txt", rec["messageid"])]
    assert s["last_sent"]["message_id"] == rec["messageid"]
    assert (s["mails_waiting"], s["waiting_by_reason"], s["outbox_age_seconds"]) == (0, {}, None)
    assert s["last_failure"]["message_id"] == rec["messageid"]  # the failure before stays the last one

    # A refusal holds the mail for the user: counted under its reason.
    store.data_reply = "554 5.7.1 Not from you"
    box.drop(["b.txt"])
    s = status_when(box.home, lambda s: s["mails_waiting"] == 1 and "refused" in s["waiting_by_reason"])
    assert s["waiting_by_reason"] == {"refused": 1}
    assert "554" in s["last_failure"]["error"]
    box.close(p)
    assert box.home.run("status").returncode == 3


# ---- SIGHUP ----

def test_reload_takes_a_changed_configuration_and_keeps_the_session_in_flight(box, serve):
    store = Faulty(stall_at=1)  # the first mail waits for its 250 until released
    box.ini(serve(store))
    p = start_logged(box)
    wait_said(box.home, p, "started:")
    box.drop(["a.txt"])
    assert wait_for(lambda: len(store.messages) == 1, timeout=15), box.home.said(p)
    [rec] = box.records()
    loaded = status(box.home)["configuration_loaded"]

    # The row moves to another folder while the session waits for the server's answer.
    other = os.path.join(box.home.root, "inbox2")
    os.makedirs(other)
    replace_in_ini(box.home, f"Path-1={box.inbox}/*.txt", f"Path-1={other}/*.txt")
    p.send_signal(signal.SIGHUP)
    wait_said(box.home, p, "reloaded: 1 row watched")
    s = status(box.home)
    assert s["rows"] == [{"path": f"{other}/*.txt", "dynamic": False, "folder_present": True}]
    assert s["reload_error"] is None and s["configuration_loaded"] >= loaded
    assert s["mails_waiting"] == 1  # the mail in flight is still the outbox's

    store.release.set()
    assert wait_for(lambda: not box.records(), timeout=15), box.home.said(p)
    assert [line[4:] for line in box.log()] == [[rec["messageid"], "sent"]]

    # The new row is watched, the old one no more.
    with open(os.path.join(box.inbox, "old.txt"), "w") as f:
        f.write("not watched any more")
    with open(os.path.join(other, "new.txt"), "w") as f:
        f.write("watched now")
    assert wait_for(lambda: len(store.messages) == 2, timeout=15), box.home.said(p)
    assert [subject for subject, _ in received(store)] == ["a.txt", "new.txt"]
    assert p.poll() is None  # SIGHUP did not end it
    box.close(p)
    assert os.listdir(box.inbox) == ["old.txt"]


@pytest.mark.parametrize("breakage, why", [
    ("garbage", "is neither a [section] nor a key=value line: this is not an INI line"),
    ("timer", "[Options] Timer=soon is not a number"),
    ("gone", "it is not there"),
])
def test_reload_of_a_broken_configuration_keeps_the_one_in_force(box, serve, breakage, why):
    store = Faulty()
    port = serve(store)
    box.ini(port)
    p = start_logged(box)
    wait_said(box.home, p, "started:")
    before = status(box.home)
    if breakage == "garbage":
        with open(box.home.ini, "ab") as f:
            f.write(b"this is not an INI line\r\n")
    elif breakage == "timer":
        replace_in_ini(box.home, "Timer=0.3", "Timer=soon")
    else:
        os.rename(box.home.ini, box.home.ini + ".away")
    p.send_signal(signal.SIGHUP)
    wait_said(box.home, p, "not reloaded:")
    said = box.home.said(p)
    assert why in said and "the configuration in force stays" in said, said
    s = status(box.home)
    assert why in s["reload_error"]
    assert s["rows"] == before["rows"] and s["configuration_loaded"] == before["configuration_loaded"]
    # The old configuration still works: its row, its server.
    box.drop(["a.txt"])
    assert wait_for(lambda: store.messages and not box.records(), timeout=15), box.home.said(p)
    assert [subject for subject, _ in received(store)] == ["a.txt"]
    assert p.poll() is None
    box.close(p)


# ---- the journal's priorities ----

PRIORITY = re.compile(r"<[346]>")


@pytest.mark.parametrize("journal", [True, False])
def test_each_event_is_one_line_with_its_priority_on_the_journal_stream(box, serve, journal):
    port = free_port()
    box.ini(port, hours=0.0003)  # about a second of retries, then the mail is given up
    err = os.path.join(box.home.root, "stderr.txt")
    open(err, "w").close()
    st = os.stat(err)
    # Standard error is that file (the same inode), or systemd named another stream.
    stream = f"{st.st_dev}:{st.st_ino}" if journal else f"{st.st_dev}:{st.st_ino + 1}"
    p = start_logged(box, JOURNAL_STREAM=stream)
    wait_said(box.home, p, "started:")
    box.drop(["gone.txt"])
    wait_said(box.home, p, "given up")
    [given_up] = box.records()

    store = Faulty(first={"DATA": "451 4.3.0 Try again later"})
    serve(store, port)
    box.drop(["sent.txt"])
    assert wait_for(lambda: len(store.messages) == 1, timeout=15), box.home.said(p)
    [(_, sent_id)] = received(store)
    store.data_reply = "554 5.7.1 Not from you"
    box.drop(["held.txt"])
    wait_said(box.home, p, "held for the user")
    box.close(p)
    lines = box.home.said(p).splitlines()

    def event(priority, *parts):
        lead = priority + "postwarden: " if journal else "postwarden: "
        found = [line for line in lines if line.startswith(lead) and all(part in line for part in parts)]
        assert found, (priority, parts, lines)
        return found

    event("<6>", "started:", "1 row watched")
    event("<6>", "file found:", "gone.txt", given_up["messageid"])
    event("<4>", given_up["messageid"], "not handed over, attempt 1:", "; next try at ")
    event("<3>", given_up["messageid"], "given up after")
    event("<6>", "file found:", "sent.txt", sent_id)
    event("<4>", sent_id, "not handed over, attempt 1:", "451")
    event("<6>", sent_id, "handed over for anna@example.org, attempt 2")
    event("<4>", "held.txt", "held for the user: refused: ", "554")
    event("<6>", "ending:")
    # Every line has its priority on the journal's stream (the notices of several lines included),
    # and none elsewhere.
    assert len(lines) > 10 and any(line.startswith(("<4>  ", "  ")) for line in lines), lines
    if journal:
        assert [line for line in lines if not PRIORITY.match(line)] == []
    else:
        assert [line for line in lines if PRIORITY.match(line)] == []


# ---- readiness, status and watchdog for the service manager ----

class NotifySocket:
    """The socket a unit's NOTIFY_SOCKET names: collects every datagram the program sends."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.messages = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.collect, daemon=True)
        self.thread.start()

    def collect(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            with self.lock:
                self.messages.append(dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line))

    def got(self):
        with self.lock:
            return list(self.messages)

    def index(self, key, value=None, after=-1):
        for i, m in enumerate(self.got()):
            if i > after and key in m and (value is None or m[key] == value):
                return i
        return None

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


@pytest.fixture
def notify_socket(tmp_path):
    s = NotifySocket(str(tmp_path / "notify.sock"))
    yield s
    s.close()


def test_readiness_status_and_watchdog_on_the_notify_socket(box, serve, notify_socket):
    port = free_port()
    box.ini(port)
    # A mail left waiting by an earlier run: ready means the outbox has been resumed.
    box.drop(["left.txt"])
    p = box.home.start()
    assert wait_for(lambda: box.records() and int(box.records()[0]["attempts"]) >= 1, timeout=15), box.home.output(p)
    box.close(p)

    p = start_logged(box, NOTIFY_SOCKET=notify_socket.path, WATCHDOG_USEC="1000000")
    assert wait_for(lambda: notify_socket.index("READY", "1") is not None, timeout=15), box.home.said(p)
    ready = notify_socket.got()[notify_socket.index("READY", "1")]
    assert ready["STATUS"] == "Watching 1 folder; 1 mail waiting", ready
    assert "started:" in box.home.said(p)  # said before it was ready
    # The watchdog is answered again and again, from the event loop.
    assert wait_for(lambda: sum("WATCHDOG" in m for m in notify_socket.got()) >= 3, timeout=10), notify_socket.got()

    # The status line follows the queue.
    store = Faulty()
    serve(store, port)
    assert wait_for(lambda: any(m.get("STATUS", "").startswith("Watching 1 folder; 0 mails waiting; last sent ")
                                for m in notify_socket.got()), timeout=15), notify_socket.got()

    # A reload is announced and ends ready again.
    p.send_signal(signal.SIGHUP)
    assert wait_for(lambda: notify_socket.index("RELOADING", "1") is not None, timeout=10), notify_socket.got()
    reloading = notify_socket.index("RELOADING", "1")
    assert wait_for(lambda: notify_socket.index("READY", "1", after=reloading) is not None, timeout=10)

    box.close(p)
    assert wait_for(lambda: notify_socket.index("STOPPING", "1") is not None, timeout=5), notify_socket.got()
    assert received(store) == [("left.txt", box.log()[0][4])]


# ---- shares: a folder that is not there yet, or goes away and comes back ----

def test_watched_folder_that_appears_after_the_start_and_comes_back(box, serve):
    store = Faulty()
    box.ini(serve(store))
    os.rmdir(box.inbox)  # the share is not mounted yet
    p = start_logged(box)
    wait_said(box.home, p, f"watched folder {box.inbox}/ is not there")
    assert status(box.home)["rows"][0]["folder_present"] is False
    assert p.poll() is None

    os.makedirs(box.inbox)
    with open(os.path.join(box.inbox, "first.txt"), "w") as f:
        f.write("scanned")
    assert wait_for(lambda: len(store.messages) == 1, timeout=15), box.home.said(p)
    assert f"watched folder {box.inbox}/ is there again" in box.home.said(p)
    assert status(box.home)["rows"][0]["folder_present"] is True

    # The share goes away with its server, and comes back.
    shutil.rmtree(box.inbox)
    assert wait_for(lambda: box.home.said(p).count(f"watched folder {box.inbox}/ is not there") == 2, timeout=15)
    os.makedirs(box.inbox)
    with open(os.path.join(box.inbox, "second.txt"), "w") as f:
        f.write("scanned again")
    assert wait_for(lambda: len(store.messages) == 2, timeout=15), box.home.said(p)
    box.close(p)
    assert [subject for subject, _ in received(store)] == ["first.txt", "second.txt"]
    assert box.left() == [] and box.archived() == ["first.txt", "second.txt"]


def mount_tmpfs(folder):
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "pw-share", folder], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount here: {r.stderr.strip()}")


def test_share_mounted_over_the_watched_folder_after_the_start(box, serve):
    """The mount point is there from the start, empty, and the share is mounted over it later: the
    folder watch hears nothing from the share's file system, and its files go by the quiet-time
    rule. The share goes away (unmounted) and comes back."""
    store = Faulty()
    box.ini(serve(store))
    p = start_logged(box)
    wait_said(box.home, p, "started:")
    try:
        mount_tmpfs(box.inbox)
        with open(os.path.join(box.inbox, "scan1.txt"), "w") as f:
            f.write("from the share")
        assert wait_for(lambda: len(store.messages) == 1, timeout=15), box.home.said(p)
        subprocess.run(["umount", box.inbox], check=True)
        mount_tmpfs(box.inbox)
        with open(os.path.join(box.inbox, "scan2.txt"), "w") as f:
            f.write("from the share again")
        assert wait_for(lambda: len(store.messages) == 2, timeout=15), box.home.said(p)
        box.close(p)
        assert [subject for subject, _ in received(store)] == ["scan1.txt", "scan2.txt"]
        assert box.left() == [] and box.archived() == ["scan1.txt", "scan2.txt"]
    finally:
        while subprocess.run(["mountpoint", "-q", box.inbox]).returncode == 0:
            subprocess.run(["umount", box.inbox], check=True)
