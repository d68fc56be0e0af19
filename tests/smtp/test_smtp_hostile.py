"""The SMTP session against servers that lie: replies without end, replies nobody asked for, junk
bytes meant for the user's screen; and what the session shows and logs of the user's credentials,
with AUTH PLAIN where the server offers no LOGIN. Lying servers are the scripted fake
(fakeserver.py); authentication runs against aiosmtpd."""

import base64
import os
import subprocess
import threading
import time

import pytest

from fakeserver import Flood
from smtpserver import PASSWORD, USER

FROM = "Postwarden Test <sender@example.org>"
TO = "Anna Rossi <anna@example.org>"
DRIVER = os.path.join(os.environ.get("PW_BUILD_DIR", ""), "pw_smtp_send")

pytestmark = pytest.mark.filterwarnings("ignore:Requiring AUTH while not requiring TLS")


def run_measured(tmp_path, port, *args, timeout=60):
    """Runs the driver and returns (exit code, stdout, stderr, seconds taken, peak memory in KiB)."""
    out, err = tmp_path / "out.txt", tmp_path / "err.txt"
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    with open(out, "wb") as fout, open(err, "wb") as ferr:
        started = time.monotonic()
        proc = subprocess.Popen([DRIVER, "--server", "127.0.0.1", "--port", str(port), *map(str, args)],
                                stdout=fout, stderr=ferr, env=env)
        killer = threading.Timer(timeout, proc.kill)
        killer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)  # the rusage of this child alone
        finally:
            killer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        took = time.monotonic() - started
    return proc.returncode, out.read_text(errors="replace"), err.read_text(errors="replace"), took, usage.ru_maxrss


def answer_all(line):
    return {"DATA": [b"354 go ahead\r\n"], "QUIT": [b"221 bye\r\n"]}.get(line.split(" ")[0].split(":")[0].upper(),
                                                                        [b"250 OK\r\n"])


@pytest.fixture(scope="module")
def baseline_kib(tmp_path_factory):
    """Peak memory of a session refused at its greeting: what the driver needs anyway (sanitizer
    builds need much more than plain ones)."""
    from fakeserver import FakeServer
    srv = FakeServer([b"554 no\r\n"], answer_all)
    try:
        code, _, err, _, kib = run_measured(tmp_path_factory.mktemp("base"), srv.port, "--from", FROM, "--to", TO)
    finally:
        srv.close()
    assert code == 1, err
    return kib


ENDLESS_LINE = Flood(b"x" * 65536)
ENDLESS_REPLY = Flood(b"250-more of the same\r\n" * 1000, head=b"220-hello\r\n")


@pytest.mark.parametrize("greeting,replies,stage,text", [
    (ENDLESS_LINE, {}, "ST_INIT", "reply line longer than 4096 bytes"),
    ([b"220-hello\r\n" * 999 + b"220 end\r\n"], {}, "ST_INIT", "reply of more than 200 lines"),
    (ENDLESS_REPLY, {}, "ST_INIT", "reply of more than 200 lines"),
    # Fifty replies behind the greeting, in the same write: none of them answers the EHLO sent after.
    ([b"220 fake ESMTP\r\n" + b"250 OK\r\n" * 50], {}, "ST_CONNECTED", "reply nobody asked for"),
    # One command answered twice: the second answer would be taken for the next command's.
    ([b"220 fake ESMTP\r\n"], {"MAIL": [b"250 OK\r\n250 OK\r\n"]}, "ST_RCPTTO", "reply nobody asked for"),
], ids=["endless line", "1000-line reply", "endless reply", "50 unsolicited", "answered twice"])
def test_lying_server_fails_at_once_in_small_memory(fake, tmp_path, baseline_kib, greeting, replies, stage, text):
    srv = fake(greeting, lambda line: replies.get(line.split(" ")[0].split(":")[0].upper(), answer_all(line)))
    # A reply time-out of ten minutes, and the driver killed after one: a session that waited for
    # more instead of failing at the lie would be killed and fail the first check.
    code, _, err, _, kib = run_measured(tmp_path, srv.port, "--from", FROM, "--to", TO, "--body", "Hello",
                                        "--reply-timeout", "600")
    assert code == 1, f"exit {code}: the session waited instead of failing"
    assert f"Stage: {stage}" in err and f"The server sent a {text}" in err, err
    assert kib < baseline_kib + 64 * 1024, f"peak {kib} KiB against {baseline_kib} KiB for a plain refusal"
    if isinstance(greeting, Flood):
        # The client stopped reading at once: what it took is the kernel's buffers, not more.
        assert greeting.sent < 32 * 1024 * 1024, greeting.sent
    # Nothing that came after the lie was acted on (the client may hang up before the server has
    # read the last command it sent).
    assert "DATA" not in srv.commands
    if stage == "ST_CONNECTED":
        assert not any(c.startswith("MAIL") for c in srv.commands), srv.commands


