"""Messages from the MIME composer, read back the way a receiving mail program reads them.

pw_mime_dump writes the DATA text exactly as the session puts it onto the wire before its closing
CR LF "." CR LF; the helper below undoes the SMTP transparency like a server, then Python's email
package (policy.default) parses the result.
"""

import datetime
import email.header
import os
import random
import re
import subprocess
from email import policy
from email.parser import BytesParser
from pathlib import Path

import pytest

BUILD_DIR = os.environ.get("PW_BUILD_DIR", "")
DUMP = Path(BUILD_DIR) / "pw_mime_dump"

HEADER_ORDER = ["From", "To", "CC", "Subject", "Message-Id", "Date", "MIME-Version", "X-MSMail-Priority",
                "X-MimeOLE", "X-Priority", "X-Mailer", "Content-Type"]


def dump(*args):
    assert BUILD_DIR, "PW_BUILD_DIR must name the build folder"
    assert DUMP.exists(), f"{DUMP} is not built"
    return subprocess.run([str(DUMP), "--date", "2014-03-05T09:07:03", "--gmt-minutes", "330",
                           "--client", "PC-Office", *map(str, args)], capture_output=True, timeout=60)


def receive(wire):
    """What a server stores: stuffed dots taken off (RFC 5321 4.5.2)."""
    assert wire.endswith(b"\r\n")
    assert wire.count(b"\n") == wire.count(b"\r\n") and wire.count(b"\r") == wire.count(b"\r\n"), "bare CR or LF"
    lines = wire.split(b"\r\n")
    assert b"." not in lines, "a lone dot would end the data early"
    assert all(len(line) <= 998 for line in lines)
    return b"\r\n".join(line[1:] if line.startswith(b".") else line for line in lines)


# The one liberty taken on purpose: an attachment name that cannot go as it is (not ASCII, looks like
# an encoded word, too long for a line) goes as RFC 2231 filename* and, for mail readers that know
# only name=, as encoded words inside the quoted name= of Content-Type. The parser notes that (it
# still decodes the name); nothing else may be noted.
NAME_WORD_DEFECTS = {"encoded word inside quoted string", "missing trailing whitespace after encoded-word"}


def parse(wire):
    msg = BytesParser(policy=policy.default).parsebytes(receive(wire))
    for part in msg.walk():
        assert part.defects == [], part.defects
        raw = dict(part.raw_items())
        for name, value in part.items():
            defects = {str(d) for d in getattr(value, "defects", ())}
            if name == "Content-Type" and 'name="=?utf-8?B?' in raw[name]:
                defects -= NAME_WORD_DEFECTS
            assert not defects, (name, defects)
    return msg


def attachments(msg):
    return {part.get_filename(): (part.get_content_type(), part.get_payload(decode=True))
            for part in msg.iter_attachments()}


def test_ascii_message_reads_back(tmp_path):
    report = tmp_path / "report.txt"
    report.write_bytes(b"line one\r\n.line two\r\n")
    image = tmp_path / "scan.png"
    image.write_bytes(random.Random(5).randbytes(300_000))  # several pieces of Base64
    pdf = tmp_path / "Report.PDF"
    pdf.write_bytes(b"%")
    empty = tmp_path / "empty.log"
    empty.write_bytes(b"")
    body = "Hello,\n.\n..two dots\n.\r\nend"
    proc = dump("--from", "Postwarden Robot <robot@example.com>",
                "--to", "Anna Bianchi <anna@example.com>", "--to", "bob@example.com",
                "--cc", "Carla Verdi <carla@example.com>", "--bcc", "Hidden Person <hidden@example.com>",
                "--subject", "Files from Inbox", "--body", body,
                "--file", report, "--file", image, "--file", pdf, "--file", empty)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.isascii()
    msg = parse(proc.stdout)

    assert list(msg.keys()) == HEADER_ORDER
    assert msg["From"].addresses[0].addr_spec == "robot@example.com"
    assert msg["From"].addresses[0].display_name == "Postwarden Robot"
    assert [(a.display_name, a.addr_spec) for a in msg["To"].addresses] == [
        ("Anna Bianchi", "anna@example.com"), ("", "bob@example.com")]
    assert [(a.display_name, a.addr_spec) for a in msg["CC"].addresses] == [("Carla Verdi", "carla@example.com")]
    assert msg["Subject"] == "Files from Inbox"
    assert msg["Date"].datetime == datetime.datetime(
        2014, 3, 5, 9, 7, 3, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30)))
    assert msg["Message-Id"].startswith("<20140305090703") and msg["Message-Id"].endswith("@pc-office>")
    assert b"hidden" not in proc.stdout.lower() and "Bcc" not in msg

    text = msg.get_body(preferencelist=("plain",))
    assert text["Content-Transfer-Encoding"] == "7bit"
    assert text.get_content().replace("\r\n", "\n") == body.replace("\r\n", "\n") + "\n"
    assert attachments(msg) == {
        "report.txt": ("text/plain", report.read_bytes()),
        "scan.png": ("image/png", image.read_bytes()),
        "Report.PDF": ("application/pdf", b"%"),
        "empty.log": ("text/plain", b""),
    }


