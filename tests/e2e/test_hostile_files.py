"""Hostile and odd files on the real program: in mode 1 a file that another user swaps for a link to
a private file, or for a pipe, after the program found and marked it is never mailed in its place;
a name too long for its marker is told once and left alone; a ZIP of private files stays private."""
import os
import time

import pytest
from aiosmtpd.controller import Controller

from pwhome import wait_for, write_ini
from smtpserver import Store, free_port

SECRET = b"SECRET private content"


def write_row_ini(home, inbox, port, *, mode=1, zip_=".F.", multi=".F.", archive=""):
    body = f"""[Options]
Mode={mode}
Timer=0.3
DelayMsg=0.01
RetryMinutes=0.01
ArchiveRoot={archive}
EMailClient=SMTP|Scanner <scanner@example.org>|127.0.0.1|{port}|.F.|||.F.
[FileMail]
Path-1={inbox}/*.txt
Addr-1=Anna <anna@example.org>
Subj-1=[FILENP]
Body-1=see attachment
Show-1=.F.
Zip-1={zip_}
Multi-1={multi}
"""
    write_ini(home.ini, body)


def records(home):
    outbox = os.path.join(home.home, ".local", "share", "postwarden", "Outbox")
    out = []
    for name in sorted(os.listdir(outbox)) if os.path.isdir(outbox) else []:
        if name.endswith(".job"):
            try:
                with open(os.path.join(outbox, name)) as f:
                    out.append(dict(line.partition("=")[::2] for line in f.read().splitlines()))
            except FileNotFoundError:
                pass
    return out


def drop(path, content):
    with open(path, "wb") as f:
        f.write(content)
    old = time.time() - 60
    os.utime(path, (old, old))


@pytest.mark.parametrize("swap", ["link", "fifo"])
def test_file_swapped_while_its_mail_waits_is_never_sent_in_its_place(home, swap):
    inbox = os.path.join(home.root, "inbox")
    os.makedirs(inbox)
    private = os.path.join(home.root, "private.txt")
    with open(private, "wb") as f:
        f.write(SECRET)
    os.chmod(private, 0o600)
    port = free_port()  # the server is down while the file is found and marked
    write_row_ini(home, inbox, port)
    report = os.path.join(inbox, "report.txt")
    drop(report, b"the real report")
    p = home.start(stderr_file=os.path.join(home.root, "stderr"))
    assert wait_for(lambda: any(int(r.get("attempts", 0)) >= 1 for r in records(home)), timeout=15), home.output(p)
    assert os.path.exists(report + ".Postwarden")

    # Another user with write access to the folder swaps the file, then the server comes up.
    new = os.path.join(inbox, ".swap")
    if swap == "link":
        os.symlink(private, new)
    else:
        os.mkfifo(new)
    os.rename(new, report)
    store = Store()
    controller = Controller(store, hostname="127.0.0.1", port=port)
    controller.start()
    try:
        assert wait_for(lambda: [r["state"] for r in records(home)] == ["held"], timeout=15), home.output(p)
        time.sleep(1.5)  # several retry periods: nothing more goes out
        assert all(SECRET not in m.content for m in store.messages)
        assert store.messages == []
    finally:
        controller.stop()
    [rec] = records(home)
    assert rec["reason"] == "attachment replaced", rec
    assert rec["error"].startswith(f"{report}: not the file that was found"), rec
    # Told once the notice of the failed attempt has had its ten seconds.
    told = f"{report}: not the file that was found"
    assert wait_for(lambda: told in home.said(p), timeout=30), home.output(p)


def test_long_name_is_told_once_and_zip_of_private_files_stays_private(home, smtpd):
    srv = smtpd()
    inbox = os.path.join(home.root, "inbox")
    os.makedirs(inbox)
    write_row_ini(home, inbox, srv.port, zip_=".T.", multi=".T.")
    long_name = os.path.join(inbox, "\u00e9" * 122 + ".txt")  # 248 bytes: no room for ".Postwarden"
    drop(long_name, b"long")
    modes = {}
    for name in ("a.txt", "b.txt"):
        drop(os.path.join(inbox, name), name.encode() * 50)
        os.chmod(os.path.join(inbox, name), 0o600)

    # The ZIP's mode while it waits in the outbox, seen from outside.
    outbox = os.path.join(home.home, ".local", "share", "postwarden", "Outbox")

    private_folders = {}

    def zip_seen():
        for folder, _, files in os.walk(outbox) if os.path.isdir(outbox) else []:
            if os.path.basename(folder).startswith(".pw-zip-"):
                # The ZIP is made in a private folder before it gets its mode: what is inside
                # counts only through the folder's own mode.
                try:
                    private_folders[folder] = os.stat(folder).st_mode & 0o777
                except FileNotFoundError:
                    pass
                continue
            for f in files:
                if f.endswith(".zip"):
                    try:
                        modes[f] = os.stat(os.path.join(folder, f)).st_mode & 0o777
                    except FileNotFoundError:
                        pass
        return bool(srv.store.messages)

    p = home.start()
    assert wait_for(zip_seen, timeout=20, step=0.005), home.output(p)
    time.sleep(1.5)  # several ticks find the long name again
    stderr = home.output(p)
    assert len(srv.store.messages) == 1
    assert modes and all(m == 0o600 for m in modes.values()), modes
    assert all(m == 0o700 for m in private_folders.values()), private_folders
    told = [line for line in stderr.splitlines() if "too long for a marker file" in line]
    assert len(told) == 1, stderr
    assert os.path.exists(long_name) and not os.path.exists(long_name + ".Postwarden")
    # No temporary ZIP anywhere: not in the temporary folder, not beside the outbox.
    assert [f for f in os.listdir(home.root) if f.endswith(".zip") or f.startswith(".pw-")] == []
