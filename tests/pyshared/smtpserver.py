"""Fixtures both pytest suites share: Debian's aiosmtpd in-process on a free loopback port, and a
throwaway certificate authority made with the openssl command. A folder's conftest.py puts this
folder on sys.path and imports the fixtures it uses (`from smtpserver import certs, smtpd`).

Every server binds a port the kernel just handed out, and tries another if a test running at the
same time took it first, so several pytest files can run side by side."""

import socket
import ssl
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

USER = "mailer-user@example.org"
PASSWORD = "S3cret-pass!word"


def free_port():
    """A loopback port nobody listens on right now (for servers that cannot bind port 0 themselves)."""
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
    ca: Path              # the authority the client trusts (through SSL_CERT_FILE)
    good: ssl.SSLContext  # server context with a certificate from that authority (localhost, 127.0.0.1)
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
    login: bytes  # the user name that logged in, b"" without AUTH


@dataclass
class Store:
    messages: list = field(default_factory=list)
    refuse: set = field(default_factory=set)  # recipients answered with 550
    logins: list = field(default_factory=list)  # (mechanism, auth data, over TLS) of every attempt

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


def authenticator(store, user, password):
    def check(server, session, envelope, mechanism, auth_data):
        store.logins.append((mechanism, auth_data, over_tls(server, session)))
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data)  # handled=False: 535 on failure
    return check


class Server:
    def __init__(self, controller, store, port, ssl_on):
        self.controller, self.store, self.port, self.ssl = controller, store, port, ssl_on


@pytest.fixture
def smtpd():
    """start(implicit_tls=ctx, auth=True, user=..., password=..., **aiosmtpd options) starts a server
    and returns its Server; every server stops at the end of the test."""
    started = []

    def start(*, implicit_tls=None, auth=False, user=USER, password=PASSWORD, **smtp_options):
        store = Store()
        options = dict(ident="ESMTP aiosmtpd test server", **smtp_options)
        if auth:
            options["authenticator"] = authenticator(store, user, password)
            options["auth_required"] = True
        for attempt in range(20):
            port = free_port()
            controller = Controller(store, hostname="127.0.0.1", port=port, ssl_context=implicit_tls,
                                    server_hostname="localhost", **options)
            try:
                controller.start()
                break
            except OSError:  # taken between free_port() and the bind, by a test running beside us
                if attempt == 19:
                    raise
        started.append(controller)
        return Server(controller, store, port, implicit_tls is not None)

    yield start
    for controller in started:
        controller.stop()