@pytest.mark.parametrize("eight_bit", [False, True], ids=["quoted-printable", "8bit"])
def test_utf8_texts_read_back(tmp_path, eight_bit):
    name = "été – rapport € n°1.txt"
    attached = tmp_path / name
    attached.write_bytes(b"contenuto\n")
    subject = "Résumé de la semaine: " + "àèìòù€" * 12  # long enough for several encoded words
    body = "Caffè corretto\n.punto iniziale\n" + "ñ" * 120 + "\nfine"
    proc = dump("--from", "Zoë Ünal <zoe@example.com>", "--to", "José Ñúñez <jose@example.com>",
                "--to", "\"Müller, Jörg\" <joerg@example.com>", "--subject", subject, "--body", body,
                "--file", attached, *(["--8bit"] if eight_bit else []))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.isascii() != eight_bit  # raw UTF-8 only in the body, only when allowed
    head = proc.stdout.split(b"\r\n\r\n", 1)[0]
    assert head.isascii()
    msg = parse(proc.stdout)

    assert msg["Subject"] == subject
    assert msg["From"].addresses[0].display_name == "Zoë Ünal"
    assert [(a.display_name, a.addr_spec) for a in msg["To"].addresses] == [
        ("José Ñúñez", "jose@example.com"), ("Müller, Jörg", "joerg@example.com")]
    text = msg.get_body(preferencelist=("plain",))
    assert text.get_content_charset() == "utf-8"
    assert text["Content-Transfer-Encoding"] == ("8bit" if eight_bit else "quoted-printable")
    assert text.get_content().replace("\r\n", "\n") == body + "\n"
    assert attachments(msg) == {name: ("text/plain", b"contenuto\n")}


def test_line_breaks_in_header_texts_become_blanks(tmp_path):
    attached = tmp_path / "a\nb.txt"
    attached.write_bytes(b"x")
    proc = dump("--from", "Robot <robot@example.com>", "--to", "Anna\r\nBcc: evil@example.com <anna@example.com>",
                "--subject", "Hi\r\nBcc: evil@example.com", "--body", "one\ntwo\r.\n", "--file", attached)
    assert proc.returncode == 0, proc.stderr
    msg = parse(proc.stdout)
    assert "Bcc" not in msg
    assert msg["Subject"] == "Hi  Bcc: evil@example.com"
    assert [a.addr_spec for a in msg["To"].addresses] == ["anna@example.com"]
    assert attachments(msg) == {"a b.txt": ("text/plain", b"x")}
    assert msg.get_body(preferencelist=("plain",)).get_content() == "one\r\ntwo\r\n.\r\n\r\n"


def test_message_without_attachments(tmp_path):
    proc = dump("--from", "robot@example.com", "--to", "anna@example.com", "--subject", "", "--body", "Hi")
    assert proc.returncode == 0, proc.stderr
    msg = parse(proc.stdout)
    assert not msg.is_multipart()
    assert msg.get_content().rstrip("\r\n") == "Hi"


def test_unreadable_attachment_fails(tmp_path):
    loop = tmp_path / "loop.pdf"
    os.symlink(tmp_path / "loop2.pdf", loop)
    os.symlink(loop, tmp_path / "loop2.pdf")
    proc = dump("--from", "robot@example.com", "--to", "anna@example.com", "--body", "Hi", "--file", loop)
    assert proc.returncode == 1
    assert str(loop).encode() in proc.stderr
    assert not re.search(rb"\r\n--[-\w]{36}--\r\n", proc.stdout)  # the message was not completed


