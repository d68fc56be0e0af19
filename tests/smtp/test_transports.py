"""The machine's own mail tools, driven as the program drives them (pw_sys_send):

- unseen: a real msmtp, reached as `sendmail` through PATH, delivering to a real aiosmtpd;
- shown: the real xdg-email with a recording mailto handler registered in a temporary
  XDG_DATA_HOME, and a recording `thunderbird` first on PATH;
- the result codes: tools missing, a failing or hanging sendmail, a cancelled compose.

Every child runs with a small, explicit environment so that the desktop this runs on (if any) plays
no part.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import threading
import urllib.parse
from email import policy
from email.parser import BytesParser
from pathlib import Path

import pytest

BUILD_DIR = os.environ.get("PW_BUILD_DIR", "")
DRIVER = Path(BUILD_DIR) / "pw_sys_send"
MSMTP = shutil.which("msmtp")
XDG_EMAIL = shutil.which("xdg-email")

HOSTILE_SUBJECT = "Re: a,b 'q' \"dq\" = x', y=1 \u00fc\u65e5\u672c \\n back --bcc=evil@x.org"
HOSTILE_NAMES = ["a,b'c \"d\" =\u00fc.txt", "',x=y.pdf", "-compose.txt"]
BODY = "Gr\u00fc\u00dfe,\nline two\n.\n..\nend \u20ac"


def recorder(path, out):
    """An executable that writes its arguments, as hex bytes in JSON, to `out` and exits with
    $REC_EXIT (0 when unset)."""
    path.write_text("#!/usr/bin/python3\nimport json, os, sys\n"
                    f"open({str(out)!r}, 'w').write(json.dumps([os.fsencode(a).hex() for a in sys.argv[1:]]))\n"
                    "sys.exit(int(os.environ.get('REC_EXIT', '0')))\n")
    path.chmod(0o755)


def recorded(out):
    return [bytes.fromhex(a).decode() for a in json.loads(out.read_text())]


def run(env, *args, timeout=120):
    assert BUILD_DIR, "PW_BUILD_DIR must name the build folder"
    assert DRIVER.exists(), f"{DRIVER} is not built"
    proc = subprocess.Popen([str(DRIVER), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env)
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out.decode(), err.decode()


def base_env(tmp_path, path):
    env = {"PATH": os.pathsep.join(map(str, path)), "HOME": str(tmp_path), "LANG": "C.UTF-8",
           "QT_QPA_PLATFORM": "offscreen", "TMPDIR": str(tmp_path)}
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    return env


def thunderbird_fields(arg):
    """Thunderbird's own reading of a -compose argument: pairs split at commas outside quotes; a
    quote opens right after "=" and closes before a "," or the end; a quoted value is taken as it
    is, an unquoted one percent-decoded; the first of two equal names wins."""
    data, quote, sep = "", "", "\x01"
    for i, ch in enumerate(arg):
        nxt = arg[i + 1] if i + 1 < len(arg) else ""
        prev = arg[i - 1] if i else ""
        if ch == quote and nxt in (",", ""):
            quote = ""
            data += ch
        elif ch in "'\"" and prev == "=":
            if not quote:
                quote = ch
            data += ch
        elif ch == ",":
            data += ch if quote else sep
        else:
            data += ch
    fields = {}
    for pair in reversed(data.split(sep)):
        if "=" not in pair:
            continue
        name, value = pair.split("=", 1)
        if len(value) >= 2 and value[0] == value[-1] == "'":
            fields[name] = value[1:-1]
        else:
            fields[name] = urllib.parse.unquote(value, errors="strict")
    return fields


# ---- unseen: sendmail ----

@pytest.fixture
def msmtp_bin(tmp_path, smtpd):
    """A bin folder whose `sendmail` is msmtp with its own configuration, and the server it sends to
    (no size limit: one test sends 100 MiB)."""
    if not MSMTP:
        pytest.skip("msmtp is not installed (scripts/install-deps)")
    server = smtpd(data_size_limit=None)
    conf = tmp_path / "msmtprc"
    conf.write_text(f"account default\nhost 127.0.0.1\nport {server.port}\nauth off\ntls off\n"
                    "from sender@example.org\n")
    conf.chmod(0o600)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "sendmail").write_text(f"#!/bin/sh\nexec {MSMTP} -C {conf} \"$@\"\n")
    (bin_dir / "sendmail").chmod(0o755)
    return bin_dir, server


def test_sendmail_delivers_every_field_and_keeps_blind_copies_out_of_the_headers(tmp_path, msmtp_bin):
    bin_dir, server = msmtp_bin
    files = []
    for i, name in enumerate(HOSTILE_NAMES):
        f = tmp_path / name
        f.write_bytes(os.urandom(3000 + i) + b"\r\n.\r\n")
        files.append(f)
    body = tmp_path / "body.txt"
    body.write_text(BODY, encoding="utf-8")
    args = ["--to-named", "Doe, John \"JD\"", "to@example.org", "--cc", "cc@example.org",
            "--bcc", "hidden@example.org", "--subject", HOSTILE_SUBJECT, "--body-file", body]
    for f in files:
        args += ["--file", f]
    code, out, err = run(base_env(tmp_path, [bin_dir, "/usr/bin", "/bin"]), "--deliver", *args)
    assert (code, out) == (0, "result: sent\n"), err

    assert len(server.store.messages) == 1
    got = server.store.messages[0]
    assert sorted(got.rcpt_tos) == ["cc@example.org", "hidden@example.org", "to@example.org"]
    assert b"hidden@example.org" not in got.content
    msg = BytesParser(policy=policy.default).parsebytes(got.content)
    assert msg["To"].addresses[0].display_name == "Doe, John \"JD\""
    assert msg["To"].addresses[0].addr_spec == "to@example.org"
    assert str(msg["Cc"]) == "cc@example.org"
    assert msg["Bcc"] is None
    assert msg["From"].addresses[0].addr_spec == "sender@example.org"  # written by msmtp
    assert str(msg["Subject"]) == HOSTILE_SUBJECT
    parts = list(msg.iter_parts())
    # A lone "." and ".." arrive as written: sendmail -oi takes no dot-stuffing.
    assert parts[0].get_content().replace("\r\n", "\n").rstrip("\n") == BODY
    assert [p.get_filename() for p in parts[1:]] == HOSTILE_NAMES
    assert [p.get_payload(decode=True) for p in parts[1:]] == [f.read_bytes() for f in files]


def peak_kib(env, tmp_path, *args):
    """Runs the driver to its end and returns (exit code, stdout, stderr, peak memory in KiB of the
    driver and the sendmail it waited for)."""
    out, err = tmp_path / "out.txt", tmp_path / "err.txt"
    with open(out, "wb") as fout, open(err, "wb") as ferr:
        proc = subprocess.Popen([str(DRIVER), *map(str, args)], stdout=fout, stderr=ferr, env=env)
        killer = threading.Timer(300, proc.kill)
        killer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            killer.cancel()
    return os.waitstatus_to_exitcode(status), out.read_text(), err.read_text(), usage.ru_maxrss


def own_peak(err):
    return int(re.search(r"^peak-kib: (\d+)$", err, re.M).group(1))


def test_sendmail_streams_a_large_attachment(tmp_path, msmtp_bin):
    bin_dir, server = msmtp_bin
    big = tmp_path / "big.bin"
    digest = hashlib.sha256()
    with open(big, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(100):
            chunk = bytes([i]) + block[1:]
            digest.update(chunk)
            f.write(chunk)
    env = base_env(tmp_path, [bin_dir, "/usr/bin", "/bin"])
    # A sanitizer build keeps freed memory in quarantine: keep that small, and measure against what
    # a one-line mail needs in the same build.
    env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
    code, out, err, _ = peak_kib(env, tmp_path, "--deliver", "--to", "to@example.org", "--subject", "small")
    assert (code, out) == (0, "result: sent\n"), err
    base_kib = own_peak(err)
    code, out, err, tree_kib = peak_kib(env, tmp_path, "--deliver", "--to", "to@example.org", "--subject", "big",
                                        "--file", big)
    assert (code, out) == (0, "result: sent\n"), err
    kib = own_peak(err)
    # wait4 counts the largest of the driver and the sendmail it waited for; the driver says its own.
    assert kib <= tree_kib
    assert kib - base_kib < 32 * 1024, f"{base_kib} KiB for a small mail, {kib} KiB for 100 MiB"
    if b"__asan_init" not in DRIVER.read_bytes():  # a plain build: the bound itself
        assert kib < 64 * 1024, f"peak memory {kib} KiB"
    msg = BytesParser(policy=policy.default).parsebytes(server.store.messages[1].content)
    data = list(msg.iter_attachments())[0].get_payload(decode=True)
    assert len(data) == 100 << 20 and hashlib.sha256(data).hexdigest() == digest.hexdigest()


@pytest.mark.parametrize("script, result, alert", [
    # What the MTA said reaches the outbox and the alert; 75 (EX_TEMPFAIL) is worth another try.
    ("echo 'fatal: no relay host' >&2; echo 'second line' >&2; exit 69",
     "result: permanent (refused): MAPI E-Mail error 69: sendmail exit status 69: fatal: no relay host / second line",
     "MAPI E-Mail error 69"),
    ("echo 'queue full' >&2; exit 75",
     "result: transient: MAPI E-Mail error 75: sendmail exit status 75: queue full", "MAPI E-Mail error 75"),
    # 1 would read as "cancelled": it becomes the generic failure 2.
    ("exit 1", "result: permanent (refused): MAPI E-Mail error 2: sendmail exit status 1", "MAPI E-Mail error 2"),
    # Hangs without reading: ended after the idle time, tried again later.
    ("exec sleep 30", "result: transient: MAPI E-Mail error 75: sendmail did not finish within 1 s",
     "MAPI E-Mail error 75"),
])
def test_failing_sendmail(tmp_path, script, result, alert):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "sendmail").write_text("#!/bin/sh\n" + script + "\n")
    (bin_dir / "sendmail").chmod(0o755)
    env = base_env(tmp_path, [bin_dir, "/usr/bin", "/bin"])
    mail = ["--to", "to@example.org", "--subject", "s", "--idle-ms", "1000"]
    code, out, err = run(env, "--deliver", *mail)
    assert (code, out.strip()) == (1, result), err
    # The same failure on the windowed path: the alert with the code (no xdg-email on this PATH).
    code, out, err = run(base_env(tmp_path, [bin_dir, "/bin"]), "--method", "MAPI", *mail)
    assert out.strip() == "code: " + alert.split()[-1]
    assert alert in err


@pytest.mark.parametrize("option", ["--to", "--cc", "--bcc"])
def test_recipient_that_reads_as_an_option_never_reaches_sendmail(tmp_path, option):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    out = tmp_path / "args.json"
    recorder(bin_dir / "sendmail", out)
    env = base_env(tmp_path, [bin_dir, "/usr/bin", "/bin"])
    code, stdout, err = run(env, "--deliver", "--to", "to@example.org", option, "-oQ/tmp/x@example.org",
                            "--subject", "s")
    assert code == 1, (stdout, err)
    assert "-oQ/tmp/x@example.org" in stdout and "not handed to sendmail" in stdout
    assert not out.exists(), recorded(out)


# ---- shown: Thunderbird and xdg-email ----

def test_thunderbird_compose_carries_hostile_fields_unchanged(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    out = tmp_path / "args.json"
    recorder(bin_dir / "thunderbird", out)
    files = []
    for name in HOSTILE_NAMES:
        (tmp_path / name).write_bytes(b"x")
        files += ["--file", tmp_path / name]
    body = tmp_path / "body.txt"
    body.write_text(BODY + "\n',subject='injected", encoding="utf-8")
    code, stdout, err = run(base_env(tmp_path, [bin_dir, "/usr/bin", "/bin"]), "--method", "", "--show",
                            "--to", "a@x.org", "--to-named", "O'Brien, Pat", "p@x.org", "--cc", "c@x.org",
                            "--bcc", "b@x.org", "--subject", HOSTILE_SUBJECT, "--body-file", body, *files,
                            "--wait-file", out)
    assert (code, stdout) == (0, "outlook: started\n"), err
    args = recorded(out)
    assert args[0] == "-compose" and len(args) == 2
    fields = thunderbird_fields(args[1])
    assert fields.pop("format") == "2"
    urls = fields.pop("attachment").split(",")
    assert [urllib.parse.unquote(u.removeprefix("file://"), errors="strict") for u in urls] == \
        [str(tmp_path / n) for n in HOSTILE_NAMES]
    assert fields == {"to": "a@x.org,\"O'Brien, Pat\" <p@x.org>", "cc": "c@x.org", "bcc": "b@x.org",
                      "subject": HOSTILE_SUBJECT, "body": BODY + "\n',subject='injected"}


@pytest.fixture
def xdg_env(tmp_path):
    """xdg-email's generic path: no desktop named, a display present, the mailto handler a recording
    program registered as the default in the temporary XDG folders."""
    if not XDG_EMAIL:
        pytest.skip("xdg-email is not installed (scripts/install-deps)")
    data, conf = tmp_path / "data", tmp_path / "config"
    (data / "applications").mkdir(parents=True)
    conf.mkdir()
    out = tmp_path / "handler.json"
    recorder(tmp_path / "handler", out)
    (data / "applications" / "pw-test-mail.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Recorder\n"
        f"Exec={tmp_path / 'handler'} %u\nMimeType=x-scheme-handler/mailto;\n")
    (conf / "mimeapps.list").write_text("[Default Applications]\nx-scheme-handler/mailto=pw-test-mail.desktop\n")
    env = base_env(tmp_path, ["/usr/bin", "/bin"])
    env.update(XDG_DATA_HOME=str(data), XDG_CONFIG_HOME=str(conf), XDG_DATA_DIRS=str(tmp_path / "none"),
               DISPLAY=":99")
    return env, out


def test_xdg_email_hands_exact_fields_to_the_mail_client(tmp_path, xdg_env):
    env, out = xdg_env
    f = tmp_path / HOSTILE_NAMES[0]
    f.write_bytes(b"x")
    body = tmp_path / "body.txt"
    body.write_text(BODY + "\nback\\slash &x=1", encoding="utf-8")
    code, stdout, err = run(env, "--method", "MAPI", "--show", "--to", "a@x.org", "--cc", "c@x.org",
                            "--bcc", "b@x.org", "--subject", HOSTILE_SUBJECT, "--body-file", body, "--file", f)
    assert (code, stdout) == (0, "code: 0\n"), err
    (url,) = recorded(out)
    assert url.startswith("mailto:?")
    fields = urllib.parse.parse_qs(url.removeprefix("mailto:?"), keep_blank_values=True, strict_parsing=True,
                                   errors="strict")
    assert fields == {"to": ["a@x.org"], "cc": ["c@x.org"], "bcc": ["b@x.org"], "subject": [HOSTILE_SUBJECT],
                      "body": [(BODY + "\nback\\slash &x=1").replace("\n", "\r\n")], "attach": [str(f)]}
    assert "alert" not in err.lower()


def test_cancelled_compose_gives_one_and_no_alert(tmp_path, xdg_env):
    env, out = xdg_env
    env["REC_EXIT"] = "1"  # the mail client ends without taking the mail
    code, stdout, err = run(env, "--method", "MAPI", "--show", "--to", "a@x.org", "--subject", "s")
    assert stdout == "code: 1\n", err
    assert out.exists()
    assert "MAPI E-Mail error" not in err


def test_no_tool_at_all_gives_minus_one_and_the_outbox_keeps_the_mail(tmp_path):
    if any(os.access(p, os.X_OK) for p in ("/usr/sbin/sendmail", "/usr/lib/sendmail")):
        pytest.skip("this machine has a system sendmail")
    env = base_env(tmp_path, [tmp_path])  # nothing on PATH: no thunderbird, xdg-email or sendmail
    code, stdout, err = run(env, "--method", "", "--show", "--to", "a@x.org", "--subject", "s")
    assert stdout == "code: -1\n", err
    assert "MAPI E-Mail error" not in err
    code, stdout, err = run(env, "--deliver", "--method", "", "--to", "a@x.org", "--subject", "s")
    assert (code, stdout) == (1, "result: permanent (no mail method available): MAPI E-Mail error -1: "
                                 "no sendmail found\n"), err
