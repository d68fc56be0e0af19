"""Fixtures that run the real postwarden binary offscreen in a temporary HOME. The aiosmtpd server
and the throwaway certificate authority come from tests/pyshared/smtpserver.py, shared with the
SMTP suite."""
import os
import shutil
import sys
from pathlib import Path

import pytest

from pwhome import BINARY, Home

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "pyshared"))
from smtpserver import certs, smtpd  # noqa: E402,F401  (fixtures for this folder's tests)


@pytest.fixture
def home(tmp_path):
    if not os.path.exists(BINARY):
        pytest.fail(f"postwarden binary not built: {BINARY}")
    h = Home(tmp_path)
    yield h
    h.stop_all()


@pytest.fixture
def lonely_binary(tmp_path):
    """The program copied into a folder without its catalogue beside it."""
    d = tmp_path / "bin"
    d.mkdir()
    dst = d / "postwarden"
    shutil.copy2(BINARY, dst)
    return str(dst)
