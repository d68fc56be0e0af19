"""Fixtures for the SMTP session tests: the scripted fake server (fakeserver.py) for the faults a
real server will not produce, and a runner for the pw_smtp_send driver. The aiosmtpd server and the
throwaway certificate authority come from tests/pyshared/smtpserver.py, shared with the end-to-end
suite."""

import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

from fakeserver import FakeServer

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "pyshared"))
from smtpserver import certs, smtpd  # noqa: E402,F401  (fixtures for this folder's tests)

BUILD_DIR = os.environ.get("PW_BUILD_DIR", "")
DRIVER = Path(BUILD_DIR) / "pw_smtp_send"


# ---- scripted fake server ----

@pytest.fixture
def fake():
    made = []

    def start(greeting, answer, tls=None):
        server = FakeServer(greeting, answer, tls)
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
