"""The tray icon and its menu on a real X server with a real tray host: the icon is embedded soon
after start, a right click opens the menu with its entries, Suspend swaps the icon's picture and
stops sending, Help -> Test drops the test file that a real SMTP server then receives, and Close
ends the program."""
import email
import email.policy
import os
import time

import pytest
from conftest import BUILD, LIGHT, entries, entry_named, find, poll, text_of


def manual_entry():
    """The Help entry of the first "man*.htm" beside the catalogues (the build folder), if any."""
    found = sorted(f for f in os.listdir(BUILD) if f.lower().startswith("man") and f.lower().endswith(".htm"))
    return [found[0][:-4].capitalize()] if found else []


TOP = ["Configuration", "Language", "-", "Help", "-", "Suspend", "Close"]
SUBMENUS = {
    "Configuration": ["Standard", "Guided", "-", "Import", "Export"],
    "Language": ["English", "Italiano"],
    "Help": manual_entry() + ["Contact Support", "Create Support Report", "Test", "-", "About"],
}


def write_setup(desk, port=1, timer=1):
    """An INI with one row watching inbox/*.txt, mailed over plain SMTP to 127.0.0.1:port."""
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


def read_menus(desk, submenus):
    """The tray menu and the named submenus, as entry lists; the menu is closed again."""
    with desk.x.menu_watch() as watch:
        top = desk.open_menu(watch)
        desk.shot("menu")
        found = {"": entries(top)}
        for name in submenus:
            if name not in found[""]:
                continue
            desk.press(entry_named(top, name))
            sub = watch.next(timeout=20)
            assert sub is not None, f"{name} opened no submenu"
            found[name] = entries(sub)
        desk.close_menu()
    return top, found


def suspend_entry(desk):
    with desk.x.menu_watch() as watch:
        top = desk.open_menu(watch)
        entry = entry_named(top, "Suspend")
        desk.close_menu()
    return entry


def test_icon_embedded_soon_and_menu_has_every_entry(desk):
    write_setup(desk)
    t0 = time.monotonic()
    p = desk.start()
    desk.icon(timeout=15, p=p)
    print(f"icon embedded {time.monotonic() - t0:.2f} s after start")
    # At its first appearance a balloon says how to reach the menu.
    balloon = desk.window("*", "Right click the trayed icon to access the menu", timeout=10)
    assert balloon, desk.log(p)
    desk.press(balloon)
    top, found = read_menus(desk, SUBMENUS)
    assert found[""] == TOP
    for name, expected in SUBMENUS.items():
        assert found[name] == expected, name
    # The accessible name of every entry is its visible text; a screen reader reads all of them.
    assert all(c["name"] for c in top["children"] if c["role"] != "separator")
    assert p.poll() is None, desk.log(p)


def test_nomenu_leaves_configuration_and_language_out(desk):
    write_setup(desk)
    p = desk.start("NoMenuPlease")
    desk.icon(p=p)
    _, found = read_menus(desk, ["Help"])
    assert found[""] == ["Help", "-", "Suspend", "Close"]
    assert found["Help"] == SUBMENUS["Help"]


def test_suspend_swaps_icon_checks_entry_and_holds_mail(desk, smtpd):
    server = smtpd()
    inbox, _ = write_setup(desk, server.port)
    p = desk.start()
    desk.icon(p=p)
    normal = poll(desk.icon_pixels, 5)
    assert "checked" not in suspend_entry(desk)["states"]

    desk.choose("Suspend")
    assert poll(lambda: desk.icon_pixels() != normal, 10), "the icon kept its picture after Suspend"
    desk.shot("icon-suspended", desk.icon(), margin=8)
    entry = suspend_entry(desk)
    assert {"checked", "enabled"} <= set(entry["states"]), entry

    # Suspended means nothing goes out: a file dropped now waits (two scan intervals and more).
    (inbox / "held.txt").write_text("wait for me\r\n")
    time.sleep(2.5)
    assert server.store.messages == []
    assert (inbox / "held.txt").exists()

    desk.choose("Suspend")
    assert poll(lambda: desk.icon_pixels() == normal, 10), "Suspend chosen again did not bring the icon back"
    entry = suspend_entry(desk)
    assert "checked" not in entry["states"] and "enabled" in entry["states"], entry
    assert poll(lambda: server.store.messages, 30), desk.log(p)
    assert not (inbox / "held.txt").exists()


def test_help_test_writes_the_test_file_and_it_arrives(desk, smtpd):
    server = smtpd()
    inbox, _ = write_setup(desk, server.port, timer=1)
    p = desk.start()
    desk.icon(p=p)
    desk.choose("Help", "Test")

    box = desk.window("alert", "Information")
    assert box, f"no information box after Help -> Test\n{desk.log(p)}"
    desk.shot("mail-test-box", box, margin=4)
    test_file = inbox / "Test.txt"
    assert test_file.exists()
    content = test_file.read_bytes()
    first = f"has created a testing file in {test_file}"
    assert content.startswith(b"Postwarden ") and first.encode() in content and content.endswith(b"\r\n\x1a")
    assert first in text_of(box)
    assert "about 1 seconds after closing this message" in text_of(box)
    # While the box is open the scan waits: the file is still there, nothing was sent.
    time.sleep(2.5)
    assert server.store.messages == [] and test_file.exists()

    desk.press(find(box, "push button", "OK"))
    assert poll(lambda: server.store.messages, 30), desk.log(p)
    msg = email.message_from_bytes(server.store.messages[0].content, policy=email.policy.default)
    parts = list(msg.iter_attachments())
    assert [a.get_filename() for a in parts] == ["Test.txt"]
    assert parts[0].get_payload(decode=True) == content
    assert server.store.messages[0].rcpt_tos == ["anna@example.org"]


def test_without_a_tray_host_a_notice_says_how_and_the_icon_comes_with_the_panel(desk):
    write_setup(desk)
    desk.x.stop_panel()
    try:
        p = desk.start()
        notice = desk.settled_window("*", "Postwarden runs without a tray icon", timeout=30)
        assert notice, f"no notice on a desktop without a tray\n{desk.log(p)}"
        desk.shot("no-tray-notice", notice, margin=6)
        assert "postwarden configure" in text_of(notice)
    finally:
        desk.x.set_panel(LIGHT)
    # A panel that starts later gets the icon, and so does one that is restarted.
    desk.icon(timeout=20, p=p)
    desk.x.set_panel(LIGHT)
    desk.icon(timeout=20, p=p)
    assert p.poll() is None, desk.log(p)


def test_close_ends_the_program(desk):
    write_setup(desk)
    p = desk.start()
    desk.icon(p=p)
    desk.choose("Close")
    try:
        p.wait(timeout=30)
    except Exception:  # noqa: BLE001
        pytest.fail("the program still runs after Close\n" + desk.log(p))
    log = desk.log(p)
    # A sanitizer build may report leaks of the toolkit at exit; anything else is a fault.
    leaks_only = "ERROR: LeakSanitizer" in log and "ERROR: AddressSanitizer" not in log
    assert p.returncode == 0 or (p.returncode > 0 and leaks_only), f"exit {p.returncode}\n{log}"
    assert poll(lambda: desk.x.tray_icon() is None, 10), "the icon stayed in the tray"
