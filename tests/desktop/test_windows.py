"""The program's own windows on a real X server, on a light and on a dark panel: the start-up splash
and the archive clean-up offered at start, the tray menu, the About window, a notice about a mail
that could not go out, and the mail window of a row with Show on. Each is checked where it matters
(where it sits, what it says, how it goes away) and photographed into PW_BUILD_DIR/shots/windows/
for a person to look at."""
import os
import time

import pytest
from conftest import find, poll, text_of

PANELS = ["light", "dark"]
SCREEN_W, SCREEN_H = 1280, 800


def names_below(node):
    out = [node["name"]]
    for c in node.get("children", []):
        out += names_below(c)
    return out


def gone(desk, role, name):
    return lambda: not any(find(w, role, name) for w in desk.windows())


def write_setup(desk, port=1, days=0, show_row=False):
    inbox, archive = desk.root / "inbox", desk.root / "archive"
    inbox.mkdir()
    archive.mkdir()
    rows = f"""Path-1={inbox}/*.txt
Addr-1=Anna <anna@example.org>
Subj-1=[FILENP]
Body-1=from the desktop test
Show-1=.F.
"""
    if show_row:
        rows += f"""Path-2={inbox}/*.dat
Addr-2=Bruno <bruno@example.org>
Subj-2=Shown [FILENP]
Body-2=look before it goes
Show-2=.T.
"""
    desk.write_ini(f"""[Options]
Mode=0
Timer=1
DelayMsg=0.1
ArchiveRoot={archive}/
ArchiveDelDays={days}
EMailClient=SMTP|Tester <tester@example.org>|127.0.0.1|{port}|.F.|||.F.
[FileMail]
{rows}""")
    return inbox, archive


@pytest.mark.parametrize("panel", PANELS)
def test_splash_cleanup_menu_and_about(desk, panel):
    _, archive = write_setup(desk, days=30)
    old = archive / "old invoice.pdf"
    old.write_bytes(b"%PDF-1.4 old")
    sixty_days_ago = time.time() - 60 * 86400
    os.utime(old, (sixty_days_ago, sixty_days_ago))
    (archive / "new invoice.pdf").write_bytes(b"%PDF-1.4 new")

    p = desk.start()
    desk.shot(f"icon-{panel}", desk.icon(p=p), margin=10)

    cleanup = desk.window("*", "~Delete archived files older than 30 days")
    assert cleanup, f"no archive clean-up window\n{desk.log(p)}"
    desk.shot(f"cleanup-{panel}", cleanup)
    listed = " ".join(names_below(cleanup) + [text_of(cleanup)])
    assert "old invoice.pdf" in listed and "new invoice.pdf" not in listed

    # The splash closes by itself after its five seconds.
    assert poll(gone(desk, "*", "Postwarden - About"), 20, 0.5), "the splash stayed"

    with desk.x.menu_watch() as watch:
        desk.open_menu(watch)
        time.sleep(0.3)  # the menu's own drawing, before the picture
        desk.shot(f"menu-{panel}")
        desk.close_menu()

    # A left click on the icon opens About, which stays until it is clicked. The click that closed
    # the menu was a press on the icon too: wait out the double-click time, or this one would be the
    # second half of a double click.
    time.sleep(0.6)
    x, y, w, h = desk.icon()
    desk.x.click(x + w // 2, y + h // 2, 1)
    about = desk.window("*", "Postwarden - About")
    assert about, f"a left click on the icon opened no About window\n{desk.log(p)}"
    desk.shot(f"about-{panel}", about)
    desk.press(about)
    assert poll(gone(desk, "*", "Postwarden - About"), 10, 0.3), "About did not close on a click"
    assert old.exists(), "nothing may be deleted without the user's yes"


@pytest.mark.parametrize("panel", PANELS)
def test_notice_and_mail_window(desk, panel):
    inbox, _ = write_setup(desk, show_row=True)  # port 1: nobody listens, the mail cannot go out
    p = desk.start()
    desk.icon(p=p)

    splash = desk.window("*", "Postwarden - About")
    assert splash, f"no start-up splash\n{desk.log(p)}"
    desk.shot(f"splash-{panel}", splash)
    assert "Click here to close the window" in " ".join(names_below(splash) + [text_of(splash)])
    assert abs(splash["x"] + splash["w"] / 2 - SCREEN_W / 2) <= 2
    assert abs(splash["y"] + splash["h"] / 2 - SCREEN_H / 2) <= 2
    # The balloon of the first appearance says how to reach the menu; a click puts it away.
    balloon = desk.window("*", "Right click the trayed icon to access the menu", timeout=10)
    if balloon:
        desk.press(balloon)

    (inbox / "report.txt").write_text("quarterly figures\r\n")
    notice = desk.settled_window("*", "Mail not sent:")
    assert notice, f"no notice about the mail that could not go out\n{desk.log(p)}"
    desk.shot(f"notice-{panel}", notice, margin=6)
    assert "report.txt" in notice["name"]
    assert SCREEN_W - 40 <= notice["x"] + notice["w"] <= SCREEN_W
    assert SCREEN_H - 60 <= notice["y"] + notice["h"] <= SCREEN_H
    desk.press(notice)
    assert poll(gone(desk, "*", "Mail not sent:"), 10, 0.3), "the notice did not close on a click"

    (inbox / "shown.dat").write_text("look at me\r\n")

    def mail_window():
        # Titled "Postwarden " + the version, unlike the other windows ("Postwarden - About", the
        # clean-up's "Postwarden <version> - <title>") and the hidden main window ("Postwarden rel.").
        for w in desk.windows():
            name = w["name"]
            if "showing" in w["states"] and name.startswith("Postwarden ") and " - " not in name \
                    and not name.startswith("Postwarden rel."):
                return w
        return None

    window = poll(mail_window, 30, 0.5)
    assert window, f"no mail window for the row with Show on\n{desk.log(p)}"
    desk.shot(f"mailwindow-{panel}", window)
    shown = " ".join(names_below(window) + [text_of(window)])
    assert "bruno@example.org" in shown and "shown.dat" in shown
