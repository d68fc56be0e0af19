"""The REPORT mode of the real program: it writes the support report (machine facts, the whole
configuration without the mail password, the dynamic configuration) and ends; it says whether a
normal copy runs. Without a display nobody can pick a ZIP name, so the report stays a text file."""
import glob
import os
import re

import pytest

from pwhome import wait_for, write_ini

PASSWORD = "Rep0rt-Secret"


def configure(home):
    dynamic = os.path.join(home.root, "dynamic.ini")
    with open(dynamic, "wb") as f:
        f.write(b"[FileMail]\r\nPath-1=/dyn/*.pdf\r\n")
    write_ini(home.ini, f"""[Options]
Timer=30
SupportEmail=help@example.org
DynamicINI={dynamic}
EMailClient=SMTP|Me <me@example.org>|127.0.0.1|2525|.T.|me|{PASSWORD}|.F.
[FileMail]
Path-1={home.root}/inbox/*.pdf
Addr-1=A <a@example.org>
""")


def reports(home):
    return sorted(glob.glob(os.path.join(home.runtime, "PW*.txt")))  # the user's runtime folder, not TMPDIR


def copies_of(home):
    return [n for n in os.listdir(home.runtime) if n.startswith("pw-") and "Postwarden%20rel." in n]


def read_report(path):
    with open(path, "rb") as f:
        raw = f.read()
    assert raw.endswith(b"\x1a")
    return raw[:-1].decode()


def test_report_mode_writes_the_report_and_ends(home):
    configure(home)
    r = home.run("Report", timeout=60)
    assert r.returncode == 0, r.stderr
    [path] = reports(home)
    assert f"support report written to {path}" in r.stderr
    text = read_report(path)
    assert text.startswith("This is your current machine/Postwarden configuration.\r\n"
                           "Please save this file WITHOUT MAKING CHANGES and send it to help@example.org\r\n"
                           + "-" * 80 + "\r\nProgram      : ")
    for line in ["Release      : 2.6 -2-", "Language     : ENG", "Report Run by: Parameter",
                 "PW Status    : Not Running", f"Configuration: {os.path.dirname(home.ini)}/Postwarden.ini",
                 f"Start Path   : {home.work}/", "--- DYNAMIC INI ---",
                 "Path-1=/dyn/*.pdf", "--- POSTWARDEN.INI ---", f"Path-1={home.root}/inbox/*.pdf",
                 "EMailClient=SMTP|Me <me@example.org>|127.0.0.1|2525|.T.|me||.F.", "--- END POSTWARDEN.INI ---"]:
        assert f"\r\n{line}" in text or text.startswith(line), f"{line!r} missing:\n{text}"
    program = text.split("\r\n")[3]
    assert re.fullmatch(r"Program      : \S+/postwarden Report - \d+ - \d\d/\d\d/\d{4} - [0-9a-f]{32}", program), program
    assert re.search(re.escape(path) + r" - \d\d/\d\d/\d{4} \d\d:\d\d:\d\d\r\n$", text), text[-200:]
    assert PASSWORD not in text
    assert os.stat(path).st_mode & 0o077 == 0


@pytest.mark.parametrize("line_end, quote", [("\r", ""), ("\r", "'"), ("\r\n", "'"), ("\n", '"')])
def test_password_stays_out_however_the_file_is_written(home, line_end, quote):
    lines = ["[Options]", "Timer=30", "SupportEmail=help@example.org",
             f"EMailClient = {quote}SMTP|Me <me@example.org>|127.0.0.1|2525|.T.|me|{PASSWORD}|.F.{quote}",
             "[FileMail]", f"Path-1={home.root}/inbox/*.pdf", "Addr-1=A <a@example.org>"]
    os.makedirs(os.path.dirname(home.ini), exist_ok=True)
    with open(home.ini, "wb") as f:
        f.write(line_end.join(lines).encode() + line_end.encode())
    r = home.run("Report", timeout=60)
    assert r.returncode == 0, r.stderr
    [path] = reports(home)
    text = read_report(path)
    assert "SupportEmail=help@example.org" in text  # the configuration is there ...
    assert "|me||.F." in text  # ... its password slot emptied
    assert PASSWORD not in text


def test_report_mode_sees_a_running_copy(home):
    configure(home)
    p = home.start()
    assert wait_for(lambda: copies_of(home), timeout=15), home.output(p)
    r = home.run("report", timeout=60)
    assert r.returncode == 0, r.stderr
    [path] = reports(home)
    assert "\r\nPW Status    : Running\r\n" in read_report(path)
    home.run("close", timeout=20)
    assert wait_for(lambda: p.poll() is not None, timeout=10)
