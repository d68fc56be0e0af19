"""The built-in SMTP client end to end: pw_smtp_send (startSmtpJob) against Debian's aiosmtpd, plain,
with AUTH LOGIN, over implicit TLS and STARTTLS; a scripted fake for stalls, dropped connections and
odd read boundaries. Every message received must parse cleanly and carry its attachments intact."""

import base64
import os
from email import policy
from email.parser import BytesParser

import pytest

from fakeserver import CLOSE, STALL
from smtpserver import PASSWORD, USER, free_port

FROM = "Postwarden Test <sender@example.org>"
TO = ["Anna Rossi <anna@example.org>", "bob@example.org"]
CC = ["Carla <carla@example.org>"]
BCC = ["Hidden <hidden@example.org>"]

# Servers that would take AUTH in the clear switch aiosmtpd's TLS requirement off on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:Requiring AUTH while not requiring TLS")


def recipients_args(to=TO, cc=CC, bcc=BCC):
    args = []
    for flag, entries in (("--to", to), ("--cc", cc), ("--bcc", bcc)):
        for entry in entries:
            args += [flag, entry]
    return args


def parse(content):
    msg = BytesParser(policy=policy.default).parsebytes(content)
    for part in msg.walk():
        assert not part.defects, f"defects in {part.get_content_type()}: {part.defects}"
    return msg


@pytest.fixture
def attachments(tmp_path):
    binary = tmp_path / "data.bin"
    binary.write_bytes(os.urandom(150_000) + b"\r\n.\r\n" + bytes(range(256)))  # an end-of-data lookalike
    text = tmp_path / "notes.txt"
    text.write_bytes(b".starts with a dot\r\n..two dots\r\n.\r\nlast line without break")
    return [binary, text]


def check_message(received, attachments, body_start="Hello"):
    msg = parse(received.content)
    assert "carla@example.org" in msg["CC"]
    assert "hidden@example.org" not in received.content.decode("latin-1")  # blind copies: envelope only
    files = {part.get_filename(): part.get_payload(decode=True) for part in msg.iter_attachments()}
    assert files == {path.name: path.read_bytes() for path in attachments}
    assert msg.get_body(("plain",)).get_content().startswith(body_start)
    return msg


def test_plain_delivery_with_copies_and_attachments(smtpd, send, attachments):
    srv = smtpd()
    body = "Hello,\r\n.a line beginning with a dot\r\n.\r\nbye"
    res = send(srv.port, "--from", FROM, *recipients_args(), "--subject", "Report of the day",
               "--body", body, *[a for path in attachments for a in ("--file", path)])
    assert res.code == 0, res.err
    [received] = srv.store.messages
    assert received.mail_from == "sender@example.org"
    # main, copy, blind copy, each in its own order
    assert received.rcpt_tos == ["anna@example.org", "bob@example.org", "carla@example.org", "hidden@example.org"]
    msg = check_message(received, attachments)
    assert msg["Subject"] == "Report of the day"
    assert ".a line beginning with a dot\n.\nbye" in msg.get_body(("plain",)).get_content().replace("\r\n", "\n")


def test_auth_login_and_a_log_without_credentials(smtpd, send, certs, tmp_path):
    srv = smtpd(tls_context=certs.good, require_starttls=True, auth=True, auth_require_tls=True)
    log = tmp_path / "session.log"
    res = send(srv.port, "--auth", "--user", USER, "--password", PASSWORD, "--from", FROM, "--to", TO[0],
               "--body", "Hello", "--log", log, server="localhost")
    assert res.code == 0, res.err
    [received] = srv.store.messages
    assert received.login == USER.encode()
    assert [(mech, tls) for mech, _, tls in srv.store.logins] == [("LOGIN", True)]
    text = log.read_bytes().decode("latin-1")
    assert "'Username'" in text and "'Password'" in text and "AUTH LOGIN" in text
    for secret in (USER, PASSWORD):
        for form in (secret, base64.b64encode(secret.encode()).decode()):
            assert form not in text, f"{form!r} reached the log"
    # log line format: MM/DD/YYYY HH:MM:SS: items each followed by a tab, CR LF
    first = text.split("\r\n")[0]
    assert first[2] == "/" and first[5] == "/" and first[10] == " " and first[19:21] == ": " and first.endswith("\t")