def test_specials_in_names_and_long_lines_read_back(tmp_path):
    recipients = [f"Recipient {i} <r{i}@example.com>" for i in range(60)]
    body = "short\n" + "word " * 400 + "\n.end"
    proc = dump("--from", "Mario R. Rossi <mario@example.com>", "--to", "Anna (Office) <anna@example.com>",
                "--to", "a>b <b@example.com>", *sum((["--cc", r] for r in recipients), []),
                "--subject", "Long", "--body", body)
    assert proc.returncode == 0, proc.stderr
    assert max(map(len, proc.stdout.split(b"\r\n"))) <= 998
    msg = parse(proc.stdout)
    assert msg["From"].addresses[0].display_name == "Mario R. Rossi"
    assert [(a.display_name, a.addr_spec) for a in msg["To"].addresses] == [
        ("Anna (Office)", "anna@example.com"), ("a>b", "b@example.com")]
    assert [a.addr_spec for a in msg["CC"].addresses] == [f"r{i}@example.com" for i in range(60)]
    assert msg["Content-Transfer-Encoding"] == "quoted-printable"
    # The body's own line break, then the empty line that comes before the end of the data.
    assert msg.get_content().replace("\r\n", "\n") == body + "\n\n"


def encoded_display_names(msg, field):
    """Address -> display name for the entries whose name is encoded words. Python's address parser
    before gh-128110 keeps the blank between two encoded words of a display name, which RFC 2047 6.2
    says to ignore (and the Subject parser does ignore); decode_header follows the RFC."""
    raw = dict(msg.raw_items())[field].replace("\r\n", "")
    words = r"=\?utf-8\?B\?[A-Za-z0-9+/=]*\?="
    found = re.findall(rf"({words}(?:\s+{words})*)\s+<([^>]+)>", raw)
    return {addr: "".join(part.decode(charset) for part, charset in email.header.decode_header(phrase))
            for phrase, addr in found}


def header_lines(wire):
    return wire.split(b"\r\n\r\n", 1)[0].split(b"\r\n")


def test_long_headers_fold_and_read_back(tmp_path):
    names = ", ".join(f"scan_{i:04d}_Rechnung.pdf" for i in range(60))
    subjects = [
        "Files [" + names + "]",                                 # ASCII, about 1,600 characters
        "Fichiers reçus [" + names.replace("Rechnung", "Übersicht") + "] – fin",
        "Big " + "w" * 1500 + " end  with\ttabs ",                # one word longer than any line
        "=?utf-8?B?SW52b2ljZQ==?= is not an encoded word",
    ]
    long_file = tmp_path / ("Verbale della riunione del consiglio di amministrazione " * 3 + "ò.pdf")
    long_file.write_bytes(b"%PDF")
    recipients = [f"\"Ufficio {i}, Milano\" <u{i}@example.com>" for i in range(30)]
    recipients += ["Zoë " + "Ünal" * 40 + " <zoe@example.com>", "x" * 1200 + " <x@example.com>"]  # too long for a line
    for subject in subjects:
        proc = dump("--from", "Robot <robot@example.com>", *sum((["--to", r] for r in recipients), []),
                    "--cc", "Carla <carla@example.com>", "--subject", subject, "--body", "Hi", "--file", long_file)
        assert proc.returncode == 0, proc.stderr
        lines = header_lines(proc.stdout)
        assert max(map(len, lines)) <= 78, max(lines, key=len)
        part_head = proc.stdout.split(b"\r\n\r\n")[4].split(b"\r\n")
        assert max(map(len, part_head)) <= 78, part_head
        msg = parse(proc.stdout)
        assert msg["Subject"] == subject
        assert [(a.display_name, a.addr_spec) for a in msg["To"].addresses][:30] == [
            (f"Ufficio {i}, Milano", f"u{i}@example.com") for i in range(30)]
        assert [a.addr_spec for a in msg["To"].addresses][30:] == ["zoe@example.com", "x@example.com"]
        assert encoded_display_names(msg, "To") == {
            "zoe@example.com": "Zoë " + "Ünal" * 40, "x@example.com": "x" * 1200}
        assert attachments(msg) == {long_file.name: ("application/pdf", b"%PDF")}


