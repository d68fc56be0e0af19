"""The outbox on the real program when the program itself is interrupted or its world misbehaves:
killed with -9 or ended in the middle of a burst, more mails than sessions, a wall clock that
jumps, a file replaced while its mail waits, a record cut short, a full disk under Sent.log and an
outbox folder that cannot be changed. Nothing is lost and nothing goes twice under two ids."""
import email
import email.policy
import os
import signal
import subprocess
import threading
import time

import pytest

from outboxbox import Faulty, box, only_sent, received, serve  # noqa: F401 (fixtures)
from pwhome import wait_for
from smtpserver import free_port

# ---- the program killed or ended in the middle ----

def assert_placed(box, mode, names):
    """Mode 0: every file archived, none left; mode 1: every file marked where it was."""
    if mode == 0:
        assert box.left() == [] and box.archived() == sorted(names)
    else:
        assert box.left() == sorted(names + [n + ".Postwarden" for n in names]) and box.archived() == []


def assert_each_once(store, names):
    """Every file arrived under exactly one Message-Id (a copy sent twice carries the same id)."""
    ids = {}
    for subject, mid in received(store):
        ids.setdefault(subject, set()).add(mid)
    assert sorted(ids) == sorted(names)
    assert all(len(s) == 1 for s in ids.values()), {k: v for k, v in ids.items() if len(v) > 1}
    return ids


@pytest.mark.parametrize("mode", [0, 1])
def test_kill_9_while_a_mail_stalls(box, serve, mode):
    store = Faulty(stall_at=1)  # the server keeps the first message and never says 250
    box.ini(serve(store), mode=mode)
    names = ["a.txt", "b.txt", "c.txt"]
    box.drop(names)
    p = box.home.start()
    assert wait_for(lambda: store.messages and len(box.records()) == 3, timeout=15), box.home.output(p)
    p.kill()
    p.wait()
    assert_placed(box, mode, names)
    assert [r["state"] for r in box.records()] == ["queued"] * 3
    [(first, first_id)] = received(store)

    store.release.set()
    p = box.home.start()
    assert wait_for(lambda: len(store.messages) == 4 and not box.records(), timeout=20), box.home.output(p)
    box.close(p)
    # The stalled mail went again, under its own Message-Id; the others went once.
    ids = assert_each_once(store, names)
    assert ids[first] == {first_id}
    assert [s for s, _ in received(store)].count(first) == 2
    assert_placed(box, mode, names)
    only_sent(box, [mid for s in ids.values() for mid in s])


@pytest.mark.parametrize("mode", [0, 1])
def test_kill_9_during_a_burst(box, serve, mode):
    """Killed while the scan is still moving or marking files and mails go out: nothing is lost,
    nothing is left half done, nothing goes twice under two ids."""
    store = Faulty()
    box.ini(serve(store), mode=mode)
    names = [f"f{i:03}.txt" for i in range(60)]
    box.drop(names)
    p = box.home.start()
    assert wait_for(lambda: len(store.messages) >= 3, timeout=20), box.home.output(p)
    p.kill()
    p.wait()
    # What a kill in the middle of a marker write leaves, whether or not this kill hit one.
    with open(os.path.join(box.inbox, ".pw-Kil9ed"), "w") as f:
        f.write("half a marker")
    p = box.home.start()
    assert wait_for(lambda: len({s for s, _ in received(store)}) == 60 and not box.records(), timeout=120), \
        box.home.output(p)
    box.close(p)
    assert_each_once(store, names)
    assert_placed(box, mode, names)


@pytest.mark.parametrize("how", ["sigterm", "close"])
def test_ending_mid_burst(box, serve, how):
    store = Faulty(stall_at=5)
    box.ini(serve(store))
    names = [f"f{i:03}.txt" for i in range(200)]
    box.drop(names)
    # Two lines per mail on standard error: a file takes them, where a pipe read only at the end
    # would fill up and stall the program.
    p = box.home.start(stderr_file=os.path.join(box.home.root, "first.txt"))
    assert wait_for(lambda: len(store.messages) >= 5, timeout=20), box.home.output(p)
    if how == "sigterm":
        p.send_signal(signal.SIGTERM)
    else:
        r = box.home.run("close", timeout=30)
        assert r.returncode == 0, r.stderr
    assert wait_for(lambda: p.poll() is not None, timeout=30)
    assert p.returncode == 0
    # Each file is still in the watched folder or archived with its mail in the outbox.
    left, archived = box.left(), box.archived()
    assert sorted(left + archived) == names
    waiting = [os.path.basename(r["found"][0].split("\t")[0]) for r in box.records()]
    assert sorted(waiting) == sorted(set(archived) - {s for s, _ in received(store)[:4]})

    store.release.set()
    p = box.home.start(stderr_file=os.path.join(box.home.root, "second.txt"))
    assert wait_for(lambda: len({s for s, _ in received(store)}) == 200 and not box.records(), timeout=120), \
        box.home.output(p)
    box.close(p)
    assert_each_once(store, names)
    assert len(store.messages) <= 201  # only the mail in flight may have gone twice
    assert box.left() == [] and box.archived() == names


