"""Fixtures that run the real postwarden binary offscreen in a temporary HOME."""
import os
import shutil

import pytest

from pwhome import BINARY, Home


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
