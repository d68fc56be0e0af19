"""Files still being written, on the real program with a real SMTP server: a writer that pauses
longer than the quiet period gets its file mailed whole, and a file dropped into a watched folder
goes within a few seconds even when the scan timer ticks every 30."""
import email
import email.policy
import glob
import os
import time

from pwhome import after_more_scans, wait_for, write_ini


def start_watching(home, port, timer, delay):
    inbox, archive = os.path.join(home.root, "inbox"), os.path.join(home.root, "archive")
    os.makedirs(inbox)
    os.makedirs(archive)
    write_ini(home.ini, f"""[Options]
Mode=0
Timer={timer}
DelayMsg={delay}
ArchiveRoot={archive}/
EMailClient=SMTP|Scanner <scanner@example.org>|127.0.0.1|{port}|.F.|||.F.
[FileMail]
Path-1={inbox}/*.dat
Addr-1=Anna <anna@example.org>
Subj-1=[FILENP]
Body-1=attached
Show-1=.F.
Zip-1=.F.
Multi-1=.F.
""")
    p = home.start()
    # The program watches the folder once its inotify descriptor names the folder's inode.
    assert wait_for(lambda: watches(p.pid, inbox), timeout=10), home.output(p)
    return p, inbox


def watches(pid, folder):
    ino = "ino:%x " % os.stat(folder).st_ino
    for info in glob.glob(f"/proc/{pid}/fdinfo/*"):
        try:
            with open(info) as f:
                if any(line.startswith("inotify") and ino in line for line in f):
                    return True
        except OSError:
            pass
    return False


def attachment(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    [part] = list(msg.iter_attachments())
    return part.get_filename(), part.get_payload(decode=True)


def test_writer_pausing_mid_file_gets_its_file_mailed_whole(home, smtpd):
    srv = smtpd()
    p, inbox = start_watching(home, srv.port, timer=0.5, delay=0.1)
    first, second = os.urandom(100_000), os.urandom(100_000)
    with open(os.path.join(inbox, "scan.dat"), "wb") as f:
        f.write(first)
        f.flush()
        # Longer than the quiet period, with ticks every half second meanwhile.
        time.sleep(3)
        assert srv.store.messages == [], "mailed while its writer still had it open"
        f.write(second)
    assert wait_for(lambda: srv.store.messages, timeout=10), home.output(p)
    assert attachment(srv.store.messages[0].content) == ("scan.dat", first + second)
    later = after_more_scans(srv.store, os.path.join(inbox, "later{}.dat"))
    assert [attachment(m.content)[0] for m in srv.store.messages] == ["scan.dat", *later]
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=5)


def test_dropped_file_goes_within_seconds_not_at_the_next_tick(home, smtpd):
    srv = smtpd()
    # The next tick is ten minutes away: only the folder watch can have sent it.
    p, inbox = start_watching(home, srv.port, timer=600, delay=0.5)
    payload = os.urandom(50_000)
    with open(os.path.join(inbox, "drop.dat"), "wb") as f:
        f.write(payload)
    assert wait_for(lambda: srv.store.messages, timeout=60), home.output(p)
    assert attachment(srv.store.messages[0].content) == ("drop.dat", payload)
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=5)