def test_two_sessions_at_most(box, serve):
    store = Faulty(limit=2, delay=0.02)
    box.ini(serve(store), sessions=2)
    names = [f"f{i:03}.txt" for i in range(500)]
    box.drop(names)
    p = box.home.start(stderr_file=os.path.join(box.home.root, "burst.txt"))
    assert wait_for(lambda: len(store.messages) == 500 and not box.records(), timeout=240), box.home.output(p)
    box.close(p)
    assert store.over == 0 and store.peak == 2, (store.over, store.peak)
    assert_each_once(store, names)
    assert len(store.messages) == 500
    assert box.left() == [] and box.archived() == names


# ---- clocks that jump, a file replaced while its mail waits, records and logs that cannot lie ----

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class Clock:
    """The program's wall clock through libfaketime, set while it runs; the monotonic clock is
    left alone, as on a machine that sleeps or whose clock is set."""

    def __init__(self, home):
        if not os.path.exists(FAKETIME_LIB):
            pytest.fail(f"libfaketime missing ({FAKETIME_LIB}): scripts/install-deps installs it")
        self.path = os.path.join(home.root, "faketime")
        self.set("+0")

    def set(self, offset):
        with open(self.path + ".new", "w") as f:
            f.write(offset + "\n")
        os.replace(self.path + ".new", self.path)

    def env(self):
        # A sanitizer build wants its runtime first among the loaded libraries; the preloaded
        # libfaketime comes before it. Neither intercepts what the other does, so the order is
        # harmless here and the check is turned off.
        asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0") if o)
        return dict(LD_PRELOAD=FAKETIME_LIB, FAKETIME_TIMESTAMP_FILE=self.path, FAKETIME_NO_CACHE="1",
                    DONT_FAKE_MONOTONIC="1", ASAN_OPTIONS=asan)


def attempts(box):
    return max((int(r["attempts"]) for r in box.records()), default=0)


@pytest.mark.parametrize("jump", ["+100h", "-1d"], ids=["forward-after-sleep", "set-back"])
def test_clock_jump_neither_gives_up_nor_stalls(box, serve, jump):
    clock = Clock(box.home)
    port = free_port()
    box.ini(port)  # waits of 1 s and more, 72 hours of retries
    box.drop(["a.txt"])
    p = box.home.start(**clock.env())
    assert wait_for(lambda: attempts(box) >= 1, timeout=15), box.home.output(p)
    before = attempts(box)
    clock.set(jump)
    # Forward: no "given up" at the first failure after the jump; back: no wait of a day.
    assert wait_for(lambda: attempts(box) >= before + 2, timeout=15), box.home.output(p)
    [rec] = box.records()
    assert rec["state"] == "queued", rec

    store = Faulty()
    serve(store, port)
    assert wait_for(lambda: store.messages and not box.records(), timeout=15), box.home.output(p)
    box.close(p)
    assert received(store) == [("a.txt", rec["messageid"])]
    only_sent(box, [rec["messageid"]])


def test_mode1_file_replaced_while_its_mail_waits(box, serve):
    port = free_port()
    box.ini(port, mode=1)
    scan = os.path.join(box.inbox, "scan.txt")
    box.drop(["scan.txt"])
    p = box.home.start()
    assert wait_for(lambda: attempts(box) >= 1, timeout=15), box.home.output(p)
    [old] = box.records()

    # The next scan is renamed over the first, as a scanner does.
    new = os.path.join(box.inbox, ".scan.tmp")
    with open(new, "w") as f:
        f.write("the second scan")
    past = time.time() - 60
    os.utime(new, (past, past))
    os.rename(new, scan)
    # The new file is a new mail (its own marker); the old one is dismissed, its file being gone.
    assert wait_for(lambda: (ids := [r["id"] for r in box.records()]) and old["id"] not in ids, timeout=15), \
        box.home.output(p)
    [line] = [line for line in box.log() if line[4] == old["messageid"]]
    assert line[5].startswith("dismissed: attachment replaced: ") and "was replaced by another file" in line[5], line

    store = Faulty()
    serve(store, port)
    assert wait_for(lambda: store.messages and not box.records(), timeout=15), box.home.output(p)
    stderr = box.close(p)
    [msg] = [email.message_from_bytes(m.content, policy=email.policy.default) for m in store.messages]
    [part] = [part for part in msg.iter_attachments()]
    assert part.get_content() in ("the second scan", b"the second scan")
    assert str(msg["Message-Id"]) != old["messageid"]
    assert box.left() == ["scan.txt", "scan.txt.Postwarden"]
    assert "was replaced by another file" in stderr, stderr


