"""The error handler in the real program: a fault provoked in a child process (an exception from an
event handler, abort, a null dereference) leaves an error log with its sections, and the next start
mails it to support with the configuration attached, the password taken out."""
import email
import email.policy
import os
import signal
import stat

import pytest

from pwhome import BINARY, wait_for, write_ini

PASSWORD = "Err0r-Log-Secret"
SECTIONS = ["Application\r\n===========\r\n", "\r\nStack Calls\r\n===========\r\n", "\r\nSystem\r\n======\r\n",
            "\r\nVariables in use\r\n================\r\n", "\r\nLinked RDDs\r\n===========\r\n",
            "\r\nDataBases in use\r\n================\r\n", "\r\nClasses in use:\r\n===============\r\n",
            "\r\nMemory Analysis\r\n===============\r\n"]

# fault: (exit status, words of the error description, a routine the call chain must name)
FAULTS = {
    "throw": (1, "unhandled exception: test fault from an event handler", "Application::notify"),
    "abort": (-signal.SIGABRT, "SIGABRT", "scheduleTestFault"),
    "segv": (-signal.SIGSEGV, "SIGSEGV", "scheduleTestFault"),
}


def configure(home, port):
    write_ini(home.ini, f"""[Options]
Timer=30
SupportEmail=help@example.org
EMailClient=SMTP|Watcher <watcher@example.org>|127.0.0.1|{port}|.F.|watcher|{PASSWORD}|.F.
[FileMail]
Path-1={home.root}/inbox/*.pdf
Addr-1=A <a@example.org>
""")


def log_path(home):
    return os.path.join(home.home, ".local", "share", "postwarden", "PWAError.Log")  # the user's data folder


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_fault_leaves_a_log_and_the_next_start_mails_it(home, smtpd, fault):
    status, description, routine = FAULTS[fault]
    srv = smtpd()
    configure(home, srv.port)

    crashed = home.run(timeout=60, POSTWARDEN_TEST_FAULT=fault)
    assert crashed.returncode == status, crashed.stderr
    with open(log_path(home), "rb") as f:
        raw = f.read()
    assert raw.endswith(b"\x1a")
    log = raw[:-1].decode()
    assert "\n" not in log.replace("\r\n", "")  # CR LF lines only
    at = 0
    for heading in SECTIONS:
        found = log.find(heading, at)
        assert found >= at, f"{heading!r} missing or out of order:\n{log}"
        at = found
    assert "\r\n   Error description: " in log and description in log
    assert f"\r\n   Size: {os.path.getsize(BINARY):>9,} bytes\r\n" in log
    calls = [line for line in log.split("\r\n") if line.startswith("   Called from: ")]
    assert calls and all(" => " in line for line in calls)
    assert any(routine in line for line in calls), "\n".join(calls)

    # The next start finds the log of this same build and mails it with the configuration.
    p = home.start()
    assert wait_for(lambda: srv.store.messages, timeout=30), home.output(p)
    received = srv.store.messages[0]
    assert received.rcpt_tos == ["help@example.org"]
    raw_mail = received.content
    msg = email.message_from_bytes(raw_mail, policy=email.policy.default)
    assert msg["Subject"] == "Postwarden Error Notification"
    body = msg.get_body(preferencelist=("plain",)).get_content()
    assert body.startswith("During last execution Postwarden was terminated abnormally.")
    assert f"Error        : {log_path(home)}" in body
    contents = [part.get_payload(decode=True) for part in msg.iter_attachments()]
    assert len(contents) == 2
    logs = [c for c in contents if c.startswith(b"Application\r\n")]
    configs = [c for c in contents if b"[Options]" in c]
    assert logs and logs[0] == raw
    assert configs and b"EMailClient=SMTP|Watcher <watcher@example.org>|127.0.0.1|" in configs[0]
    assert b"|watcher||.F." in configs[0]
    assert PASSWORD.encode() not in raw_mail
    # The log is gone a few seconds later; the program runs on.
    assert wait_for(lambda: not os.path.exists(log_path(home)), timeout=15)
    assert p.poll() is None
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=10)


def test_log_of_another_build_is_dropped_without_mail(home, smtpd):
    srv = smtpd()
    configure(home, srv.port)
    os.makedirs(os.path.dirname(log_path(home)), exist_ok=True)
    with open(log_path(home), "wb") as f:
        f.write(b"Application\r\n   Size:         1 bytes\r\n\x1a")
    p = home.start()
    assert wait_for(lambda: not os.path.exists(log_path(home)), timeout=15), home.output(p)
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=10)
    assert srv.store.messages == []


def test_the_log_name_in_the_shared_temporary_folder_is_neither_written_nor_read(home, smtpd):
    srv = smtpd()
    configure(home, srv.port)
    planted = os.path.join(home.root, "PWAError.Log")  # the run's TMPDIR, where the log used to be
    victim = os.path.join(home.root, "victim.txt")
    with open(victim, "wb") as f:
        f.write(b"another user's file")
    os.symlink(victim, planted)

    crashed = home.run(timeout=60, POSTWARDEN_TEST_FAULT="segv")
    assert crashed.returncode == -signal.SIGSEGV, crashed.stderr
    assert os.path.islink(planted) and open(victim, "rb").read() == b"another user's file"
    assert stat.S_IMODE(os.stat(log_path(home)).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(log_path(home))).st_mode) == 0o700

    # A log of this very build planted there is not mailed, nor removed: only ours goes.
    os.unlink(planted)
    with open(planted, "wb") as f:
        f.write(f"Application\r\nplanted\r\n   Size: {os.path.getsize(BINARY):>9,} bytes\r\n\x1a".encode())
    p = home.start()
    assert wait_for(lambda: not os.path.exists(log_path(home)), timeout=15), home.output(p)
    assert wait_for(lambda: srv.store.messages, timeout=30), home.output(p)
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=10)
    assert len(srv.store.messages) == 1
    assert b"planted" not in srv.store.messages[0].content
    assert os.path.exists(planted)