def test_refused_password_fails_at_st_pass(smtpd, send, certs):
    srv = smtpd(tls_context=certs.good, require_starttls=True, auth=True, auth_require_tls=True)
    res = send(srv.port, "--auth", "--user", USER, "--password", "wrong", "--from", FROM, "--to", TO[0],
               "--body", "Hello", server="localhost")
    assert res.code == 1
    assert "Stage: ST_PASS" in res.err and "IP Address: 127.0.0.1" in res.err and "535" in res.err
    assert srv.store.messages == []


def test_auth_with_empty_password_fails_without_sending_auth(smtpd, send):
    srv = smtpd(auth=True, auth_require_tls=False)
    res = send(srv.port, "--auth", "--user", USER, "--from", FROM, "--to", TO[0], "--body", "Hello")
    assert res.code == 1 and "Stage: ST_INIT" in res.err
    assert srv.store.logins == []


def test_implicit_tls(smtpd, send, certs, attachments):
    # aiosmtpd counts only STARTTLS as TLS for auth_require_tls; here TLS is there from the first byte.
    srv = smtpd(implicit_tls=certs.good, auth=True, auth_require_tls=False)
    res = send(srv.port, "--ssl", "--auth", "--user", USER, "--password", PASSWORD, "--from", FROM,
               *recipients_args(), "--body", "Hello over TLS", *[a for p in attachments for a in ("--file", p)],
               server="localhost")
    assert res.code == 0, res.err
    [received] = srv.store.messages
    assert received.tls
    check_message(received, attachments)


def test_starttls_upgrade_before_credentials(smtpd, send, certs, tmp_path):
    srv = smtpd(tls_context=certs.good, require_starttls=True, auth=True, auth_require_tls=True)
    log = tmp_path / "session.log"
    res = send(srv.port, "--auth", "--user", USER, "--password", PASSWORD, "--from", FROM, "--to", TO[0],
               "--body", "Hello", "--log", log, server="localhost")
    assert res.code == 0, res.err
    [received] = srv.store.messages
    assert received.tls
    assert [(mech, tls) for mech, _, tls in srv.store.logins] == [("LOGIN", True)]
    text = log.read_text(errors="replace")
    assert text.index("--> STARTTLS") < text.index("--> AUTH LOGIN")


def test_starttls_without_authentication(smtpd, send, certs):
    srv = smtpd(tls_context=certs.good, require_starttls=True)
    res = send(srv.port, "--from", FROM, "--to", TO[0], "--body", "Hello", server="localhost")
    assert res.code == 0, res.err
    assert srv.store.messages[0].tls


@pytest.mark.parametrize("mode", ["implicit", "starttls"])
def test_untrusted_certificate_fails_readably(smtpd, send, certs, mode):
    if mode == "implicit":
        srv = smtpd(implicit_tls=certs.bad, auth=True)
        args = ["--ssl"]
    else:
        srv = smtpd(tls_context=certs.bad, require_starttls=True, auth=True)
        args = []
    res = send(srv.port, *args, "--auth", "--user", USER, "--password", PASSWORD, "--from", FROM, "--to", TO[0],
               "--body", "Hello", server="localhost")
    assert res.code == 1
    assert "TLS handshake failed" in res.err and "certificate" in res.err.lower(), res.err
    assert srv.store.logins == [] and srv.store.messages == []


def test_refused_recipient_stops_before_data(smtpd, send):
    srv = smtpd()
    srv.store.refuse.add("bob@example.org")
    res = send(srv.port, "--from", FROM, "--to", TO[0], "--to", TO[1], "--to", "third@example.org",
               "--body", "Hello")
    assert res.code == 1
    assert "Stage: ST_RCPTTO" in res.err and "550 5.1.1 No such user here" in res.err
    assert srv.store.messages == []


