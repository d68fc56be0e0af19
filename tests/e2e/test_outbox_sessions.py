"""Mails waiting for the same server go through one session, one transaction after another with
RSET between them. Each record leaves the outbox only after its own 250; a failure in the middle
costs only the mail it hit, and a session that failed (a refusal, a 421) carries nothing more.
Each test counts the connections the server saw and what happened on each of them."""
import os

import pytest

from outboxbox import Faulty, box, only_sent, received, serve  # noqa: F401 (fixtures)
from pwhome import wait_for, write_ini
from smtpserver import PASSWORD, USER

NAMES = [f"f{i:02}.txt" for i in range(12)]


def each_once(store, names):
    """Every file arrived, under exactly one Message-Id; returns {subject: Message-Id}."""
    ids = {}
    for subject, mid in received(store):
        ids.setdefault(subject, set()).add(mid)
    assert sorted(ids) == sorted(names), sorted(ids)
    assert all(len(s) == 1 for s in ids.values()), ids
    return {k: next(iter(v)) for k, v in ids.items()}


def nothing_after_a_failure(store):
    """A session whose transaction failed carries nothing more, and every session begins with a
    transaction of its own, not with RSET."""
    for events in store.sessions:
        if not events:
            continue
        assert events[0] != "RSET", store.sessions
        failed = [i for i, e in enumerate(events) if e not in ("250", "RSET", "QUIT")]
        assert not failed or failed[0] == len(events) - 1, store.sessions


def test_burst_goes_through_one_session_each_record_after_its_own_250(box, serve):
    store = Faulty(stall_at=3)
    box.ini(serve(store))
    box.drop(NAMES)
    p = box.home.start()
    # The third message waits for its 250: the two before it have left the outbox, it has not.
    assert wait_for(lambda: len(store.messages) == 3 and len(box.records()) == len(NAMES) - 2, timeout=20), \
        box.home.output(p)
    mids = [mid for _, mid in received(store)]
    waiting = {r["messageid"] for r in box.records()}
    assert mids[0] not in waiting and mids[1] not in waiting and mids[2] in waiting
    store.release.set()
    assert wait_for(lambda: len(store.messages) == len(NAMES) and not box.records(), timeout=20), box.home.output(p)
    # Nothing more to send: the session ends by itself.
    assert wait_for(lambda: store.sessions and store.sessions[0][-1:] == ["QUIT"], timeout=10), store.sessions
    box.close(p)
    assert store.connections == 1
    assert store.sessions == [["250"] + ["RSET", "250"] * (len(NAMES) - 1) + ["QUIT"]]
    only_sent(box, list(each_once(store, NAMES).values()))
    assert box.left() == [] and box.archived() == NAMES


@pytest.mark.parametrize("reply, held", [("451 4.3.0 Try again later", False), ("554 5.6.0 Message refused", True)],
                         ids=["451-retried", "554-held"])
def test_failure_of_the_seventh_transaction_costs_only_that_mail(box, serve, reply, held):
    store = Faulty(nth={"DATA": (7, reply)})
    box.ini(serve(store))
    box.drop(NAMES)
    p = box.home.start()
    goes = len(NAMES) - (1 if held else 0)
    assert wait_for(lambda: len(store.messages) == goes and len(box.records()) == len(NAMES) - goes, timeout=30), \
        box.home.output(p)
    box.close(p)
    # Six taken, then the refusal ends the session; the rest went through a new one.
    assert store.sessions[0] == ["250"] + ["RSET", "250"] * 5 + ["RSET", reply[:3]], store.sessions
    assert store.connections >= 2
    nothing_after_a_failure(store)
    if held:
        [rec] = box.records()
        assert (rec["state"], rec["reason"], rec["attempts"]) == ("held", "refused", "1"), rec
        sent = each_once(store, [n for n in NAMES if n != rec["subject"]])
        log = box.log()
        assert sorted(line[4] for line in log if line[5] == "sent") == sorted(sent.values())
        assert [line[4] for line in log if line[5] != "sent"] == [rec["messageid"]]
    else:
        assert store.reached["DATA"] == len(NAMES) + 1  # the refused one once more, taken then
        only_sent(box, list(each_once(store, NAMES).values()))
    assert box.left() == [] and box.archived() == NAMES


def test_421_mid_session_is_the_end_of_that_session(box, serve):
    store = Faulty(nth={"DATA": (4, "421 4.3.2 Service shutting down")})
    box.ini(serve(store))
    box.drop(NAMES)
    p = box.home.start()
    assert wait_for(lambda: len(store.messages) == len(NAMES) and not box.records(), timeout=30), box.home.output(p)
    box.close(p)
    assert store.sessions[0] == ["250", "RSET", "250", "RSET", "250", "RSET", "421"], store.sessions
    assert store.connections >= 2
    nothing_after_a_failure(store)
    only_sent(box, list(each_once(store, NAMES).values()))


def test_burst_over_starttls_logs_in_once(home, smtpd, certs):
    srv = smtpd(tls_context=certs.good, require_starttls=True, auth=True, user=USER, password=PASSWORD)
    inbox = os.path.join(home.root, "inbox")
    os.makedirs(inbox)
    write_ini(home.ini, f"""[Options]
Timer=0.5
DelayMsg=0.01
EMailClient=SMTP|Scanner <scanner@example.org>|127.0.0.1|{srv.port}|.T.|{USER}|{PASSWORD}|.F.
[FileMail]
Path-1={inbox}/*.txt
Addr-1=Anna <anna@example.org>
Subj-1=[FILENP]
Body-1=see attachment
Show-1=.F.
Multi-1=.F.
""")
    for name in NAMES[:5]:
        with open(os.path.join(inbox, name), "w") as f:
            f.write(name)
    p = home.start(SSL_CERT_FILE=str(certs.ca))
    assert wait_for(lambda: len(srv.store.messages) == 5, timeout=20), home.output(p)
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=5)
    assert all(m.tls and m.login == USER.encode() for m in srv.store.messages)
    assert len(srv.store.logins) == 1, srv.store.logins