def test_record_cut_short_is_left_alone(box, serve):
    port = free_port()
    box.ini(port)
    box.drop(["a.txt"])
    p = box.home.start()
    assert wait_for(lambda: attempts(box) >= 1, timeout=15), box.home.output(p)
    box.close(p)
    [name] = [n for n in os.listdir(box.outbox) if n.endswith(".job")]
    path = os.path.join(box.outbox, name)
    with open(path, "rb") as f:
        whole = f.read()
    cut = whole[:len(whole) // 2]
    with open(path, "wb") as f:
        f.write(cut)

    store = Faulty()
    serve(store, port)
    p = box.home.start()
    box.drop(["b.txt"])  # goes after the cut record would have, had it been taken
    assert wait_for(lambda: store.messages, timeout=15), box.home.output(p)
    stderr = box.close(p)
    assert [s for s, _ in received(store)] == ["b.txt"]
    with open(path, "rb") as f:
        assert f.read() == cut
    assert f"{name}: unreadable record, left alone" in stderr, stderr


def test_sent_log_on_a_full_disk(box, serve):
    store = Faulty()
    box.ini(serve(store))
    os.makedirs(os.path.dirname(box.sent_log), exist_ok=True)
    os.symlink("/dev/full", box.sent_log)  # every write fails: no space left on device
    box.drop(["a.txt"])
    p = box.home.start()
    assert wait_for(lambda: len(store.messages) == 1 and not box.records(), timeout=15), box.home.output(p)
    box.drop(["b.txt"])
    assert wait_for(lambda: len(store.messages) == 2 and not box.records(), timeout=15), box.home.output(p)

    os.unlink(box.sent_log)  # space again
    assert wait_for(lambda: len(box.log()) == 2, timeout=15), box.home.output(p)
    stderr = box.close(p)
    only_sent(box, [mid for _, mid in received(store)])
    assert [line[2] for line in box.log()] == [os.path.join(box.inbox, n) for n in ("a.txt", "b.txt")]
    assert stderr.count("Sent.log cannot be written") == 2, stderr  # once said, once noticed
    assert len(received(store)) == 2


@pytest.fixture
def immutable():
    """immutable(path) makes a folder immutable (chattr +i) for the rest of the test."""
    made = []

    def make(path):
        r = subprocess.run(["chattr", "+i", path], capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"chattr +i is not possible here: {r.stderr.strip()}")
        made.append(path)

    yield make
    for path in made:
        subprocess.run(["chattr", "-i", path])


def test_immutable_outbox_never_sends_twice(box, serve, immutable):
    port = free_port()
    box.ini(port)
    box.drop(["a.txt"])
    p = box.home.start()
    assert wait_for(lambda: attempts(box) >= 1, timeout=15), box.home.output(p)
    [rec] = box.records()
    immutable(box.outbox)

    store = Faulty()
    serve(store, port)
    assert wait_for(lambda: store.messages and [r.get("state") for r in box.records()] == ["sent"], timeout=15), \
        box.home.output(p)
    stderr = box.close(p)
    assert "cannot be removed" in stderr, stderr

    # Started again, the folder still immutable: the record is read, and the mail not sent again.
    p = box.home.start()
    said = []
    reader = threading.Thread(target=lambda: said.extend(p.stderr), daemon=True)
    reader.start()
    assert wait_for(lambda: any("sent already" in line for line in said), timeout=15), said
    subprocess.run(["chattr", "-i", box.outbox], check=True)
    box.drop(["b.txt"])
    assert wait_for(lambda: len(store.messages) == 2, timeout=15), said
    assert box.home.run("close", timeout=30).returncode == 0
    assert wait_for(lambda: p.poll() is not None, timeout=5)
    reader.join(timeout=10)
    assert [s for s, _ in received(store)] == ["a.txt", "b.txt"]
    assert received(store)[0][1] == rec["messageid"]