def test_ssl_route_splits_copy_markers(smtpd, send, certs):
    srv = smtpd(implicit_tls=certs.good)
    res = send(srv.port, "--cdo", "--from", FROM, "--to", "A <a@example.org>", "--to", "B <CC:b@example.org>",
               "--to", "C <bcc:c@example.org>", "--subject", "  padded  ", "--body", "Hello", server="localhost")
    assert res.code == 0, res.err
    [received] = srv.store.messages
    assert received.rcpt_tos == ["a@example.org", "b@example.org", "c@example.org"]
    msg = parse(received.content)
    assert "b@example.org" in msg["CC"] and "c@example.org" not in str(msg)
    assert msg["Subject"] == "padded"


def test_refused_before_connecting(fake, send, tmp_path):
    srv = fake([b"220 fake ESMTP\r\n"], lambda line: [b"250 OK\r\n"])
    for bad in ("Eve <eve@example.org\r\nRCPT TO:x@y>", "Eve <eve@exa<mple.org>", "eve@example.org\nDATA"):
        res = send(srv.port, "--from", FROM, "--to", bad, "--body", "Hello")
        assert res.code == 1 and "line break or an angle bracket" in res.err
    res = send(srv.port, "--from", "", "--to", TO[0])
    assert res.code == 1 and "No sender was specified" in res.err
    res = send(25, "--from", FROM, "--to", TO[0], server="no-such-host.invalid")
    assert res.code == 1 and "Server 'no-such-host.invalid', IP '0.0.0.0'" in res.err
    assert srv.connections == 0


def test_connection_refused(send):
    res = send(free_port(), "--from", FROM, "--to", TO[0], "--body", "Hello")
    assert res.code == 1
    assert "Stage: ST_INIT" in res.err and "Could not establish connection to" in res.err


# ---- faults only a scripted server produces ----

def scripted(replies):
    """Answers by command verb; the message end by '<end of data>'."""
    def answer(line):
        verb = line.split(" ")[0].split(":")[0].upper() if line != "<end of data>" else line
        default = {"DATA": [b"354 go ahead\r\n"], "QUIT": [b"221 bye\r\n"]}.get(verb, [b"250 OK\r\n"])
        return replies.get(verb, default)
    return answer


@pytest.mark.parametrize("stage,replies,greeting", [
    ("ST_INIT", {}, STALL),
    ("ST_CONNECTED", {"EHLO": STALL}, [b"220 fake ESMTP\r\n"]),
    ("ST_SENT", {"<end of data>": STALL}, [b"220 fake ESMTP\r\n"]),
])
def test_silent_server_times_out(fake, send, stage, replies, greeting):
    srv = fake(greeting, scripted(replies))
    res = send(srv.port, "--from", FROM, "--to", TO[0], "--body", "Hello", "--reply-timeout", "1",
               "--data-timeout", "1.5", timeout=30)
    assert res.code == 1
    assert f"Stage: {stage}" in res.err and "Time-out" in res.err, res.err


@pytest.mark.parametrize("stage,replies", [
    ("ST_CONNECTED", {"EHLO": CLOSE}),
    ("ST_RCPTTO", {"RCPT": CLOSE}),
    ("ST_SENT", {"<end of data>": CLOSE}),
])
def test_dropped_connection_fails(fake, send, stage, replies):
    srv = fake([b"220 fake ESMTP\r\n"], scripted(replies))
    res = send(srv.port, "--from", FROM, "--to", TO[0], "--body", "Hello", "--reply-timeout", "5", timeout=30)
    assert res.code == 1
    assert f"Stage: {stage}" in res.err and "closed the connection" in res.err, res.err