def test_junk_greeting_reaches_the_user_without_control_bytes(fake, send):
    junk = b"554 \x1b[31mno\x07 \x00service\there\x7f \xc2\x9bx \xff end\r\n"
    srv = fake([junk], answer_all)
    res = send(srv.port, "--from", FROM, "--to", TO, "--body", "Hello", "--reply-timeout", "5", timeout=30)
    assert res.code == 1
    # Escape, bell, NUL, DEL and the C1 control go; the tab becomes a blank, the stray byte a "?".
    assert "554 [31mno service here x ? end\n" in res.err, repr(res.err)
    assert all(ch >= " " or ch == "\n" for ch in res.err), repr(res.err)


def b64(text):
    return base64.b64encode(text.encode()).decode()


def test_log_keeps_credentials_out_and_its_own_text_whole(smtpd, send, certs, tmp_path):
    # A one-letter user name once turned "State" into "Stat'Username'" wherever the letter stood.
    srv = smtpd(tls_context=certs.good, require_starttls=True, auth=True, auth_require_tls=True, user="e",
                password=PASSWORD)
    log = tmp_path / "session.log"
    res = send(srv.port, "--auth", "--user", "e", "--password", "wrong-" + PASSWORD, "--from", FROM, "--to", TO,
               "--body", "Hello", "--log", log, server="localhost")
    assert res.code == 1 and "Stage: ST_PASS" in res.err, res.err
    text = log.read_bytes().decode("latin-1")
    assert "State: ST_PASS" in text and "State: ST_ERROR" in text and "Stat'Username'" not in text
    for secret in ("wrong-" + PASSWORD, b64("e"), b64("wrong-" + PASSWORD)):
        assert secret not in text, f"{secret!r} reached the log"
    assert "--> 'Username' 'CRLF'" in text and "--> 'Password' 'CRLF'" in text


@pytest.mark.parametrize("route", ["implicit", "starttls", "none"])
def test_auth_plain_only_inside_tls(smtpd, send, certs, tmp_path, route):
    options = dict(auth=True, auth_exclude_mechanism=["LOGIN"])
    args = []
    if route == "implicit":
        srv = smtpd(implicit_tls=certs.good, auth_require_tls=False, **options)
        args = ["--ssl"]
    elif route == "starttls":
        srv = smtpd(tls_context=certs.good, require_starttls=True, auth_require_tls=True, **options)
    else:
        srv = smtpd(auth_require_tls=False, **options)
    log = tmp_path / "session.log"
    res = send(srv.port, *args, "--auth", "--user", USER, "--password", PASSWORD, "--from", FROM, "--to", TO,
               "--body", "Hello", "--log", log, "--reply-timeout", "10", server="localhost")
    text = log.read_bytes().decode("latin-1")
    if route == "none":  # no TLS at all: nothing of AUTH is sent, whatever the mechanism
        assert res.code == 1 and "the password was not sent" in res.err, res.err
        assert "result: permanent (the server offers no encryption)" in res.out
        assert srv.store.logins == [] and srv.store.messages == []
        assert "--> AUTH" not in text
        return
    assert res.code == 0, res.err
    assert [(mech, tls) for mech, _, tls in srv.store.logins] == [("PLAIN", True)]
    assert srv.store.messages[0].login == USER.encode()
    assert "--> AUTH PLAIN 'Username' 'Password' 'CRLF'" in text
    for secret in (USER, PASSWORD, base64.b64encode(f"\0{USER}\0{PASSWORD}".encode()).decode()):
        assert secret not in text, f"{secret!r} reached the log"
