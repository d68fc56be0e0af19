"""File names that would break a mail, through the real program to a real SMTP server: a batch of
sixty files whose names fill the subject far beyond one line, a name that looks like an encoded
word, and a name that is not UTF-8. Every name must arrive as it is on disk (the one that is not
UTF-8 read as ISO-8859-1), and no line of the message may pass 998 bytes."""
import email
import email.policy
import os

from pwhome import wait_for, write_ini


def test_sixty_files_and_odd_names_arrive_in_one_mail_as_named(home, smtpd):
    srv = smtpd()
    inbox = os.path.join(home.root, "inbox")
    os.makedirs(inbox)
    write_ini(home.ini, f"""[Options]
Mode=1
Timer=0.5
DelayMsg=0.1
EMailClient=SMTP|Scanner <scanner@example.org>|127.0.0.1|{srv.port}|.F.|||.F.
[FileMail]
Path-1={inbox}/*.pdf
Addr-1=Anna <anna@example.org>
Subj-1=[FILENP]
Body-1=see attachments
Show-1=.F.
Multi-1=.T.
Path-2={inbox}/*.txt
Addr-2=Anna <anna@example.org>
Subj-2=[FILENP]
Body-2=see attachments
Show-2=.F.
Multi-2=.T.
""")
    names = [f"scan {n:02d} of the quarterly supplier invoices.pdf".encode() for n in range(60)]
    names += [b"=?utf-8?B?SW52b2ljZQ==?=.txt", b"caf\xe9 men\xf9.txt"]
    contents = {}
    for n, name in enumerate(names):
        contents[name] = f"file {n}\n".encode() * (n + 1)
        with open(os.path.join(inbox.encode(), name), "wb") as f:
            f.write(contents[name])

    p = home.start()
    assert wait_for(lambda: len(srv.store.messages) >= 2, timeout=30), home.output(p)
    assert wait_for(lambda: all(os.path.exists(os.path.join(inbox.encode(), n + b".Postwarden")) for n in names),
                    timeout=10)
    assert len(srv.store.messages) == 2
    shown = {n: n.decode("utf-8") if n.isascii() else n.decode("latin-1") for n in names}
    arrived = {}
    for received in srv.store.messages:
        raw = received.content
        assert max(len(line) for line in raw.split(b"\r\n")) <= 998
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        got = {part.get_filename(): part.get_payload(decode=True) for part in msg.iter_attachments()}
        # The subject is the names of the batch (ASCII only in the first: a line of 2,800 characters
        # unfolded), in listing order: compare as sets.
        assert sorted(str(msg["Subject"]).split(", ")) == sorted(got)
        arrived.update(got)
    assert sorted(arrived) == sorted(shown.values())
    for name, text in shown.items():
        assert arrived[text] == contents[name]
