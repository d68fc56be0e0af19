"""One normal copy per configuration file, on the real binary: a second copy on the same file
(started at the same moment, or through a link) says so and ends; copies on different files run
side by side; a copy killed outright leaves no lock behind; the command words still reach the
running copy. Also the start-up check of a catalogue with one flipped byte."""
import email
import email.policy
import os
import shutil
import signal
import subprocess
import tempfile

import pytest

from pwhome import BINARY, BUILD, Home, after_more_scans, wait_for, write_ini

ALREADY_RUNNING = 2


def marked_row_ini(inbox, port):
    return f"""[Options]
Mode=1
Timer=0.3
DelayMsg=0.05
EMailClient=SMTP|Scanner <scanner@example.org>|127.0.0.1|{port}|.F.|||.F.
[FileMail]
Path-1={inbox}/*.txt
Addr-1=Anna <anna@example.org>
Subj-1=[FILENP]
Body-1=see attachment
Show-1=.F.
"""


def idle_ini(folder):
    return f"""[Options]
Timer=30
[FileMail]
Path-1={folder}/*.none
Addr-1=Anna <anna@example.org>
Show-1=.F.
"""


def copies_of(home):
    """Process ids of the normal copies registered in the runtime folder."""
    return sorted(int(n.split("-")[1]) for n in os.listdir(home.runtime)
                  if n.startswith("pw-") and "Postwarden%20rel." in n)


def subjects(store):
    return [email.message_from_bytes(m.content, policy=email.policy.default)["Subject"] for m in store.messages]


def test_two_copies_started_at_once_mail_every_file_once(home, smtpd):
    srv = smtpd()
    inbox = os.path.join(home.root, "inbox")
    os.makedirs(inbox)
    write_ini(home.ini, marked_row_ini(inbox, srv.port))
    names = [f"file{n:02}.txt" for n in range(20)]
    for name in names:
        with open(os.path.join(inbox, name), "w") as f:
            f.write(name)

    a, b = home.start(), home.start()
    assert wait_for(lambda: (a.poll() is None) != (b.poll() is None), timeout=15), (home.output(a), home.output(b))
    second, first = (a, b) if a.poll() is not None else (b, a)
    err = second.communicate(timeout=10)[1]
    assert second.returncode == ALREADY_RUNNING, err
    assert f"already runs on the configuration {os.path.realpath(home.ini)} (process {first.pid} " in err, err

    assert wait_for(lambda: len(srv.store.messages) >= 20, timeout=40), (len(srv.store.messages), home.output(first))
    later = after_more_scans(srv.store, os.path.join(inbox, "later{}.txt"))  # nothing goes twice
    assert sorted(subjects(srv.store)) == sorted(names + later)
    assert first.poll() is None

    # A link to the same file (the INI in the current folder wins) is the same configuration.
    os.symlink(home.ini, os.path.join(home.work, "Postwarden.ini"))
    r = home.run(timeout=20)
    assert r.returncode == ALREADY_RUNNING, r.stderr
    assert os.path.realpath(home.ini) in r.stderr

    # The command words keep working beside the running copy.
    r = home.run("outbox", timeout=20)
    assert r.returncode == 0, r.stderr
    r = home.run("sendnow", timeout=20)
    assert r.returncode == 0 and "Asked the running copy" in r.stdout, r.stdout + r.stderr
    r = home.run("close", timeout=20)
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: first.poll() is not None, timeout=5)
    assert first.returncode == 0


def test_other_configurations_run_side_by_side_and_a_killed_copy_blocks_nothing(home):
    write_ini(home.ini, idle_ini(home.root))
    other = os.path.join(home.root, "other")
    write_ini(os.path.join(other, "Postwarden.ini"), idle_ini(home.root))

    a = home.start()
    assert wait_for(lambda: copies_of(home) == [a.pid], timeout=10), home.output(a)
    # The same HOME, but started where another Postwarden.ini lies: a configuration of its own.
    b = subprocess.Popen([BINARY], cwd=other, env=home.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    home.procs.append(b)
    assert wait_for(lambda: copies_of(home) == sorted([a.pid, b.pid]), timeout=10), home.output(b)

    # Killed outright, the first copy cannot clean up; the kernel drops its lock all the same.
    a.send_signal(signal.SIGKILL)
    a.wait(timeout=5)
    c = home.start()
    assert wait_for(lambda: c.pid in copies_of(home), timeout=10), home.output(c)
    assert c.poll() is None and b.poll() is None

    r = home.run("close", timeout=30)
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: b.poll() is not None and c.poll() is not None, timeout=5)


