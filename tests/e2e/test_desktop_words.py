"""The words behind the desktop entry's actions (configure, wizard, mailtest, about; close is the
old CLOSE), on the real binary offscreen: they reach the running copy through the registry of
running copies, say so when none runs, and a copy started with NOMENU keeps its configuration
closed to them as its menu does. Without a display the copy says once, at start, how to reach it."""
import os
import time

import pytest

from pwhome import wait_for, write_ini

NO_COPY = "No running copy of Postwarden was found"
REFUSED = "The running copy was started with NOMENU"
NO_TRAY = "Postwarden runs without a tray icon"


def idle_ini(folder):
    return f"""[Options]
Timer=30
[FileMail]
Path-1={folder}/*.none
Addr-1=Anna <anna@example.org>
Show-1=.F.
"""


def normal_copies(home):
    return [n for n in os.listdir(home.runtime) if n.startswith("pw-") and "Postwarden%20rel." in n]


def start_copy(home, *args):
    write_ini(home.ini, idle_ini(home.root))
    p = home.start(*args)
    assert wait_for(lambda: normal_copies(home), timeout=15), home.output(p)
    return p


@pytest.mark.parametrize("word", ["configure", "WIZARD", "MailTest", "about"])
def test_a_word_without_a_running_copy_says_so(home, word):
    r = home.run(word, timeout=20)
    assert r.returncode == 1, r.stderr
    assert NO_COPY in r.stderr
    # It asked and ended: it neither started a copy of its own nor made a configuration.
    assert not normal_copies(home)
    assert not os.path.exists(home.ini)


def test_words_reach_the_running_copy_and_close_ends_it(home):
    p = start_copy(home)
    r = home.run("about", timeout=20)
    assert r.returncode == 0, r.stderr
    assert NO_COPY not in r.stderr
    r = home.run("aboutbox", timeout=20)  # compared by its beginning, like the other words
    assert r.returncode == 0, r.stderr
    assert p.poll() is None

    r = home.run("close", timeout=30)
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: p.poll() is not None, timeout=15)
    err = p.communicate(timeout=10)[1]
    # Offscreen there is no tray and never will be: said once, at start, without waiting.
    assert err.count(NO_TRAY) == 1, err
    assert "postwarden configure" in err


def test_a_nomenu_copy_keeps_its_configuration_closed(home):
    p = start_copy(home, "nomenu")
    for word in ("configure", "wizard"):
        r = home.run(word, timeout=20)
        assert r.returncode == 1, r.stderr
        assert REFUSED in r.stderr
    r = home.run("about", timeout=20)
    assert r.returncode == 0, r.stderr
    assert p.poll() is None
    assert home.run("close", timeout=30).returncode == 0
    assert wait_for(lambda: p.poll() is not None, timeout=15)


def test_close_answers_as_soon_as_the_copy_has_ended(home):
    # Start-then-close in a row: the closing side once waited for its fallback timer (15 s) when
    # the copy's answer or its end came while the request was still being written.
    for attempt in range(30):
        p = start_copy(home)
        began = time.monotonic()
        r = home.run("close", timeout=30)
        assert r.returncode == 0, (attempt, r.stderr)
        # The copy unregisters on its way out; its process ends right after.
        assert wait_for(lambda: p.poll() is not None, timeout=5), attempt
        took = time.monotonic() - began
        assert took < 5, (attempt, took)
        p.communicate(timeout=10)
