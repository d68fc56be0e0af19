"""What the outbox tests share: aiosmtpd with scripted faults, the box (a home with a watched
folder, an archive, the INI, the outbox and Sent.log) and the checks on where files went."""
import asyncio
import email
import email.policy
import os
import threading
import time
from dataclasses import dataclass, field

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP

from pwhome import wait_for, write_ini
from smtpserver import Store, free_port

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
    connections: int = 0    # connections made
    nth: dict = field(default_factory=dict)  # stage ("RCPT", "DATA") -> (n, reply): the n-th time it is reached
    reached: dict = field(default_factory=dict)  # stage -> times reached
    sessions: list = field(default_factory=list)  # per connection, what happened on it, in order
    raw: bytearray = field(default_factory=bytearray)  # every byte any session received
    lock: threading.Lock = field(default_factory=threading.Lock)

    def hit_first(self, stage):
        self.reached[stage] = self.reached.get(stage, 0) + 1
        n, reply = self.nth.get(stage, (0, None))
        if self.reached[stage] == n:
            return reply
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
            server.events.append(reply[:3])
            server.hang_up = reply.startswith("421")
            return reply
        answer = await super().handle_DATA(server, session, envelope)
        server.events.append("250")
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

    counted = refused = hang_up = False

    def connection_made(self, transport):
        self.events = []  # "250" per message kept, the code of each refused one, "RSET", "QUIT"
        with self.event_handler.lock:
            self.event_handler.connections += 1
            self.event_handler.sessions.append(self.events)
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
        if self.hang_up:  # "421": the server closes the connection after saying so
            self.transport.close()

    async def smtp_RSET(self, arg):
        self.events.append("RSET")
        await super().smtp_RSET(arg)

    async def smtp_QUIT(self, arg):
        store = self.event_handler
        self.events.append("QUIT")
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
        store.peak = store.connections = 0
        store.sessions.clear()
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
        return self.home.output(p)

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
