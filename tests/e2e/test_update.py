"""The update check end to end: the real program in CHECK mode against a local HTTPS update server
(http.server + ssl, certificate from the test authority through SSL_CERT_FILE). Prompts go to
standard error on the offscreen platform, where every question is answered No."""
import base64
import glob
import os
import shutil
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from pwhome import BUILD, BINARY, wait_for, write_ini

NO_MORE = "Do you want to show this information at next AutoUpdate check ?"


# ---- the update server ----

class Reply:
    def __init__(self, body=b"", status=200, delay=0.0, headers=None):
        self.body = body if isinstance(body, bytes) else body.encode()
        self.status, self.delay, self.headers = status, delay, headers or {}


class UpdateServer:
    """Serves routes by path; a route holding a list answers its requests in turn (the last one
    repeats). Every request's path and query are recorded."""

    def __init__(self, ctx):
        self.routes, self.requests = {}, []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                parts = urlsplit(self.path)
                server.requests.append((parts.path, parts.query))
                replies = server.routes.get(parts.path, Reply(b"not here", 404))
                if isinstance(replies, list):
                    reply = replies.pop(0) if len(replies) > 1 else replies[0]
                else:
                    reply = replies
                time.sleep(reply.delay)
                try:
                    self.send_response(reply.status)
                    self.send_header("Content-Length", str(len(reply.body)))
                    for k, v in reply.headers.items():
                        self.send_header(k, v)
                    self.end_headers()
                    self.wfile.write(reply.body)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass  # the client gave up on purpose (a reply too large)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if ctx is not None:
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.base = f"{'https' if ctx else 'http'}://127.0.0.1:{self.port}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def paths(self):
        return [p for p, _ in self.requests]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server(certs):
    s = UpdateServer(certs.good)
    yield s
    s.stop()


@pytest.fixture(scope="module")
def key():
    return Ed25519PrivateKey.generate()


def public_text(k):
    raw = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


# ---- the program ----

@pytest.fixture
def pw(home, tmp_path, certs, key):
    """The program copied with its catalogues into a folder of its own, so its program data folder
    (and the check log in it) belongs to this test."""
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy2(BINARY, d / "postwarden")
    for f in glob.glob(os.path.join(BUILD, "*.msg")) + [os.path.join(BUILD, "messages.dat")]:
        shutil.copy2(f, d)
    return Program(home, d, certs, key)