def test_odd_read_boundaries_and_line_ends(fake, send, certs):
    # Greeting in three reads (the first ending inside the code), lone LF and lone CR line ends, a
    # bare-code final line, a challenge cut after its first digit, QUIT answered 502.
    srv = fake([b"22", b"0-first line\r\n220-sec", b"ond ESMTP\n220 last\r"], scripted({
        "EHLO": [b"250-fake\r250-8BITMIME\n250-STARTTLS\r\n250 AUTH LOGIN\r\n"],
        "STARTTLS": [b"220 go ahead\r\n"],
        "AUTH": [b"334 VXNlcm5hbWU6\r\n"],
        base64.b64encode(USER.encode()).decode().upper(): [b"3", b"34 UGFzc3dvcmQ6\r\n"],
        base64.b64encode(PASSWORD.encode()).decode().upper(): [b"235 ok\r\n"],
        "RSET": [b"250\r\n"],
        "MAIL": [b"250-sender\r\n", b"250\r\n"],
        "DATA": [b"354 go ahead\r\n"],
        "<end of data>": [b"250 ", b"queued\r\n"],
        "QUIT": [b"502 not here\r\n"],
    }), tls=certs.good)
    res = send(srv.port, "--auth", "--user", USER, "--password", PASSWORD, "--from", FROM, "--to", TO[0],
               "--body", "Hello", "--reply-timeout", "5", timeout=30, server="localhost")
    assert res.code == 0, res.err
    b64 = lambda s: base64.b64encode(s.encode()).decode()
    ehlo = "EHLO " + srv.commands[0][5:]
    assert srv.commands == [
        ehlo, "STARTTLS", ehlo, "AUTH LOGIN", b64(USER), b64(PASSWORD), "RSET",
        "MAIL FROM:<sender@example.org> BODY=8BITMIME", "RCPT TO:<anna@example.org>", "DATA", "<end of data>",
        "QUIT"]
    parse(srv.data[:-3].replace(b"\r\n..", b"\r\n."))


def test_unreadable_attachment_is_permanent_and_ends_no_message(fake, send, tmp_path):
    # Reading /proc/self/mem from its start fails (EIO) although it is a regular file: the message
    # cannot be composed, the data is never ended, and the job waits for the user.
    good = tmp_path / "good.txt"
    good.write_bytes(b"fine")
    srv = fake([b"220 fake ESMTP\r\n"], scripted({}))
    res = send(srv.port, "--from", FROM, "--to", TO[0], "--body", "Hello", "--file", good, "--file",
               "/proc/self/mem", "--reply-timeout", "5", timeout=30)
    assert res.code == 1
    assert "result: permanent (attachment missing)" in res.out, res.out
    assert "Stage: ST_DATA" in res.err and "/proc/self/mem" in res.err, res.err
    assert "<end of data>" not in srv.commands and srv.data == b""


def test_helo_without_esmtp_and_a_second_ehlo(fake, send):
    # No "ESMTP" in the greeting: HELO; refused with 500: one EHLO; refused too: fails at ST_RESET.
    srv = fake([b"220 old server esmtp in small letters\r\n"],
               scripted({"HELO": [b"500 what\r\n"], "EHLO": [b"502 no\r\n"]}))
    res = send(srv.port, "--from", FROM, "--to", TO[0], "--body", "Hello", "--reply-timeout", "5", timeout=30)
    assert res.code == 1 and "Stage: ST_RESET" in res.err
    assert [c.split(" ")[0] for c in srv.commands] == ["HELO", "EHLO"]


def secret_forms(user, password):
    """The password as it would go out in AUTH LOGIN or PLAIN, and the user name's LOGIN form."""
    b64 = lambda b: base64.b64encode(b).decode().encode()
    return [password.encode(), b64(password.encode()), b64(user.encode()),
            b64(b"\0" + user.encode() + b"\0" + password.encode())]


