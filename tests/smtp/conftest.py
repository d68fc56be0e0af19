"""Fixtures for the SMTP session tests: Debian's aiosmtpd in-process on a free loopback port, a
throwaway certificate authority made with the openssl command, a scripted fake server for the
faults a real server will not produce, and a runner for the pw_smtp_send driver."""

import os
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

BUILD_DIR = os.environ.get("PW_BUILD_DIR", "")
DRIVER = Path(BUILD_DIR) / "pw_smtp_send"

USER = "mailer-user@example.org"
PASSWORD = "S3cret-pass!word"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- certificates ----

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(folder, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.pem", cwd=folder)


def make_server_cert(folder, ca, name):
    ext = folder / f"{name}.ext"
    ext.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", cwd=folder)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-days", "2", "-extfile", ext.name, "-out", f"{name}.pem", cwd=folder)


@dataclass
class Certs:
    ca: Path            # the authority the driver trusts (through SSL_CERT_FILE)
    good: ssl.SSLContext  # server context with a certificate from that authority
    bad: ssl.SSLContext   # server context with a certificate from an authority nobody trusts


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ca")
    make_ca(folder, "TrustedCA")
    make_ca(folder, "StrangerCA")
    make_server_cert(folder, "TrustedCA", "server")
    make_server_cert(folder, "StrangerCA", "stranger")

    def context(name):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(folder / f"{name}.pem", folder / f"{name}.key")
        return ctx

    return Certs(ca=folder / "TrustedCA.pem", good=context("server"), bad=context("stranger"))


# ---- aiosmtpd ----

def over_tls(server, session):
    """STARTTLS shows in session.ssl; TLS from the first byte only in the transport."""
    return session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None


@dataclass
class Received:
    mail_from: str
    rcpt_tos: list
    mail_options: list
    content: bytes
    tls: bool
    login: bytes


@dataclass
class Store:
    messages: list = field(default_factory=list)
    refuse: set = field(default_factory=set)
    logins: list = field(default_factory=list)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data.login if isinstance(session.auth_data, LoginPassword) else b""
        self.messages.append(Received(envelope.mail_from, list(envelope.rcpt_tos), list(envelope.mail_options),
                                      envelope.original_content or envelope.content, over_tls(server, session),
                                      login))
        return "250 2.0.0 Message accepted"


def authenticator(store):
    def check(server, session, envelope, mechanism, auth_data):
        store.logins.append((mechanism, auth_data, over_tls(server, session)))
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == USER.encode()
              and auth_data.password == PASSWORD.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data)  # handled=False: 535 on failure
    return check


class Server:
    def __init__(self, controller, store, port, ssl_on):
        self.controller, self.store, self.port, self.ssl = controller, store, port, ssl_on


@pytest.fixture
def smtpd():
    """Starts aiosmtpd with the given options; stops every server at the end of the test."""
    started = []

    def start(*, implicit_tls=None, auth=False, **smtp_options):
        store = Store()
        port = free_port()
        options = dict(ident="ESMTP aiosmtpd test server", **smtp_options)
        if auth:
            options["authenticator"] = authenticator(store)
            options["auth_required"] = True
        controller = Controller(store, hostname="127.0.0.1", port=port, ssl_context=implicit_tls,
                                server_hostname="localhost", **options)
        controller.start()
        started.append(controller)
        return Server(controller, store, port, implicit_tls is not None)

    yield start
    for controller in started:
        controller.stop()


# ---- scripted fake server ----

CLOSE = "close"
STALL = "stall"


class FakeServer:
    """Speaks SMTP from a script: answer(command) gives the reply as a list of byte pieces, each
    written separately with a pause between (so the client reads them apart), or CLOSE or STALL.
    Records every command line and the message data it was given."""

    def __init__(self, greeting, answer):
        self.greeting, self.answer = greeting, answer
        self.commands, self.data, self.connections = [], b"", 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def write(self, conn, pieces):
        if pieces in (CLOSE, STALL):
            return pieces
        for piece in pieces:
            conn.sendall(piece)
            time.sleep(0.05)
        return None

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            with conn:
                self.serve(conn)

    def serve(self, conn):
        conn.settimeout(0.2)
        if self.write(conn, self.greeting) == CLOSE:
            return
        buf, in_data = b"", False
        while not self.stop.is_set():
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while True:
                if in_data:
                    end = buf.find(b"\r\n.\r\n")
                    if end < 0:
                        break
                    self.data, buf, in_data = buf[:end + 5], buf[end + 5:], False
                    line = "<end of data>"
                else:
                    end = buf.find(b"\r\n")
                    if end < 0:
                        break
                    line, buf = buf[:end].decode("latin-1"), buf[end + 2:]
                self.commands.append(line)
                what = self.write(conn, self.answer(line))
                if what == CLOSE:
                    return
                if what == STALL:
                    while not self.stop.is_set():
                        time.sleep(0.05)
                    return
                if line.upper() == "DATA":
                    in_data = True

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        self.sock.close()


@pytest.fixture
def fake():
    made = []

    def start(greeting, answer):
        server = FakeServer(greeting, answer)
        made.append(server)
        return server

    yield start
    for server in made:
        server.close()


# ---- the driver ----

@dataclass
class Result:
    code: int
    out: str
    err: str


@pytest.fixture
def send(certs):
    assert BUILD_DIR, "PW_BUILD_DIR must name the build folder"
    assert DRIVER.exists(), f"{DRIVER} is not built"

    def run(port, *args, server="127.0.0.1", timeout=60, trust=True):
        env = dict(os.environ)
        env.setdefault("QT_QPA_PLATFORM", "offscreen")
        if trust:
            env["SSL_CERT_FILE"] = str(certs.ca)
        else:
            env.pop("SSL_CERT_FILE", None)
        env.pop("SSL_CERT_DIR", None)
        proc = subprocess.run([str(DRIVER), "--server", server, "--port", str(port), *map(str, args)],
                              capture_output=True, timeout=timeout, env=env)
        return Result(proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"))

    return run