class Program:
    def __init__(self, home, folder, certs, key):
        self.home, self.folder, self.certs, self.key = home, folder, certs, key
        self.log = folder / "postwarden.log"
        self.err = folder / "stderr.txt"
        self.out = os.path.join(home.root, "started.txt")  # what the downloaded test program writes

    def configure(self, site, options="", key=True):
        write_ini(self.home.ini, "[Options]\nLogFile=.T.\nWebSite=" + site + "\n" +
                  (f"UpdateKey={public_text(self.key)}\n" if key else "") + options +
                  "[FileMail]\nPath-1=" + self.home.work + "/in/*.pdf\n")

    def start(self, *args):
        err = open(self.err, "w")
        p = subprocess.Popen([str(self.folder / "postwarden"), *args], cwd=self.home.work,
                             env=self.home.env(SSL_CERT_FILE=str(self.certs.ca)),
                             stdout=subprocess.DEVNULL, stderr=err, text=True)
        err.close()
        self.home.procs.append(p)
        return p

    def check(self, until, timeout=20):
        """Runs CHECK mode until `until(self)` holds, then ends it (it would wait three minutes)."""
        p = self.start("CHECK")
        ok = wait_for(lambda: until(self), timeout=timeout)
        time.sleep(0.3)  # let a line that follows the awaited one arrive (a discard, a prompt)
        if p.poll() is None:
            p.kill()
        p.wait()
        assert ok, f"condition not met; log:\n{self.logtext()}\nstderr:\n{self.stderr()}"
        return p

    def logtext(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stderr(self):
        return self.err.read_text(errors="replace") if self.err.exists() else ""

    def option(self, name):
        section = None
        with open(self.home.ini, encoding="utf-8", errors="replace") as f:
            for line in f.read().splitlines():
                if line.startswith("["):
                    section = line.strip("[] ")
                elif section == "Options" and line.split("=", 1)[0].strip().lower() == name.lower():
                    return line.split("=", 1)[1].strip()
        return None


def logged(text):
    return lambda pw: text in pw.logtext()


def said(text):
    return lambda pw: text in pw.stderr()


def update_file(*sections):
    return ("[POSTWARDEN]\r\n" + "".join(sections) + "[12/15/2026]\r\n").encode()


# ---- commands ----

@pytest.mark.parametrize("body, shown, remembered", [
    # LATEST in the section of this version and language; the notice remembered before is forgotten
    (update_file("[2.6]ENG\r\nLATEST\r\nYou have the latest release.\r\n"),
     "information: Information: You have the latest release.", ""),
    # another version only: the OLD section is the fallback
    (update_file("[2.5]\r\nLATEST\r\nnot for us\r\n", "[OLD]\r\nLATEST\r\nPlease update from OLD.\r\n"),
     "information: Information: Please update from OLD.", ""),
    # a notice the user declines (No) is remembered, line breaks as "|"
    (update_file("[OLD]\r\nNEWS\r\nVersion 2.7 is out.\r\n"), "Version 2.7 is out.", "NEWS|Version 2.7 is out.|"),
    # without a final bracketed line the body is empty: an empty notice with the question
    (b"[POSTWARDEN]\r\n[2.6]ENG\r\nLATEST\r\nYou have the latest release.\r\n", "question: Information: \n" + NO_MORE,
     ""),
])
def test_commands(pw, server, body, shown, remembered):
    server.routes["/updates/postwarden.txt"] = Reply(body)
    pw.configure(server.base, "UpdLastMsg=an old notice\n")
    pw.check(said(shown))
    assert "information: Postwarden Check: Please Connect to the Internet, then click 'Ok'" in pw.stderr()
    assert pw.option("UpdLastMsg") == remembered
    log = pw.logtext()
    assert "----- Start AutoUpdate Check -----" in log and "[2.6]\t" in log
    # The query string describes this copy: version, language, computer, user and five flags.
    path, query = server.requests[0]
    assert path == "/updates/postwarden.txt"
    fields = query.split("&")
    assert fields[:2] == ["2.6%20-2-", "ENG"] and len(fields) == 9
    assert all(f in ("Y", "N") for f in fields[4:])


def test_url_opens_and_asks_afterwards(pw, server):
    server.routes["/updates/postwarden.txt"] = Reply(update_file("[OLD]\r\nURL\r\nhttps://127.0.0.1/news.htm\r\n"))
    pw.configure(server.base)
    pw.check(said(NO_MORE))
    assert "https://127.0.0.1/news.htm" in pw.logtext()
    assert f"question: Select an option: {NO_MORE}" in pw.stderr()
    assert pw.option("UpdLastMsg") == "URL|https://127.0.0.1/news.htm|"


def test_only_the_first_reply_to_complete_counts(pw, server):
    # The first request is answered late, so the second one starts after a second and wins (the
    # delay leaves room for a slow start on a busy machine).
    server.routes["/updates/postwarden.txt"] = [
        Reply(update_file("[OLD]\r\nLATEST\r\nslow first reply\r\n"), delay=6),
        Reply(update_file("[OLD]\r\nLATEST\r\nfast second reply\r\n")),
    ]
    pw.configure(server.base)
    pw.check(logged("- Second Check Discarded: First one completed"), timeout=30)
    log = pw.logtext()
    assert "- First check failed or delayed: Retry a second time" in log
    assert pw.stderr().count("information: Information:") == 1
    assert "fast second reply" in pw.stderr() and "slow first reply" not in pw.stderr()
    assert server.paths().count("/updates/postwarden.txt") == 2


# ---- remote settings and downloads: only with the publisher's signature ----

INI_REPLY = update_file("[OLD]\r\nINI\r\nSERIAL:2026121601\r\nOptions|Timer|45\r\nMESSAGE:Settings changed\r\nEND\r\n")


@pytest.mark.parametrize("case", ["no signature", "signature of other text", "signed by another key", "no key"])
def test_unsigned_remote_settings_are_refused(pw, server, key, case):
    server.routes["/updates/postwarden.txt"] = Reply(INI_REPLY)
    if case == "signature of other text":
        server.routes["/updates/postwarden.txt.sig"] = Reply(key.sign(INI_REPLY + b" "))
    elif case == "signed by another key":
        server.routes["/updates/postwarden.txt.sig"] = Reply(Ed25519PrivateKey.generate().sign(INI_REPLY))
    pw.configure(server.base, "Timer=30\n", key=case != "no key")
    p = pw.check(logged("- Remote settings refused:"))
    assert p.returncode != 0  # still running until killed: END was not obeyed
    assert pw.option("Timer") == "30"
    assert "Settings changed" not in pw.stderr()
    assert "alert: Alert: The update information is not signed by the publisher" in pw.stderr()


def test_signed_remote_settings_are_applied_and_end_the_program(pw, server, key):
    server.routes["/updates/postwarden.txt"] = Reply(INI_REPLY)
    server.routes["/updates/postwarden.txt.sig"] = Reply(key.sign(INI_REPLY))
    pw.configure(server.base, "Timer=30\n")
    p = pw.start("CHECK")
    assert p.wait(timeout=30) == 0, pw.stderr()  # END ends the program long before its 180 seconds
    assert pw.option("Timer") == "45"
    assert "information: Information: Settings changed" in pw.stderr()


TOOL = b"#!/bin/sh\necho \"$1\" > \"$2\"\n"


def downloaded(pw, name="tool.sh"):
    """Where a download waits: the private download folder of the user's data."""
    return os.path.join(pw.home.home, ".local", "share", "postwarden", "Updates", name)


def exe_reply(server, key, url, rest):
    body = update_file(f"[OLD]\r\nINI\r\nSERIAL:1\r\nEXE:{url}|{rest}\r\n")
    server.routes["/updates/postwarden.txt"] = Reply(body)
    server.routes["/updates/postwarden.txt.sig"] = Reply(key.sign(body))


def test_signed_download_is_started(pw, server, key):
    server.routes["/dl/tool.sh"] = Reply(TOOL)
    server.routes["/dl/tool.sh.sig"] = Reply(key.sign(TOOL))
    exe_reply(server, key, server.base + "/dl/tool.sh", f"hello {pw.out}|1||")
    pw.configure(server.base)
    pw.check(lambda pw: os.path.exists(pw.out))
    assert open(pw.out).read() == "hello\n"


def test_download_of_another_size_than_the_signed_file_states_is_refused(pw, server, key):
    server.routes["/dl/tool.sh"] = Reply(TOOL)
    server.routes["/dl/tool.sh.sig"] = Reply(key.sign(TOOL))
    # The size field after the question: one byte less than the program has.
    exe_reply(server, key, server.base + "/dl/tool.sh", f"hello {pw.out}|1||{len(TOOL) - 1}")
    pw.configure(server.base)
    pw.check(logged("- Download failed:"))
    assert "larger than" in pw.logtext()
    assert not os.path.exists(downloaded(pw))
    time.sleep(0.5)
    assert not os.path.exists(pw.out)


def test_download_with_a_bad_signature_is_deleted_and_not_started(pw, server, key):
    server.routes["/dl/tool.sh"] = Reply(TOOL)
    server.routes["/dl/tool.sh.sig"] = Reply(key.sign(b"#!/bin/sh\nsomething else\n"))
    exe_reply(server, key, server.base + "/dl/tool.sh", f"hello {pw.out}|1||")
    pw.configure(server.base)
    pw.check(said("The downloaded program is not signed by the publisher"))
    assert "/dl/tool.sh" in server.paths()
    assert not os.path.exists(downloaded(pw))
    time.sleep(0.5)
    assert not os.path.exists(pw.out)


def test_postponed_download_is_asked_again_at_the_next_start(pw, server, key):
    server.routes["/dl/tool.sh"] = Reply(TOOL)
    server.routes["/dl/tool.sh.sig"] = Reply(key.sign(TOOL))
    exe_reply(server, key, server.base + "/dl/tool.sh", f"hello {pw.out}|1|Install the new version?|")
    pw.configure(server.base)
    pw.check(lambda pw: pw.option("AutoExec"))
    saved = downloaded(pw)
    # What followed the URL on the EXE line, with the size the download was checked against.
    pending = f"{saved}|hello {pw.out}|1|Install the new version?|{len(TOOL)}|"
    assert pw.option("AutoExec") == pending
    assert "question: Postwarden - Information: Install the new version?" in pw.stderr()
    # The next start asks again, before anything else; No keeps it pending.
    requests = len(server.requests)
    p = pw.start()
    wait_for(lambda: pw.stderr().count("Install the new version?") >= 1, timeout=15)
    p.kill()
    p.wait()
    assert "question: Postwarden - Information: Install the new version?" in pw.stderr()
    assert pw.option("AutoExec") == pending
    assert not os.path.exists(pw.out)
    assert "/dl/tool.sh" not in server.paths()[requests:]  # not downloaded again


# ---- hostile and broken replies: a clear log line, nothing changed ----

@pytest.mark.parametrize("reply, reason", [
    (Reply(b"[POSTWARDEN]\r\n[OLD]\r\nLATEST\r\n" + b"A" * (2 << 20) + b"\r\n[x]\r\n"), "larger than 1048576 bytes"),
    (Reply(b"[POSTWARDEN]\r\n[OLD]\r\nLATEST\r\n\x00\x01\x02\xff\xfe\r\n[x]\r\n"), "binary data"),
    (Reply(b"<html><body>Welcome to our shop</body></html>"), "no [POSTWARDEN] marker"),
    (Reply(update_file("[1.0]\r\nLATEST\r\nold\r\n")), "no section for [2.6] or [OLD]"),
    (Reply(b"gone", status=404), "Error retrieving update info file."),
])
def test_hostile_replies(pw, server, reply, reason):
    server.routes["/updates/postwarden.txt"] = reply
    # Every key the loader would write back is there already, so any change is the reply's doing.
    pw.configure(server.base, f"Mode=0\nTimer=30\nDelayMsg=1.5\nArchiveRoot={pw.home.root}/Sent/\n")
    before = open(pw.home.ini, "rb").read()
    pw.check(said("alert: Error: Error retrieving update info file"))
    log = pw.logtext()
    assert "Error retrieving update info file.\t" in log and reason in log
    assert open(pw.home.ini, "rb").read() == before


def test_download_named_dotdot_is_refused(pw, server, key):
    exe_reply(server, key, server.base + "/dl/..", f"hello {pw.out}|1||")
    pw.configure(server.base)
    pw.check(logged("- Download refused: no usable file name"))
    assert not any(p.startswith("/dl") for p in server.paths())


@pytest.mark.parametrize("site, reason", [
    ("http://update.example.invalid", "refused address"),  # plain HTTP only to this computer
    ("untrusted", "certificate"),  # a server whose certificate no trusted authority signed
])
def test_insecure_servers_are_refused(pw, certs, site, reason):
    if site == "untrusted":
        stranger = UpdateServer(certs.bad)
        stranger.routes["/updates/postwarden.txt"] = Reply(update_file("[OLD]\r\nLATEST\r\nx\r\n"))
        site = stranger.base
    pw.configure(site)
    try:
        pw.check(said("alert: Error: Error retrieving update info file"))
    finally:
        if site.startswith("https"):
            stranger.stop()
    assert reason in pw.logtext()


def test_no_web_site_means_no_check(pw, server):
    pw.configure("")
    pw.check(said("Update checks are off"))
    assert server.requests == []