def test_starttls_stripped_sends_no_credentials(fake, send, tmp_path):
    # An EHLO reply without STARTTLS (a server without it, or someone on the path who took the line
    # out) gets neither AUTH nor any form of the credentials, however much AUTH it offers; the
    # job waits for the user rather than being tried again.
    srv = fake([b"220 fake ESMTP\r\n"], scripted({"EHLO": [b"250-fake\r\n250-8BITMIME\r\n250 AUTH LOGIN PLAIN\r\n"]}))
    log = tmp_path / "session.log"
    res = send(srv.port, "--auth", "--user", USER, "--password", PASSWORD, "--from", FROM, "--to", TO[0],
               "--body", "Hello", "--log", log, "--reply-timeout", "5", timeout=30)
    assert res.code == 1
    assert "result: permanent (the server offers no encryption)" in res.out, res.out
    assert "the password was not sent" in res.err, res.err
    assert [c.split(" ")[0] for c in srv.commands] == ["EHLO"]
    assert b"AUTH" not in srv.received
    for form in secret_forms(USER, PASSWORD):
        assert form not in srv.received + log.read_bytes(), f"{form!r} left the program"


def test_auth_refused_after_user_fails_instead_of_waiting(fake, send, certs):
    srv = fake([b"220 fake ESMTP\r\n"], scripted({
        "EHLO": [b"250-fake\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n"],
        "STARTTLS": [b"220 go ahead\r\n"],
        "AUTH": [b"334 VXNlcm5hbWU6\r\n"],
        base64.b64encode(USER.encode()).decode().upper(): [b"535 no such user\r\n"],
    }), tls=certs.good)
    res = send(srv.port, "--auth", "--user", USER, "--password", PASSWORD, "--from", FROM, "--to", TO[0],
               "--body", "Hello", "--reply-timeout", "5", timeout=30, server="localhost")
    assert res.code == 1 and "Stage: ST_USER" in res.err and "535 no such user" in res.err


def log_items(path):
    """The session log as lists of items: 'MM/DD/YYYY HH:MM:SS: ' + items each ended by a tab, CR LF."""
    lines = []
    for line in path.read_bytes().decode("latin-1").split("\r\n"):
        if line[19:21] == ": " and line.endswith("\t"):
            lines.append(line[21:-1].split("\t"))
    return lines


def test_session_log_names_commands_and_message_parts(fake, send, tmp_path):
    # Each command's line carries the state it was written in: the old one, but the new one for
    # DATA and QUIT; the message parts are logged in state 5 (ST_DATA), the missing file not at all.
    report, notes, gone = tmp_path / "Report.PDF", tmp_path / "notes.txt", tmp_path / "gone.txt"
    report.write_bytes(os.urandom(70_000))
    notes.write_bytes(b"")
    srv = fake([b"220 fake ESMTP\r\n"], scripted({}))
    log = tmp_path / "session.log"
    res = send(srv.port, "--from", FROM, "--to", TO[0], "--cc", CC[0], "--body", "Hello", "--client", "pc.example",
               "--file", report, "--file", gone, "--file", notes, "--log", log, "--reply-timeout", "5", timeout=30)
    assert res.code == 0, res.err
    said = [tuple(items) for items in log_items(log) if len(items) == 2 and items[1].startswith(("-->", "---"))]
    assert said == [
        ("0", "--- Connecting to 127.0.0.1 ---"),
        ("0", "--> EHLO pc.example 'CRLF'"),
        ("1", "--> MAIL FROM:<sender@example.org> 'CRLF'"),
        ("3", "--> RCPT TO:<anna@example.org> 'CRLF'"),
        ("4", "--> RCPT TO:<carla@example.org> 'CRLF'"),
        ("5", "--> DATA 'CRLF'"),
        ("5", "--> 'Plain Text Mail Headers' 'CRLF'"),
        ("5", f"--> 'NextPart Attachment Header' {report} 'CRLF'"),
        ("5", f"--> 'NextPart Attachment File MIME' {report} 'CRLF'"),
        ("5", f"--> 'NextPart Attachment Header' {notes} 'CRLF'"),
        ("5", f"--> 'NextPart Attachment File MIME' {notes} 'CRLF'"),
        ("5", "--> 'NextPart End' 'CRLF'"),
        ("7", "--> QUIT 'CRLF'"),
    ]
    names = [part.get_filename() for part in parse(srv.data[:-3]).iter_attachments()]
    assert names == ["Report.PDF", "notes.txt"]
