"""The road of one file on the real program: dropped into a watched folder, archived or marked,
and delivered to a real SMTP server (Debian's aiosmtpd), over plain SMTP and over STARTTLS with
AUTH LOGIN."""
import email
import email.policy
import os
import socket
import ssl
import subprocess
import time

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

from pwhome import wait_for

USER, PASSWORD = "scanner@example.org", "pa ss;word"


class Store:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content,
                              session.ssl is not None, session.authenticated))
        return "250 OK"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def server(tmp_path):
    started = []

    def start(tls=False):
        store = Store()
        port = free_port()
        options = {}
        ca = None
        if tls:
            d = tmp_path / "ca"
            d.mkdir()
            run = lambda *a: subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True)
            run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
                "-keyout", "ca.key", "-out", "ca.pem")
            (d / "ext").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
            run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "srv.key",
                "-out", "srv.csr")
            run("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", "ext", "-out", "srv.pem")
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(d / "srv.pem", d / "srv.key")

            def check(server, session, envelope, mechanism, auth_data):
                ok = (isinstance(auth_data, LoginPassword) and auth_data.login == USER.encode()
                      and auth_data.password == PASSWORD.encode())
                return AuthResult(success=ok, handled=False)

            options = dict(tls_context=ctx, require_starttls=True, authenticator=check, auth_required=True)
            ca = str(d / "ca.pem")
        c = Controller(store, hostname="127.0.0.1", port=port, **options)
        c.start()
        started.append(c)
        return store, port, ca

    yield start
    for c in started:
        c.stop()


def write_ini(home, body):
    os.makedirs(os.path.dirname(home.ini), exist_ok=True)
    with open(home.ini, "wb") as f:
        f.write(body.replace("\n", "\r\n").encode())


def folders(home):
    inbox, archive = os.path.join(home.root, "inbox"), os.path.join(home.root, "archive")
    os.makedirs(inbox)
    os.makedirs(archive)
    return inbox, archive


def attachment_of(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    assert not msg.defects
    parts = [p for p in msg.iter_attachments()]
    assert len(parts) == 1
    for part in msg.walk():
        assert not part.defects
    return msg, parts[0]


def test_dropped_file_is_archived_and_arrives(home, server):
    store, port, _ = server()
    inbox, archive = folders(home)
    write_ini(home, f"""[Options]
Mode=0
Timer=0.5
DelayMsg=0.1
ArchiveRoot={archive}/
EMailClient=SMTP|Scanner <scanner@example.org>|127.0.0.1|{port}|.F.|||.F.
[FileMail]
Path-1={inbox}/*.pdf
Addr-1=Anna Rossi <anna@example.org>; Office <CC:office@example.org>; <BCC:audit@example.org>
Subj-1=Scan [FILENP]
Body-1=Forwarded by [PROG][CR]It was [FILE][CR]Now [AFILE]
Show-1=.F.
Zip-1=.F.
Multi-1=.F.
""")
    payload = os.urandom(200_000)
    with open(os.path.join(inbox, "invoice 7.pdf"), "wb") as f:
        f.write(payload)
    with open(os.path.join(inbox, "notes.txt"), "w") as f:
        f.write("not watched")
    p = home.start()
    assert wait_for(lambda: store.messages, timeout=20), home.output(p)
    sender, rcpts, raw, _, _ = store.messages[0]
    assert sender == "scanner@example.org"
    assert sorted(rcpts) == ["anna@example.org", "audit@example.org", "office@example.org"]
    msg, part = attachment_of(raw)
    assert msg["Subject"] == "Scan invoice 7.pdf"
    assert "office@example.org" in msg["CC"]
    assert "audit" not in raw.decode("ascii", "replace")
    assert part.get_filename() == "invoice 7.pdf"
    assert part.get_content() == payload
    body = msg.get_body(preferencelist=("plain",)).get_content()
    assert f"It was {inbox}/invoice 7.pdf" in body
    assert f"Now {archive}/invoice 7.pdf" in body
    # The file left the watched folder for the archive; the other file stayed.
    assert sorted(os.listdir(inbox)) == ["notes.txt"]
    with open(os.path.join(archive, "invoice 7.pdf"), "rb") as f:
        assert f.read() == payload
    time.sleep(1.5)
    assert len(store.messages) == 1, "sent once only"
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=5)


def test_marked_file_goes_once_over_starttls_with_login(home, server):
    store, port, ca = server(tls=True)
    inbox, _ = folders(home)
    write_ini(home, f"""[Options]
Mode=1
Timer=0.5
DelayMsg=0.1
EMailClient=SMTP|Scanner <scanner@example.org>|127.0.0.1|{port}|.T.|{USER}|{PASSWORD}|.F.
[FileMail]
Path-1={inbox}/*
Addr-1=Anna <anna@example.org>
Subj-1=[FILENP]
Body-1=see attachment
Show-1=.F.
""")
    with open(os.path.join(inbox, "report.csv"), "w") as f:
        f.write("a;b\r\n1;2\r\n")
    p = home.start(SSL_CERT_FILE=ca)
    assert wait_for(lambda: store.messages, timeout=20), home.output(p)
    _, rcpts, raw, tls, authenticated = store.messages[0]
    assert tls and authenticated
    assert rcpts == ["anna@example.org"]
    _, part = attachment_of(raw)
    assert part.get_payload(decode=True) == b"a;b\r\n1;2\r\n"
    # The file stays, its marker beside it; neither goes out again at later ticks.
    marker = os.path.join(inbox, "report.csv.Postwarden")
    assert os.path.exists(os.path.join(inbox, "report.csv")) and os.path.exists(marker)
    with open(marker, "rb") as f:
        content = f.read()
    assert content.endswith(b"Body   : see attachment\r\n\x1a")
    assert b"report.csv has been processed by Postwarden 2.6 -2-" in content
    time.sleep(2.5)
    assert len(store.messages) == 1
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=5)


def test_zip_made_in_temp_folder_is_deleted_when_the_program_ends(home, server):
    store, port, _ = server()
    inbox, _ = folders(home)
    write_ini(home, f"""[Options]
Mode=1
Timer=0.5
DelayMsg=0.1
EMailClient=SMTP|Scanner <scanner@example.org>|127.0.0.1|{port}|.F.|||.F.
[FileMail]
Path-1={inbox}/*.txt
Addr-1=Anna <anna@example.org>
Subj-1=[AFILE]
Show-1=.F.
Zip-1=.T.
Multi-1=.T.
""")
    for name in ("one.txt", "two.txt"):
        with open(os.path.join(inbox, name), "w") as f:
            f.write(name * 100)
    p = home.start()
    assert wait_for(lambda: store.messages, timeout=20), home.output(p)
    msg, part = attachment_of(store.messages[0][2])
    assert part.get_filename() in ("one.zip", "two.zip")
    archive = os.path.join(home.root, part.get_filename())  # TMPDIR of the run
    assert os.path.exists(archive)
    # SIGTERM ends the run the way a close request does: temporary files go.
    p.terminate()
    assert wait_for(lambda: p.poll() is not None, timeout=5)
    assert p.returncode == 0
    assert not os.path.exists(archive)
    assert sorted(os.listdir(inbox)) == ["one.txt", "one.txt.Postwarden", "two.txt", "two.txt.Postwarden"]
