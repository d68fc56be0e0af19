"""The configuration dialogs reached from the tray menu on a real X server: Configuration ->
Standard, the timer changed on the Options page, OK writes it into the INI file and Cancel leaves
the file byte for byte as it was; Configuration -> Guided filled in page by page against a real
SMTP server ends with the mail test, whose file then arrives as a mail."""
import email
import email.policy
import re
import time

import pytest
from conftest import find, poll, text_of

CONFIG_TITLE = "~- Configuration"


def write_setup(desk, timer=30, port=1):
    inbox, archive = desk.root / "inbox", desk.root / "archive"
    inbox.mkdir()
    archive.mkdir()
    desk.write_ini(f"""[Options]
Mode=0
Timer={timer}
DelayMsg=0.1
ArchiveRoot={archive}/
EMailClient=SMTP|Tester <tester@example.org>|127.0.0.1|{port}|.F.|||.F.
[FileMail]
Path-1={inbox}/*.txt
Addr-1=Anna <anna@example.org>
Subj-1=[FILENP]
Body-1=from the desktop test
Show-1=.F.
Zip-1=.F.
Multi-1=.F.
""")
    return inbox, archive


def ini_timer(desk):
    m = re.search(rb"^Timer=([^\r\n]*)", open(desk.ini, "rb").read(), re.M)
    return float(m.group(1)) if m else None


def open_dialog(desk, p, entry, role, name):
    desk.choose("Configuration", entry)
    dialog = desk.window(role, name)
    if dialog is None:
        log = desk.log(p)
        if "not part of this build yet" in log or "not available yet" in log:
            pytest.skip(f"Configuration -> {entry} is not in this build yet: {log.strip()[-300:]}")
        pytest.fail(f"Configuration -> {entry} opened no window\n{log}")
    return dialog


def fill(desk, node, text):
    """Types into an edit as a person does: click, select all, type."""
    desk.press(node)
    desk.x.key("ctrl+a")
    desk.x.type(text)


def options_timer(desk, p):
    """Opens Configuration -> Standard on its Options page; (dialog, timer edit)."""
    dialog = open_dialog(desk, p, "Standard", "dialog", CONFIG_TITLE)
    desk.press(find(dialog, "page tab", "Options"))
    timer = None
    for _ in range(20):
        dialog = desk.window("dialog", CONFIG_TITLE)
        timer = find(dialog, "text", "Timer (seconds):")
        if timer:
            break
    assert timer, f"no timer field on the Options page: {text_of(dialog)}"
    return dialog, timer