def test_a_fifo_planted_as_the_lock_file_is_refused_not_waited_on(tmp_path):
    # A FIFO the user may not write: opening it for writing fails, and the read-only open tried
    # next would wait for a writer. Root may write anything, so as root the program runs as
    # nobody and the FIFO is root's, planted by "another user".
    as_root = os.geteuid() == 0
    root = tempfile.mkdtemp(prefix="pw-fifo-") if as_root else str(tmp_path)
    try:
        if as_root:
            os.chmod(root, 0o755)
        home = Home(os.path.join(root, "h"))
        write_ini(home.ini, idle_ini(home.root))
        lock = os.path.join(os.path.dirname(home.ini), ".Postwarden.ini.lock")
        binary, args = BINARY, []
        if as_root:
            for folder, dirs, files in os.walk(home.root):
                for name in [folder, *(os.path.join(folder, n) for n in dirs + files)]:
                    os.lchown(name, 65534, 65534)
            binary, args = "/usr/bin/setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", BINARY]
        os.mkfifo(lock)
        os.chmod(lock, 0o644 if as_root else 0o444)

        p = home.start(*args, binary=binary, stderr_file=os.path.join(root, "stderr.txt"))
        try:
            assert wait_for(lambda: f"lock file {lock} cannot be used (it is not a plain file)" in home.said(p)), \
                home.said(p)
            # It goes on with the lock in the runtime folder and registers as a running copy.
            assert wait_for(lambda: copies_of(home) == [p.pid], timeout=10), home.said(p)
            assert p.poll() is None
        finally:
            home.stop_all()
    finally:
        if as_root:
            shutil.rmtree(root)


def flip_a_line_end(data):
    # Line 4 is empty: flipping a bit of its CR joins it to line 5, and every later text would
    # move up by one while each line still passes its own checksum.
    lines_before = data.split(b"\r\n")[:3]
    cr = sum(len(line) + 2 for line in lines_before)
    assert data[cr:cr + 2] == b"\r\n"
    data[cr] ^= 0x01
    return data


def cut_before_the_check_line(data):
    # Every line before the cut is whole and passes its checksum: only the missing check line
    # tells that the texts after it are gone.
    body = bytes(data).rstrip(b"\x1a")
    return body[:body.rstrip(b"\r\n").rfind(b"\r\n") + 2]


@pytest.mark.parametrize("damage", [flip_a_line_end, cut_before_the_check_line])
def test_damaged_catalogue_is_noticed_and_english_is_used(home, damage):
    with open(os.path.join(BUILD, "messages.dat"), "rb") as f:
        data = damage(bytearray(f.read()))
    damaged = os.path.join(home.work, "messages.dat")  # the current folder's catalogue wins
    with open(damaged, "wb") as f:
        f.write(bytes(data))
    write_ini(home.ini, idle_ini(home.root))

    p = home.start()
    assert wait_for(lambda: p.pid in copies_of(home), timeout=10), home.output(p)
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=5)
    err = p.communicate(timeout=10)[1]
    assert p.returncode == 0, err
    assert f"the message catalogue {damaged} is damaged" in err, err
    assert "built-in English texts" in err

    # The intact catalogue starts without a word about it.
    shutil.copy(os.path.join(BUILD, "messages.dat"), damaged)
    p = home.start()
    assert wait_for(lambda: p.pid in copies_of(home), timeout=10), home.output(p)
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=5)
    assert "message catalogue" not in p.communicate(timeout=10)[1]
