"""The outbox on the real program, under faults: a server that is down, answers 4xx or 5xx, has no
name, drops the connection, refuses the mail, offers no encryption or a smaller size limit. Each
test looks at where every file went, what the server received and how often (one Message-Id per
mail), what the outbox holds afterwards and what Sent.log says. The program killed, ended or
facing clocks that jump and files that cannot be written: test_outbox_faults.py."""
import base64
import os
import time

import pytest

from outboxbox import ANNA, Faulty, box, notices, only_sent, received, serve  # noqa: F401 (fixtures)
from pwhome import wait_for
from smtpserver import PASSWORD, USER, authenticator, free_port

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
    # A session stays open a moment for the next mail: its QUIT, where the QUIT faults strike,
    # comes when that wait ends.
    assert wait_for(lambda: store.drop == "", timeout=20), "the fault did not happen"
    box.close(p)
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
