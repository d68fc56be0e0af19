"""The Test button of the SMTP settings dialog against a real aiosmtpd: the test message goes to the
sender's own address over plain SMTP, STARTTLS with AUTH and implicit TLS (the test authority trusted
through SSL_CERT_FILE); a wrong password or a certificate nobody trusts ends in a readable failure.
The dialog runs inside test_ui (SmtpDlgTest.TestButtonAgainstAServer), which clicks Test and reports
the box it got; this file starts the server, says what to try and what to expect, and reads the mail."""

import email
import os
import subprocess
from email import policy
from pathlib import Path

import pytest

from smtpserver import PASSWORD, USER

BUILD_DIR = os.environ.get("PW_BUILD_DIR", "")
TEST_UI = Path(BUILD_DIR) / "tests" / "test_ui"
SENDER = "tester@example.org"

pytestmark = pytest.mark.skipif(not (BUILD_DIR and TEST_UI.exists()),
                                reason="test_ui is not built (a build without the Widgets parts)")


def click_test(method, expect, certs, trust=True, require_tls=None):
    env = dict(os.environ)
    env["QT_QPA_PLATFORM"] = "offscreen"
    env["PW_TEST_SMTP_METHOD"] = method
    env["PW_TEST_SMTP_EXPECT"] = expect
    env.pop("PW_TEST_SMTP_REQUIRE_TLS", None)
    if require_tls is not None:
        env["PW_TEST_SMTP_REQUIRE_TLS"] = "on" if require_tls else "off"
    env.pop("SSL_CERT_DIR", None)
    if trust:
        env["SSL_CERT_FILE"] = str(certs.ca)
    else:
        env.pop("SSL_CERT_FILE", None)
    proc = subprocess.run([str(TEST_UI), "--gtest_filter=SmtpDlgTest.TestButtonAgainstAServer"],
                          capture_output=True, timeout=120, env=env)
    out = proc.stdout.decode(errors="replace")
    assert proc.returncode == 0, out + proc.stderr.decode(errors="replace")
    assert "[  SKIPPED ]" not in out, out
    return out


def method(port, *, auth=False, password=PASSWORD, ssl=False):
    creds = f".T.|{USER}|{password}|" if auth else ".F.|||"
    return f"SMTP|Tester <{SENDER}>|127.0.0.1|{port}|{creds}{'.T.' if ssl else '.F.'}"


def the_test_mail(srv):
    assert len(srv.store.messages) == 1
    got = srv.store.messages[0]
    assert got.mail_from == SENDER
    assert got.rcpt_tos == [SENDER]
    msg = email.message_from_bytes(got.content, policy=policy.default)
    assert msg["Subject"] == "test"  # no main window in the test program: the title is empty
    assert "This is a test message" in msg.get_body(("plain",)).get_content()
    return got


def test_plain(smtpd, certs):
    srv = smtpd()
    click_test(method(srv.port), "sent", certs, require_tls=False)
    got = the_test_mail(srv)
    assert not got.tls and got.login == b""


def test_plain_server_refused_while_encryption_is_required(smtpd, certs):
    # The box as the dialog opens it (no RequireTLS saved in the test program: on).
    srv = smtpd()
    out = click_test(method(srv.port), "failed", certs)
    assert srv.store.messages == []
    assert "offers no encryption" in out, out


def test_starttls_without_auth_while_encryption_is_required(smtpd, certs):
    srv = smtpd(tls_context=certs.good, require_starttls=True)
    click_test(method(srv.port), "sent", certs, require_tls=True)
    assert the_test_mail(srv).tls


def test_starttls_with_auth(smtpd, certs):
    srv = smtpd(tls_context=certs.good, require_starttls=True, auth=True, auth_require_tls=True)
    click_test(method(srv.port, auth=True), "sent", certs)
    got = the_test_mail(srv)
    assert got.tls and got.login == USER.encode()


def test_implicit_tls_with_auth(smtpd, certs):
    # aiosmtpd sees STARTTLS only, not TLS from the first byte: its own TLS check for AUTH is off.
    srv = smtpd(implicit_tls=certs.good, auth=True, auth_require_tls=False)
    click_test(method(srv.port, auth=True, ssl=True), "sent", certs)
    got = the_test_mail(srv)
    assert got.tls and got.login == USER.encode()


def test_wrong_password_fails_readably(smtpd, certs):
    srv = smtpd(implicit_tls=certs.good, auth=True, auth_require_tls=False)
    out = click_test(method(srv.port, auth=True, password="not-the-password", ssl=True), "failed", certs)
    assert srv.store.messages == []
    assert "535" in out or "authentication" in out.lower(), out


@pytest.mark.parametrize("mode", ["implicit", "starttls"])
def test_untrusted_certificate_fails_readably(smtpd, certs, mode):
    if mode == "implicit":
        srv = smtpd(implicit_tls=certs.bad, auth=True)
    else:
        srv = smtpd(tls_context=certs.bad, require_starttls=True, auth=True)
    out = click_test(method(srv.port, auth=True, ssl=mode == "implicit"), "failed", certs)
    assert srv.store.messages == []
    assert "certificate" in out.lower(), out
