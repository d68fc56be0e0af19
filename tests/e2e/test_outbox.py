"""The outbox on the real program, under faults: a server that is down, answers 4xx or 5xx, has no
name, drops the connection, stalls or takes only two sessions at once, and the program killed,
terminated or closed in the middle of its work. Each test looks at where every file went, what the
server received and how often (one Message-Id per mail), what the outbox holds afterwards and what
Sent.log says."""
import asyncio
import base64
import email
import email.policy
import os
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP

from pwhome import wait_for, write_ini
from smtpserver import PASSWORD, USER, Store, authenticator, free_port

ANNA = "Anna <anna@example.org>"


# ---- the server: aiosmtpd with faults ----

@dataclass
class Faulty(Store):
    """A Store that can answer 4xx the first time, refuse, stall, drop a session, go slowly and
    count the sessions open at once (answering 421 over the limit)."""
    first: dict = field(default_factory=dict)  # stage ("RCPT", "DATA") -> reply of its first attempt
    data_reply: str = ""    # while set, the reply to every end of data (nothing is kept then)
    stall_at: int = 0       # the n-th message kept waits for `release` before its 250
    release: threading.Event = field(default_factory=threading.Event)
    drop: str = ""          # fault of the first session: "data", "quit-close" or "quit-421"
    delay: float = 0.0      # seconds before each 250 to the end of data
    limit: int = 0          # sessions allowed at once (0: any number)
    attempts: int = 0       # MAIL commands seen
    open: int = 0
    peak: int = 0
    over: int = 0           # sessions answered 421
    raw: bytearray = field(default_factory=bytearray)  # every byte any session received
    lock: threading.Lock = field(default_factory=threading.Lock)

    def hit_first(self, stage):
        return self.first.pop(stage, None)

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.attempts += 1
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        return self.hit_first("RCPT") or await super().handle_RCPT(server, session, envelope, address, rcpt_options)

    async def handle_DATA(self, server, session, envelope):
        reply = self.hit_first("DATA") or self.data_reply
        if reply:
            return reply
        answer = await super().handle_DATA(server, session, envelope)
        if len(self.messages) == self.stall_at:
            while not self.release.is_set():
                await asyncio.sleep(0.05)
        if self.delay:
            await asyncio.sleep(self.delay)
        return answer

    def session_opened(self):
        with self.lock:
            if self.limit and self.open >= self.limit:
                self.over += 1
                return False
            self.open += 1
            self.peak = max(self.peak, self.open)
            return True

    def session_closed(self):
        with self.lock:
            self.open -= 1


class Session(SMTP):
    """aiosmtpd's session with the store's session count and faults. A session counts as open from
    its connection to its QUIT (or the connection's end): the client's next session can only
    begin after our 221."""

    counted = refused = False

    def connection_made(self, transport):
        if not self.event_handler.session_opened():
            self.refused = True
            transport.write(b"421 4.7.0 Too many sessions at once\r\n")
            transport.close()
            return
        self.counted = True
        super().connection_made(transport)

    def uncount(self):
        if self.counted:
            self.counted = False
            self.event_handler.session_closed()

    def connection_lost(self, error):
        self.uncount()
        if not self.refused:
            super().connection_lost(error)

    def data_received(self, data):
        self.event_handler.raw += data
        if not self.refused:
            super().data_received(data)

    def eof_received(self):
        return None if self.refused else super().eof_received()

    async def smtp_DATA(self, arg):
        store = self.event_handler
        if store.drop == "data":
            store.drop = ""
            await self.push("354 End data with <CR><LF>.<CR><LF>")
            await self._reader.readexactly(8192)  # part of the message, then the server is gone
            self.transport.abort()
            return
        await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        store = self.event_handler
        self.uncount()
        if store.drop == "quit-close":  # the message was taken; the server hangs up without a word
            store.drop = ""
            self.transport.abort()
            return
        if store.drop == "quit-421":  # taken, then "421" in place of "221"
            store.drop = ""
            await self.push("421 4.3.2 Shutting down")
            self.transport.close()
            return
        await super().smtp_QUIT(arg)


class FaultyController(Controller):
    def factory(self):
        return Session(self.handler, **self.SMTP_kwargs)