@pytest.mark.parametrize("raw_name, arrives_as", [
    (b"=?utf-8?B?SW52b2ljZQ==?=.txt", "=?utf-8?B?SW52b2ljZQ==?=.txt"),  # not "Invoice.txt"
    (b"Fattura =?iso-8859-1?Q?x?= n.1.txt", "Fattura =?iso-8859-1?Q?x?= n.1.txt"),
    (b"caf\xe9 r\xe9sum\xe9 \xa4.txt", "café résumé ¤.txt"),  # not UTF-8: each such byte as ISO-8859-1
    (b"ok \xc3\xa9 \xe2\x82.txt", "ok é â\x82.txt"),  # valid sequences kept, a cut-off one converted
    ("è€".encode() * 50 + b".txt", "è€" * 50 + ".txt"),  # 250 bytes: RFC 2231 sections
], ids=["encoded-word", "encoded-word-inside", "latin-1", "mixed", "long-utf-8"])
def test_file_names_arrive_as_they_are(tmp_path, raw_name, arrives_as):
    path = os.path.join(os.fsencode(tmp_path), raw_name)
    with open(path, "wb") as f:
        f.write(b"data")
    proc = dump("--from", "robot@example.com", "--to", "anna@example.com", "--body", "Hi",
                "--subject", os.fsdecode(raw_name), "--file", os.fsdecode(path))
    assert proc.returncode == 0, proc.stderr
    assert max(map(len, proc.stdout.split(b"\r\n"))) <= 78
    msg = parse(proc.stdout)
    assert msg["Subject"] == arrives_as  # the subject's bytes are read the same way
    (part,) = msg.iter_attachments()
    assert part.get_filename() == arrives_as
    assert part["Content-Type"].params["name"] == arrives_as
    assert part.get_payload(decode=True) == b"data"


def test_attachment_that_is_not_the_file_found_fails(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_bytes(b"private")
    found = tmp_path / "found.txt"
    found.write_bytes(b"scanned")
    st = found.stat()
    found_id = f"{st.st_dev}:{st.st_ino}"
    os.symlink(secret, tmp_path / "link.txt")
    os.mkfifo(tmp_path / "fifo.txt")
    other = tmp_path / "other.txt"
    other.write_bytes(b"other")
    cases = [("link.txt", [], "is a link"), ("fifo.txt", [], "is not a regular file"),
             ("other.txt", ["--file-id", found_id], "was replaced since it was found")]
    for name, extra, why in cases:
        path = tmp_path / name
        proc = dump("--from", "robot@example.com", "--to", "anna@example.com", "--body", "Hi",
                    "--file", found, "--file-id", found_id, "--file", path, *extra)
        assert proc.returncode == 1, (name, proc.stderr)
        assert proc.stderr.decode().strip() == f"Attachment could not be read: {path} ({why})"
        assert b"cHJpdmF0ZQ" not in proc.stdout
    # Renamed over the found file: what the scan saw is gone, so the message is refused.
    os.replace(other, found)
    proc = dump("--from", "robot@example.com", "--to", "anna@example.com", "--file", found, "--file-id", found_id)
    assert proc.returncode == 1 and b"was replaced since it was found" in proc.stderr


def test_boundary_differs_per_message_and_text_cannot_close_it(tmp_path):
    attached = tmp_path / "a.txt"
    attached.write_bytes(b"x")
    first = dump("--from", "robot@example.com", "--to", "anna@example.com", "--body", "Hi", "--file", attached)
    boundary = re.search(rb'boundary="([^"]+)"', first.stdout).group(1)
    assert re.fullmatch(rb"-{12}[A-Za-z0-9_-]{24}", boundary)
    # A text that quotes the last message's frame is only text in the next one.
    body = (b"--" + boundary + b"\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n--" + boundary + b"--\r\n").decode()
    proc = dump("--from", "robot@example.com", "--to", "anna@example.com", "--body", body, "--file", attached)
    assert proc.returncode == 0, proc.stderr
    assert re.search(rb'boundary="([^"]+)"', proc.stdout).group(1) != boundary
    msg = parse(proc.stdout)
    assert msg.get_body(preferencelist=("plain",)).get_content().replace("\r\n", "\n") == body.replace("\r\n", "\n") + "\n"
    assert attachments(msg) == {"a.txt": ("text/plain", b"x")}
