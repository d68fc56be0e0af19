"""Start-up, first run, the catalogue check and closing running copies, on the real binary."""
import os
import stat

from pwhome import wait_for


def read_ini(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def registered_titles(home):
    return sorted(n for n in os.listdir(home.runtime) if n.startswith("pw-"))


def test_first_run_creates_private_ini_with_default_row(home):
    p = home.start()
    assert wait_for(lambda: os.path.exists(home.ini) and "Path-1" in read_ini(home.ini)), p.stderr
    # Give the loader a moment to finish its single save, then look at what it wrote.
    assert wait_for(lambda: len(registered_titles(home)) == 1)
    text = read_ini(home.ini)
    assert "Timer=30.00\r\n" in text
    assert "Mode=0\r\n" in text
    assert "DelayMsg=1.5\r\n" in text
    assert "Subj-1=Mail Subject\r\n" in text
    assert "Inbox/*.txt" in text
    assert "Show-1=.T." in text
    assert stat.S_IMODE(os.stat(home.ini).st_mode) == 0o600
    assert p.poll() is None, "the normal run keeps running"

    # A second copy started with CLOSE ends the first within a few seconds, then ends itself.
    r = home.run("close", timeout=20)
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: p.poll() is not None, timeout=5), "the running copy did not end"
    assert p.returncode == 0
    assert registered_titles(home) == []


def test_close_ends_every_normal_copy_even_without_catalogue(home, lonely_binary):
    a = home.start()
    # One normal copy per configuration file: the second one runs on a configuration of its own.
    b = home.start(XDG_CONFIG_HOME=os.path.join(home.root, "other-config"))
    assert wait_for(lambda: len(registered_titles(home)) == 2, timeout=10)
    # CLOSE runs before the catalogue check, so a copy without its catalogue can still do it.
    r = home.run("CLOSEALL", binary=lonely_binary, timeout=30)
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: a.poll() is not None and b.poll() is not None, timeout=5)


def test_missing_catalogue_stops_before_any_configuration(home, lonely_binary):
    if os.path.isdir("/usr/local/share/postwarden") or os.path.isdir("/usr/share/postwarden"):
        import pytest
        pytest.skip("an installed catalogue would be found")
    r = home.run(binary=lonely_binary, timeout=20, XDG_DATA_HOME=os.path.join(home.root, "data"))
    assert r.returncode != 0
    assert "MESSAGES.DAT: File not found or corrupted" in r.stderr
    assert "Postwarden" in r.stderr
    assert not os.path.exists(home.ini)


def test_ini_in_current_folder_wins(home):
    local = os.path.join(home.work, "postwarden.ini")  # found without regard to case
    with open(local, "wb") as f:
        f.write(b"[Options]\r\nTimer=5\r\n[FileMail]\r\nPath-1=/nonexistent/*.txt\r\nAddr-1=a <a@b.c>\r\n")
    p = home.start()
    assert wait_for(lambda: "Mode=0" in read_ini(local), timeout=10)
    assert "Path-1=/nonexistent/*.txt" in read_ini(local)
    assert not os.path.exists(home.ini)
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=5)


def test_password_in_a_file_others_can_read_is_narrowed_at_load(home):
    # A complete configuration, so the load has nothing to write back of its own.
    p = home.start()
    assert wait_for(lambda: len(registered_titles(home)) == 1)
    assert home.run("close", timeout=20).returncode == 0
    assert wait_for(lambda: p.poll() is not None, timeout=5)

    # The password put in by hand, the file left as an editor makes it.
    lines = [line for line in read_ini(home.ini).split("\r\n") if not line.lower().startswith("emailclient=")]
    at = lines.index("[Options]") + 1
    lines.insert(at, "EMailClient=SMTP|Me <me@example.org>|127.0.0.1|25|.T.|me|Hand-Written-Secret|.F.")
    with open(home.ini, "wb") as f:
        f.write("\r\n".join(lines).encode())
    os.chmod(home.ini, 0o644)
    before = read_ini(home.ini)

    p = home.start(stderr_file=os.path.join(home.root, "stderr.txt"))
    assert wait_for(lambda: "mode 0644 changed to 0600" in home.said(p)), home.said(p)
    assert stat.S_IMODE(os.stat(home.ini).st_mode) == 0o600
    assert read_ini(home.ini) == before
    assert wait_for(lambda: len(registered_titles(home)) == 1), home.said(p)
    assert p.poll() is None