def answer_boxes(desk, wanted=None, timeout=20):
    """Presses OK on each message box that comes up, until one saying wanted (returned, left open)
    or, without wanted, until no box has come for a few seconds. The texts of the boxes passed by
    are in desk.boxes."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        box = desk.window("alert", "~", timeout=3 if wanted is None else 5)
        if box is None:
            if wanted is None:
                return None
            continue
        said = text_of(box)
        if wanted is not None and wanted in said:
            return box
        desk.boxes.append(said)
        desk.press(find(box, "push button", "OK"))
        poll(lambda: desk.window("alert", box["name"], timeout=0) is None, 5)
    return None


def test_standard_ok_saves_the_new_timer(desk):
    write_setup(desk, timer=30)
    p = desk.start()
    desk.icon(p=p)
    dialog, timer = options_timer(desk, p)
    desk.shot("configuration-options", dialog)
    assert float(timer["text"]) == 30
    fill(desk, timer, "45")
    dialog = desk.window("dialog", CONFIG_TITLE)
    assert find(dialog, "text", "Timer (seconds):")["text"] == "45"
    desk.press(find(dialog, "push button", "OK"))
    desk.boxes = []
    answer_boxes(desk)  # a changed timer is told before the dialog closes
    assert poll(lambda: ini_timer(desk) == 45, 15), (desk.boxes, open(desk.ini, "rb").read())
    assert poll(lambda: desk.window("dialog", CONFIG_TITLE, timeout=0) is None, 10), "the dialog stayed after OK"
    assert p.poll() is None, desk.log(p)


def test_standard_cancel_leaves_the_file_as_it_was(desk):
    write_setup(desk, timer=30)
    p = desk.start()
    desk.icon(p=p)
    # The program may rewrite the file once at start (a new key); that is the file Cancel must keep.
    before = open(desk.ini, "rb").read()
    dialog, timer = options_timer(desk, p)
    fill(desk, timer, "99")
    dialog = desk.window("dialog", CONFIG_TITLE)
    desk.press(find(dialog, "push button", "Cancel"))
    assert poll(lambda: desk.window("dialog", CONFIG_TITLE, timeout=0) is None, 10), "the dialog stayed after Cancel"
    assert open(desk.ini, "rb").read() == before


WIZARD = "Configuration - Guided"


def everything_said(node):
    out = [node["name"], node.get("text") or ""]
    for c in node.get("children", []):
        out.append(everything_said(c))
    return "\n".join(o for o in out if o)


def wizard_page(desk, marker, timeout=20):
    """The wizard once it shows a page holding the text marker."""
    end = time.monotonic() + timeout
    while True:
        wizard = desk.window("dialog", WIZARD, timeout=5)
        if wizard and marker in everything_said(wizard):
            return wizard
        if time.monotonic() > end:
            pytest.fail(f"the wizard never showed {marker!r}: {wizard and everything_said(wizard)}")
        time.sleep(0.3)


def press_ok_in(desk, title, shot):
    dialog = desk.window("dialog", title)
    assert dialog, f"no {title!r} dialog"
    desk.shot(shot, dialog)
    desk.press(find(dialog, "push button", "OK"))
    assert poll(lambda: desk.window("dialog", title, timeout=0) is None, 10), f"{title!r} stayed after OK"


def test_guided_configuration_ends_with_a_test_mail(desk, smtpd):
    server = smtpd()
    inbox, _ = write_setup(desk, timer=30, port=server.port)
    p = desk.start()
    desk.icon(p=p)
    open_dialog(desk, p, "Guided", "dialog", WIZARD)

    page = wizard_page(desk, "Welcome to the Postwarden's Guided Configuration")
    desk.shot("wizard-1", page)
    desk.press(find(page, "push button", "Next"))
    page = wizard_page(desk, "automatically checks for the presence")
    desk.shot("wizard-2", page)
    # Next on this page edits the first row; its OK brings the wizard on.
    desk.press(find(page, "push button", "Next"))
    press_ok_in(desk, "Postwarden - Configuration", "wizard-row-editor")

    page = wizard_page(desk, "at specified intervals")
    fill(desk, find(page, "text", "Timer (seconds)"), "1")
    page = wizard_page(desk, "at specified intervals")
    desk.shot("wizard-3", page)
    desk.press(find(page, "push button", "Next"))

    page = wizard_page(desk, "SMTP")
    desk.shot("wizard-4", page)
    assert "checked" in find(page, "radio button", "SMTP")["states"], "the INI's SMTP method is not chosen"
    # Next with SMTP chosen opens the SMTP settings, filled from the INI.
    desk.press(find(page, "push button", "Next"))
    press_ok_in(desk, "SMTP", "wizard-smtp-settings")

    page = wizard_page(desk, "your settings will be saved")
    desk.shot("wizard-5", page)
    desk.press(find(page, "push button", "Close"))
    # Close on the last page saves (telling the changed timer) and runs the mail test.
    desk.boxes = []
    box = answer_boxes(desk, f"has created a testing file in {inbox / 'Test.txt'}")
    assert box, f"no mail test after the wizard: {desk.boxes}\n{desk.log(p)}"
    assert ini_timer(desk) == 1
    desk.press(find(box, "push button", "OK"))
    assert poll(lambda: server.store.messages, 45), desk.log(p)
    msg = email.message_from_bytes(server.store.messages[0].content, policy=email.policy.default)
    assert [a.get_filename() for a in msg.iter_attachments()] == ["Test.txt"]