@pytest.fixture
def serve():
    """serve(store, port=None, **aiosmtpd options) starts a server on that port (a free one
    without) and returns the port; every server stops at the end of the test."""
    started = []

    def start(store, port=None, **options):
        for attempt in range(20):
            chosen = port or free_port()
            controller = FaultyController(store, hostname="127.0.0.1", port=chosen, ident="ESMTP outbox test",
                                          **options)
            try:
                controller.start()
                break
            except OSError:
                if port or attempt == 19:
                    raise
        started.append(controller)
        # The controller's own readiness probe is a session too: it must not count.
        assert wait_for(lambda: store.open == 0, timeout=5)
        store.peak = 0
        return chosen

    yield start
    for controller in started:
        controller.stop()


def received(store):
    """(subject, Message-Id) of each message the server kept, in order."""
    out = []
    for m in store.messages:
        msg = email.message_from_bytes(m.content, policy=email.policy.default)
        out.append((str(msg["Subject"]), str(msg["Message-Id"])))
    return out


# ---- the program's side ----

class Box:
    """A home with a watched folder, an archive, the program's INI, outbox and Sent.log."""

    def __init__(self, home):
        self.home = home
        self.inbox = os.path.join(home.root, "inbox")
        self.archive = os.path.join(home.root, "archive")
        os.makedirs(self.inbox)
        os.makedirs(self.archive)
        data = os.path.join(home.home, ".local", "share", "postwarden")
        self.outbox = os.path.join(data, "Outbox")
        self.sent_log = os.path.join(data, "Sent.log")

    def ini(self, port, *, server="127.0.0.1", mode=0, addr=ANNA, show=".F.", sessions=1, hours=72, creds=None):
        auth = f".T.|{creds[0]}|{creds[1]}|" if creds else ".F.|||"
        body = f"""[Options]
Mode={mode}
Timer=0.3
DelayMsg=0.01
MaxSessions={sessions}
RetryMinutes=0.01,0.02
RetryHours={hours}
ArchiveRoot={self.archive}/
EMailClient=SMTP|Scanner <scanner@example.org>|{server}|{port}|{auth}.F.
[FileMail]
Path-1={self.inbox}/*.txt
Addr-1={addr}
Subj-1=[FILENP]
Body-1=see attachment
Show-1={show}
Zip-1=.F.
Multi-1=.F.
"""
        write_ini(self.home.ini, body)

    def drop(self, names, size=100):
        """Files old enough for the scan to take at once."""
        old = time.time() - 60
        for name in names:
            path = os.path.join(self.inbox, name)
            with open(path, "wb") as f:
                f.write((name * (size // len(name) + 1))[:size].encode())
            os.utime(path, (old, old))

    def records(self):
        """The outbox's records as {key: value}; to, attach and found as lists."""
        out = []
        try:
            names = sorted(n for n in os.listdir(self.outbox) if n.endswith(".job"))
        except FileNotFoundError:
            return out
        for name in names:
            try:
                with open(os.path.join(self.outbox, name)) as f:
                    text = f.read()
            except FileNotFoundError:  # sent meanwhile
                continue
            rec = {"to": [], "attach": [], "found": []}
            for line in text.splitlines():
                key, _, value = line.partition("=")
                if key in rec and isinstance(rec[key], list):
                    rec[key].append(value)
                else:
                    rec[key] = value
            out.append(rec)
        return out

    def log(self):
        """Sent.log as lists of fields (time, row, files, recipients, Message-Id, result)."""
        if not os.path.exists(self.sent_log):
            return []
        with open(self.sent_log) as f:
            return [line.rstrip("\n").split("\t") for line in f]

    def listing(self):
        r = self.home.run("outbox")
        assert r.returncode == 0, r.stderr
        return r.stdout

    def close(self, p):
        """CLOSE: exits 0, and the copy has ended. Returns the copy's standard error."""
        r = self.home.run("close", timeout=30)
        assert r.returncode == 0, r.stderr
        assert wait_for(lambda: p.poll() is not None, timeout=5)
        return p.communicate(timeout=10)[1]

    def archived(self):
        return sorted(os.listdir(self.archive))

    def left(self):
        return sorted(os.listdir(self.inbox))


@pytest.fixture
def box(home):
    return Box(home)


def notices(stderr):
    return [line for line in stderr.splitlines() if line.startswith("postwarden: notice:")]


def only_sent(box, ids):
    """Every Sent.log line says "sent", one for each of the Message-Ids."""
    lines = box.log()
    assert [line[5] for line in lines] == ["sent"] * len(lines), lines
    assert sorted(line[4] for line in lines) == sorted(ids)


# ---- transient failures: retried until the mail goes, once ----

def test_server_down_then_up(box, serve):
    port = free_port()  # nobody listens: connection refused
    box.ini(port)
    box.drop(["a.txt"])
    p = box.home.start()
    assert wait_for(lambda: any(int(r["attempts"]) >= 3 for r in box.records()), timeout=15), box.home.output(p)
    [rec] = box.records()
    assert rec["state"] == "queued" and rec["error"], rec
    assert box.left() == [] and box.archived() == ["a.txt"]
    assert box.log() == []  # a retry is no hand-over

    store = Faulty()
    serve(store, port)
    assert wait_for(lambda: store.messages and not box.records(), timeout=15), box.home.output(p)
    stderr = box.close(p)
    assert received(store) == [("a.txt", rec["messageid"])]
    only_sent(box, [rec["messageid"]])
    assert "No mail is waiting." in box.listing()
    assert box.left() == [] and box.archived() == ["a.txt"]
    # Three failed attempts and more, one notice.
    [notice] = notices(stderr)
    assert notice.endswith(os.path.join(box.inbox, "a.txt")), stderr


@pytest.mark.parametrize("stage", ["RCPT", "DATA"])
def test_4xx_once_then_accepted(box, serve, stage):
    store = Faulty(first={stage: "451 4.3.0 Try again later"})
    box.ini(serve(store))
    box.drop(["a.txt"])
    p = box.home.start()
    assert wait_for(lambda: store.messages and not box.records(), timeout=15), box.home.output(p)
    box.close(p)
    assert store.attempts == 2
    [(subject, mid)] = received(store)
    assert subject == "a.txt"
    only_sent(box, [mid])
    assert box.left() == [] and box.archived() == ["a.txt"]


def test_unresolvable_server_retried_then_sent_with_the_new_settings(box, serve):
    store = Faulty()
    port = serve(store)
    box.ini(port, server="no-such-host.invalid")
    box.drop(["a.txt"])
    p = box.home.start()
    assert wait_for(lambda: any(int(r["attempts"]) >= 2 for r in box.records()), timeout=15), box.home.output(p)
    box.close(p)
    [rec] = box.records()
    assert rec["state"] == "queued" and "no-such-host.invalid" in rec["error"], rec
    assert box.archived() == ["a.txt"] and store.attempts == 0

    box.ini(port)  # the server fixed while the program was not running
    p = box.home.start()
    assert wait_for(lambda: store.messages and not box.records(), timeout=15), box.home.output(p)
    box.close(p)
    # The same job: its Message-Id came through the restart.
    assert received(store) == [("a.txt", rec["messageid"])]
    only_sent(box, [rec["messageid"]])


@pytest.mark.parametrize("fault", [
    "data",        # the connection dies in the middle of the message: retried
    "quit-close",  # 250 to the message, then the connection dies before 221: it went
    "quit-421",    # 250 to the message, then 421 to QUIT: it went, and it goes only once
])
def test_dropped_session_sends_once(box, serve, fault):
    store = Faulty(drop=fault)
    box.ini(serve(store))
    box.drop(["big.txt"], size=2_000_000)
    p = box.home.start()
    assert wait_for(lambda: store.messages and not box.records(), timeout=20), box.home.output(p)
    box.close(p)
    assert store.drop == "", "the fault did not happen"
    assert len(store.messages) == 1, received(store)
    assert store.attempts == (2 if fault == "data" else 1)
    [(subject, mid)] = received(store)
    assert subject == "big.txt"
    assert store.messages[0].content.count(b"\r\n") > 20_000  # the whole attachment
    only_sent(box, [mid])
    assert box.archived() == ["big.txt"]


# ---- permanent failures and jobs that wait for the user ----

def release(box, p):
    """SENDNOW to the running copy, or (p None) for the next start."""
    r = box.home.run("sendnow")
    assert r.returncode == 0, r
    if p:
        assert "Asked the running copy" in r.stdout, r
        return p
    assert "1 waiting mail goes at the next start" in r.stdout, r
    return box.home.start()


@pytest.mark.parametrize("refusal", ["DATA 554", "RCPT 550"])
@pytest.mark.parametrize("running", [True, False], ids=["running", "next-start"])
def test_refused_mail_is_held_until_sendnow(box, serve, refusal, running):
    store = Faulty()
    if refusal == "DATA 554":
        store.data_reply = "554 5.6.0 Message refused"
    else:
        store.refuse = {"anna@example.org"}
    box.ini(serve(store))
    box.drop(["a.txt"])
    p = box.home.start()
    assert wait_for(lambda: [r["state"] for r in box.records()] == ["held"], timeout=15), box.home.output(p)
    time.sleep(3)  # over several retry periods: no second attempt comes
    assert store.attempts == 1 and store.messages == []
    [rec] = box.records()
    assert (rec["reason"], rec["attempts"]) == ("refused", "1"), rec
    assert box.left() == [] and box.archived() == ["a.txt"]
    listing = box.listing()
    assert "1 mail is waiting" in listing and "held (refused)" in listing and "a.txt" in listing, listing
    [line] = box.log()
    assert line[4] == rec["messageid"] and line[5].startswith("waiting for the user: refused: "), line

    store.data_reply, store.refuse = "", set()
    if not running:  # a held mail stays held across a restart, until the user lets it go
        box.close(p)
        p = box.home.start()
        assert not wait_for(lambda: store.attempts > 1, timeout=1.5)
        box.close(p)
        p = None
    p = release(box, p)
    assert wait_for(lambda: store.messages and not box.records(), timeout=15), box.home.output(p)
    box.close(p)
    assert received(store) == [("a.txt", rec["messageid"])]
    assert box.log()[-1][4:] == [rec["messageid"], "sent"]


# ---- mails only the user can let go: no encryption, too large ----

@pytest.mark.filterwarnings("ignore:Requiring AUTH while not requiring TLS")
def test_starttls_stripped_holds_the_mail_and_no_password_goes(box, serve):
    # A server whose EHLO reply offers AUTH but no STARTTLS (as when someone on the path takes the
    # line out): the program says EHLO and nothing more, and the mail waits for the user.
    store = Faulty()
    port = serve(store, authenticator=authenticator(store, USER, PASSWORD), auth_required=True,
                 auth_require_tls=False)
    box.ini(port, creds=(USER, PASSWORD))
    box.drop(["a.txt"])
    p = box.home.start()
    assert wait_for(lambda: [r["state"] for r in box.records()] == ["held"], timeout=15), box.home.output(p)
    listing = box.listing()
    assert "held (the server offers no encryption)" in listing, listing
    assert "the password was not sent" in listing, listing
    stderr = box.close(p)
    [rec] = box.records()
    assert (rec["reason"], rec["attempts"]) == ("the server offers no encryption", "1"), rec
    assert len(notices(stderr)) == 1, stderr
    wire = bytes(store.raw)
    assert wire.count(b"EHLO") == 1 and b"AUTH" not in wire and b"MAIL" not in wire, wire
    b64 = lambda b: base64.b64encode(b)
    for form in (PASSWORD.encode(), b64(PASSWORD.encode()), b64(USER.encode()),
                 b64(b"\0" + USER.encode() + b"\0" + PASSWORD.encode())):
        assert form not in wire, f"{form!r} went over the plain connection"
    assert store.logins == [] and store.messages == []
    assert PASSWORD not in listing + stderr


def test_mail_over_the_size_limit_waits_and_the_rest_go_with_their_size(box, serve):
    store = Faulty()
    box.ini(serve(store, data_size_limit=2 * 1024 * 1024))
    box.drop(["big.txt"], size=3 * 1024 * 1024)
    box.drop(["small.txt"])
    p = box.home.start()
    assert wait_for(lambda: store.messages and [r["state"] for r in box.records()] == ["held"], timeout=20), \
        box.home.output(p)
    listing = box.listing()
    box.close(p)
    assert "held (too large for the server (limit 2 MB))" in listing and "big.txt" in listing, listing
    [rec] = box.records()
    assert rec["reason"] == "too large for the server (limit 2 MB)", rec
    # Only the small one was offered: no MAIL, let alone DATA, for the big one.
    assert store.attempts == 1 and received(store)[0][0] == "small.txt"
    [size] = [o for o in store.messages[0].mail_options if o.startswith("SIZE=")]
    assert int(size[5:]) == len(store.messages[0].content), size  # the content as sent, dots unstuffed


def test_retries_given_up_then_sendnow(box, serve):
    port = free_port()
    box.ini(port, hours=0.0005)  # 1.8 s of retries
    box.drop(["a.txt"])
    p = box.home.start()
    assert wait_for(lambda: [r["state"] for r in box.records()] == ["failed"], timeout=15), box.home.output(p)
    [rec] = box.records()
    assert rec["reason"] == "retries given up" and int(rec["attempts"]) >= 3, rec
    assert "failed (retries given up)" in box.listing()
    [line] = box.log()
    assert line[4] == rec["messageid"] and line[5].startswith("given up: "), line
    time.sleep(1.5)  # given up means no more attempts on its own
    assert box.records()[0]["attempts"] == rec["attempts"]

    store = Faulty()
    serve(store, port)
    p = release(box, p)
    assert wait_for(lambda: store.messages and not box.records(), timeout=15), box.home.output(p)
    box.close(p)
    assert received(store) == [("a.txt", rec["messageid"])]
    assert box.log()[-1][4:] == [rec["messageid"], "sent"]
    assert box.archived() == ["a.txt"]


@pytest.mark.parametrize("addr,show,reason,goes", [
    ("", ".F.", "no recipients", False),
    (ANNA, ".T.", "to be shown before sending", True),
], ids=["no-recipients", "show"])
def test_job_that_waits_for_the_user(box, serve, addr, show, reason, goes):
    store = Faulty()
    box.ini(serve(store), addr=addr, show=show)
    box.drop(["a.txt"])
    p = box.home.start()
    assert wait_for(lambda: [r["state"] for r in box.records()] == ["held"], timeout=15), box.home.output(p)
    [rec] = box.records()
    assert rec["reason"] == reason
    assert box.left() == [] and box.archived() == ["a.txt"]
    assert f"held ({reason})" in box.listing()
    # SENDNOW lets a mail to be shown go unseen; one without recipients has nowhere to go.
    assert box.home.run("sendnow").returncode == 0
    if goes:
        assert wait_for(lambda: store.messages and not box.records(), timeout=15), box.home.output(p)
    else:
        assert not wait_for(lambda: store.attempts or not box.records(), timeout=2)
    box.close(p)
    assert store.attempts == (1 if goes else 0)
    assert [r["state"] for r in box.records()] == ([] if goes else ["held"])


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
    p = box.home.start()
    assert wait_for(lambda: len(store.messages) >= 5, timeout=20), box.home.output(p)
    start = time.monotonic()
    if how == "sigterm":
        p.send_signal(signal.SIGTERM)
    else:
        r = box.home.run("close", timeout=30)
        assert r.returncode == 0, r.stderr
    assert wait_for(lambda: p.poll() is not None, timeout=10)
    assert time.monotonic() - start < 10
    assert p.returncode == 0
    # Each file is still in the watched folder or archived with its mail in the outbox.
    left, archived = box.left(), box.archived()
    assert sorted(left + archived) == names
    waiting = [os.path.basename(r["found"][0].split("\t")[0]) for r in box.records()]
    assert sorted(waiting) == sorted(set(archived) - {s for s, _ in received(store)[:4]})

    store.release.set()
    p = box.home.start()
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
    p = box.home.start()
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
        return dict(LD_PRELOAD=FAKETIME_LIB, FAKETIME_TIMESTAMP_FILE=self.path, FAKETIME_NO_CACHE="1",
                    DONT_FAKE_MONOTONIC="1")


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
    assert wait_for(lambda: store.messages and [r["state"] for r in box.records()] == ["sent"], timeout=15), \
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
