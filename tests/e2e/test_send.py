"""The road of one file on the real program: dropped into a watched folder, archived or marked,
and delivered to a real SMTP server (Debian's aiosmtpd), over plain SMTP and over STARTTLS with
AUTH LOGIN."""
import email
import email.policy
import glob
import io
import os
import zipfile

from pwhome import after_more_scans, wait_for, write_ini

USER, PASSWORD = "scanner@example.org", "pa ss;word"


def folders(home):
    inbox, archive = os.path.join(home.root, "inbox"), os.path.join(home.root, "archive")
    os.makedirs(inbox)
    os.makedirs(archive)
    return inbox, archive


def mime(message):
    return email.message_from_bytes(message.content, policy=email.policy.default)


def attachment_of(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    assert not msg.defects
    parts = [p for p in msg.iter_attachments()]
    assert len(parts) == 1
    for part in msg.walk():
        assert not part.defects
    return msg, parts[0]


def test_dropped_file_is_archived_and_arrives(home, smtpd):
    srv = smtpd()
    store, port = srv.store, srv.port
    inbox, archive = folders(home)
    write_ini(home.ini, f"""[Options]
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
    received = store.messages[0]
    raw = received.content
    assert received.mail_from == "scanner@example.org"
    assert sorted(received.rcpt_tos) == ["anna@example.org", "audit@example.org", "office@example.org"]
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
    after_more_scans(store, os.path.join(inbox, "later{}.pdf"))
    assert [m["Subject"] for m in map(mime, store.messages)].count("Scan invoice 7.pdf") == 1, "sent once only"
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=5)


def test_marked_file_goes_once_over_starttls_with_login(home, smtpd, certs):
    srv = smtpd(tls_context=certs.good, require_starttls=True, auth=True, user=USER, password=PASSWORD)
    store, port = srv.store, srv.port
    inbox, _ = folders(home)
    write_ini(home.ini, f"""[Options]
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
    p = home.start(SSL_CERT_FILE=str(certs.ca))
    assert wait_for(lambda: store.messages, timeout=20), home.output(p)
    received = store.messages[0]
    assert received.tls and received.login == USER.encode()
    assert received.rcpt_tos == ["anna@example.org"]
    _, part = attachment_of(received.content)
    assert part.get_payload(decode=True) == b"a;b\r\n1;2\r\n"
    # The file stays, its marker beside it; neither goes out again at later ticks.
    marker = os.path.join(inbox, "report.csv.Postwarden")
    assert os.path.exists(os.path.join(inbox, "report.csv")) and os.path.exists(marker)
    with open(marker, "rb") as f:
        content = f.read()
    # The last line names the file the marker covers: another file renamed over it is new.
    st = os.lstat(os.path.join(inbox, "report.csv"))
    assert content.endswith(b"Body   : see attachment\r\nFile id: %d:%d\r\n\x1a" % (st.st_dev, st.st_ino))
    assert b"report.csv has been processed by Postwarden 2.6 -2-" in content
    later = after_more_scans(store, os.path.join(inbox, "later{}.csv"))
    assert sorted(m["Subject"] for m in map(mime, store.messages)) == sorted(["report.csv", *later])
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=5)


def outbox_files(home):
    """Every file in the outbox folder (in the default XDG data folder of the run's HOME)."""
    [outbox] = glob.glob(os.path.join(home.home, ".local", "share", "postwarden", "Outbox*"))
    return [f for f in glob.glob(os.path.join(outbox, "**"), recursive=True) if os.path.isfile(f)]


def test_zip_lives_with_its_mail_in_the_outbox_and_goes_once_delivered(home, smtpd):
    srv = smtpd()
    store, port = srv.store, srv.port
    inbox, _ = folders(home)
    write_ini(home.ini, f"""[Options]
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
    msg, part = attachment_of(store.messages[0].content)
    assert part.get_filename() in ("one.zip", "two.zip")
    with zipfile.ZipFile(io.BytesIO(part.get_content())) as z:
        assert {n: z.read(n) for n in z.namelist()} == {"one.txt": b"one.txt" * 100, "two.txt": b"two.txt" * 100}
    # Handed over: the archive went with its outbox job, and none was left in the temporary folder.
    assert wait_for(lambda: outbox_files(home) == [], timeout=5), outbox_files(home)
    assert glob.glob(os.path.join(home.root, "*.zip")) == []
    # SIGTERM ends the run the way a close request does.
    p.terminate()
    assert wait_for(lambda: p.poll() is not None, timeout=5)
    assert p.returncode == 0
    assert sorted(os.listdir(inbox)) == ["one.txt", "one.txt.Postwarden", "two.txt", "two.txt.Postwarden"]
