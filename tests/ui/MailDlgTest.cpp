// The mail window: its grids and keys, the repair of a typed address, Send through a real SMTP
// server (aiosmtpd) with the mail parsed back by Python's email parser, the waiting state and the
// result boxes; the outbox opening the mails that wait to be shown; no window without a display.

#include "ui/mail/MailDlg.h"
#include "tests/unit/watch/WatchFixture.h"

#include "config/Msg.h"
#include "base/Text.h"
#include "tests/ui/GuiApp.h"

#include <QAbstractItemDelegate>
#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QTableWidget>
#include <QTcpServer>
#include <QToolBar>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace pw::test {
namespace {

using mail::AddrPair;
using mail::AttachPair;
using mail::MailDialog;
using mail::MailWindowJob;

void ensureGuiApp() {
  guiApp();
}

// aiosmtpd on a port the kernel hands out; every mail it takes is written to the folder given as
// N.eml with its envelope in N.env. It ends when its standard input closes (the test is over).
const char kServer[] = R"PY(
import asyncio, os, sys, threading
from aiosmtpd.smtp import SMTP
out = sys.argv[1]
class Keep:
    n = 0
    async def handle_DATA(self, server, session, envelope):
        Keep.n += 1
        base = os.path.join(out, str(Keep.n))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".env", "w") as f:
            f.write("\n".join([envelope.mail_from] + envelope.rcpt_tos))
        return "250 Message accepted"
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
async def main():
    srv = await asyncio.get_running_loop().create_server(lambda: SMTP(Keep()), "127.0.0.1", 0)
    print(srv.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()
asyncio.run(main())
)PY";

// Parses a received mail with Python's email package into JSON.
const char kParse[] = R"PY(
import email, email.policy, json, sys
msg = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
body = msg.get_body(("plain",))
print(json.dumps({
    "subject": msg["Subject"], "from": msg["From"], "to": msg["To"], "cc": msg["Cc"] or "",
    "bcc": msg["Bcc"] or "", "messageid": msg["Message-ID"] or "",
    "body": body.get_content() if body else "",
    "files": [[p.get_filename(), p.get_content().decode("latin-1") if isinstance(p.get_content(), bytes)
               else p.get_content()] for p in msg.iter_attachments()],
}))
)PY";

class SmtpServer {
 public:
  TempDir m_dir;
  QProcess m_proc;
  int m_port = 0;

  SmtpServer() {
    m_proc.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(kServer), text::toQ(m_dir.path())});
    if (!m_proc.waitForStarted(5000)) return;
    for (int i = 0; i < 100 && !m_proc.canReadLine(); ++i) m_proc.waitForReadyRead(100);
    m_port = QString::fromUtf8(m_proc.readLine()).trimmed().toInt();
  }
  ~SmtpServer() {
    m_proc.closeWriteChannel();
    if (!m_proc.waitForFinished(3000)) m_proc.kill();
    m_proc.waitForFinished(3000);
  }
  QJsonObject mail(int n) const {
    QProcess o;
    o.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QString::fromUtf8(kParse), text::toQ(m_dir.path() + std::to_string(n) + ".eml")});
    o.waitForFinished(10000);
    return QJsonDocument::fromJson(o.readAllStandardOutput()).object();
  }
  std::string envelope(int n) const { return m_dir.read(std::to_string(n) + ".env"); }
};

// A loopback port nobody listens on.
int closedPort() {
  QTcpServer o;
  o.listen(QHostAddress::LocalHost, 0);
  return o.serverPort();
}

// Lets the outbox settle what was reported (reports are settled from the event loop).
void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

void key(QWidget* o, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(o, &press);
}

std::vector<std::string> gridColumn(QTableWidget* o, int col) {
  std::vector<std::string> a;
  for (int i = 0; i < o->rowCount(); ++i) a.push_back(o->item(i, col) ? text::fromQ(o->item(i, col)->text()) : "?");
  return a;
}

// The next control Tab moves to (the parts inside a control are no stops of their own).
QWidget* nextTab(QWidget* o) {
  QWidget* p = o->nextInFocusChain();
  while (p != o && (!(p->focusPolicy() & Qt::TabFocus) || o->isAncestorOf(p))) p = p->nextInFocusChain();
  return p;
}

std::vector<std::string> menuNames(QMenu* o) {
  std::vector<std::string> a;
  for (QAction* p : o->actions()) a.push_back(p->isSeparator() ? "-" : text::fromQ(p->objectName()));
  return a;
}

class MailDlgTest : public ::testing::Test {
 protected:
  TempDir m_dir;
  ScriptedPrompter m_prompter;
  std::string m_savedMsgDir;
  int m_sent = 0;
  int m_closed = 0;

  void SetUp() override {
    ensureGuiApp();
    m_savedMsgDir = app::msgDir;
    app::msgDir = m_dir.path();  // no catalogue: the built-in English texts
  }
  void TearDown() override {
    for (QWidget* o : QApplication::topLevelWidgets()) delete qobject_cast<MailDialog*>(o);
    app::msgDir = m_savedMsgDir;
    mail::openAttachmentHook = nullptr;
  }

  MailWindowJob job(int port = 25) {
    MailWindowJob o;
    o.mailer = "Mailer 1";
    o.smtp =
        mail::parseSmtpMethod("SMTP|Post <post@example.org>|127.0.0.1|" + std::to_string(port) + "|.F.|||.F.", true);
    o.smtp.requireTls = false;  // the scripted servers here are plain relays
    o.to = {{"Anna" + std::string(50, ' '), "anna@example.org" + std::string(200, ' ')}, {"Bob", "CC:bob@example.org"}};
    o.subject = "Report a.txt" + std::string(200, ' ');
    o.body = "Line one\r\nLine two";
    o.files = {{m_dir.write("a.txt", "alpha\n"), "a.txt", ""}};
    o.onSent = [this] { ++m_sent; };
    o.onClosed = [this] { ++m_closed; };
    return o;
  }

  static QTableWidget* grid(MailDialog* o, const char* name) {
    return o->findChild<QTableWidget*>(QLatin1String(name));
  }

  // Runs the event loop until done or 10 s.
  static bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      ::usleep(20'000);
    }
    return done();
  }
};

TEST_F(MailDlgTest, ShowsTheJobTrimmedWithLabelsForEveryControl) {
  auto* o = new MailDialog(job());
  EXPECT_EQ(o->windowTitle(), QStringLiteral("Mailer 1"));
  EXPECT_EQ(o->findChild<QLabel*>(QStringLiteral("mailStatus"))->text(), QStringLiteral("Mailer 1"));
  EXPECT_EQ(o->findChild<QLineEdit*>(QStringLiteral("mailSubject"))->text(), QStringLiteral("Report a.txt"));
  EXPECT_EQ(o->findChild<QPlainTextEdit*>(QStringLiteral("mailBody"))->toPlainText(),
            QStringLiteral("Line one\nLine two"));
  EXPECT_EQ(gridColumn(grid(o, "mailTo"), 0), (std::vector<std::string>{"Anna", "Bob"}));
  EXPECT_EQ(gridColumn(grid(o, "mailTo"), 1), (std::vector<std::string>{"anna@example.org", "CC:bob@example.org"}));
  EXPECT_EQ(gridColumn(grid(o, "mailFiles"), 0), std::vector<std::string>{m_dir.path() + "a.txt"});
  // Each control is named by its label, the labels lead to them, and the tab order follows them.
  const std::vector<std::pair<const char*, const char*>> pairs = {{"mailToLabel", "To:"},
                                                                  {"mailSubjectLabel", "Subject:"},
                                                                  {"mailBodyLabel", "Body:"},
                                                                  {"mailFilesLabel", "Attachments"}};
  for (const auto& [cLabel, cName] : pairs) {
    auto* label = o->findChild<QLabel*>(QLatin1String(cLabel));
    ASSERT_TRUE(label && label->buddy()) << cLabel;
    EXPECT_EQ(label->buddy()->accessibleName(), QLatin1String(cName));
  }
  EXPECT_EQ(o->findChild<QWidget*>(QStringLiteral("mailSendButton"))->accessibleName(),
            QStringLiteral("Send the e-mail message"));
  EXPECT_EQ(o->findChild<QWidget*>(QStringLiteral("mailQuitButton"))->accessibleName(), QStringLiteral("Close"));
  std::vector<QString> tabs;
  for (QWidget* p = grid(o, "mailTo"); tabs.size() < 4; p = nextTab(p)) tabs.push_back(p->objectName());
  EXPECT_EQ(tabs, (std::vector<QString>{QStringLiteral("mailTo"), QStringLiteral("mailSubject"),
                                        QStringLiteral("mailBody"), QStringLiteral("mailFiles")}));
  delete o;
}

TEST_F(MailDlgTest, ServerWordsInTheStatusAreShownAsText) {
  auto* o = new MailDialog(job());
  const std::string reply = "550 <a href=\"https://evil.example/\">mailbox</a> <b>unavailable</b>";
  o->status(reply);
  auto* status = o->findChild<QLabel*>(QStringLiteral("mailStatus"));
  EXPECT_EQ(status->text(), text::toQ(reply));
  EXPECT_EQ(status->textFormat(), Qt::PlainText);
  delete o;
}

TEST_F(MailDlgTest, RecipientGridKeys) {
  auto* o = new MailDialog(job());
  QTableWidget* to = grid(o, "mailTo");
  const auto names = [&] { return gridColumn(to, 0); };

  // Down past the last row opens a new one, once: a last row without an address gets no other.
  to->setCurrentCell(1, 1);
  key(to, Qt::Key_Down);
  EXPECT_EQ(names(), (std::vector<std::string>{"Anna", "Bob", ""}));
  EXPECT_EQ(to->currentRow(), 2);
  key(to, Qt::Key_Down);
  key(to, Qt::Key_Insert);
  EXPECT_EQ(to->rowCount(), 3);
  // Down inside the grid only moves.
  to->setCurrentCell(0, 0);
  key(to, Qt::Key_Down);
  EXPECT_EQ(to->rowCount(), 3);

  // Delete removes the current row; the last one left becomes a blank row.
  to->setCurrentCell(0, 1);
  key(to, Qt::Key_Delete);
  EXPECT_EQ(names(), (std::vector<std::string>{"Bob", ""}));
  key(to, Qt::Key_Delete);
  key(to, Qt::Key_Delete);
  key(to, Qt::Key_Delete);
  EXPECT_EQ(names(), std::vector<std::string>{""});
  ASSERT_EQ(o->recipients().size(), 1u);
  EXPECT_TRUE(text::isBlank(o->recipients()[0].email));

  // The right-click menu: add and delete only, and they act like the keys.
  std::unique_ptr<QMenu> menu(o->gridMenu(false));
  EXPECT_EQ(menuNames(menu.get()), (std::vector<std::string>{"mailMenuAdd", "mailMenuDelete"}));
  to->item(0, 1)->setText(QStringLiteral("carla@example.org"));
  menu->findChild<QAction*>(QStringLiteral("mailMenuAdd"))->trigger();
  EXPECT_EQ(to->rowCount(), 2);
  menu.reset();
  delete o;
}

TEST_F(MailDlgTest, AttachmentGridKeysAndMenu) {
  auto* o = new MailDialog(job());
  QTableWidget* files = grid(o, "mailFiles");
  const std::string a = m_dir.path() + "a.txt";
  const std::string b = m_dir.write("b.txt", "beta");
  ::mkdir((m_dir.path() + "sub").c_str(), 0755);

  // Insert asks for a file; the same file by another path, or no choice, adds nothing.
  m_prompter.m_paths = {b, m_dir.path() + "sub/../b.txt", ""};
  files->setCurrentCell(0, 0);
  key(files, Qt::Key_Insert);
  key(files, Qt::Key_Insert);
  key(files, Qt::Key_Insert);
  EXPECT_EQ(gridColumn(files, 0), (std::vector<std::string>{a, b}));
  ASSERT_EQ(m_prompter.m_calls.size(), 3u);
  EXPECT_EQ(m_prompter.m_calls[0].what, "open");
  EXPECT_EQ(m_prompter.m_calls[0].title, "Attachments");
  EXPECT_EQ(files->currentRow(), 1);

  // Open on a file: first in the menu, as a double click does.
  std::vector<std::string> opened;
  mail::openAttachmentHook = [&opened](const std::string& c) { opened.push_back(c); };
  files->setCurrentCell(0, 0);
  std::unique_ptr<QMenu> menu(o->gridMenu(true));
  EXPECT_EQ(menuNames(menu.get()), (std::vector<std::string>{"mailMenuOpen", "-", "mailMenuAdd", "mailMenuDelete"}));
  menu->findChild<QAction*>(QStringLiteral("mailMenuOpen"))->trigger();
  emit files->cellDoubleClicked(1, 0);
  EXPECT_EQ(opened, (std::vector<std::string>{a, b}));

  // Deleting every row leaves one empty row, which attaches nothing; a new file goes into it.
  key(files, Qt::Key_Delete);
  key(files, Qt::Key_Delete);
  EXPECT_EQ(gridColumn(files, 0), std::vector<std::string>{""});
  EXPECT_TRUE(mail::attachmentPaths(o->attachments()).empty());
  menu.reset(o->gridMenu(true));  // an empty cell offers no Open
  EXPECT_EQ(menuNames(menu.get()), (std::vector<std::string>{"mailMenuAdd", "mailMenuDelete"}));
  emit files->cellDoubleClicked(0, 0);
  EXPECT_EQ(opened.size(), 2u);
  m_prompter.m_paths = {b};
  menu->findChild<QAction*>(QStringLiteral("mailMenuAdd"))->trigger();
  EXPECT_EQ(gridColumn(files, 0), std::vector<std::string>{b});
  menu.reset();
  delete o;
}

TEST_F(MailDlgTest, TypedAddressIsRepairedAtOnce) {
  auto* o = new MailDialog(job());
  QTableWidget* to = grid(o, "mailTo");
  // Typed into the cell's editor and taken over as a person leaving the cell does.
  to->setCurrentCell(1, 1);
  to->editItem(to->item(1, 1));
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  if (!editor) editor = to->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->setText(QStringLiteral("john smith"));
  emit to->itemDelegate()->commitData(editor);
  EXPECT_EQ(text::fromQ(to->item(1, 1)->text()), "johnsmith@example.com");
  EXPECT_EQ(text::trim(o->recipients()[1].email), "johnsmith@example.com");
  ASSERT_EQ(m_prompter.m_calls.size(), 1u);
  EXPECT_EQ(m_prompter.m_calls[0].what, "alert");

  // A good address is kept as typed, without a word; the name column is taken as it is.
  to->item(0, 1)->setText(QStringLiteral("  dan@example.org "));
  to->item(0, 0)->setText(QStringLiteral("Dan"));
  EXPECT_EQ(text::fromQ(to->item(0, 1)->text()), "dan@example.org");
  EXPECT_EQ(text::trim(o->recipients()[0].name), "Dan");
  EXPECT_EQ(m_prompter.m_calls.size(), 1u);
  delete o;
}

TEST_F(MailDlgTest, SendGoesOutAsEditedAndTheWindowCloses) {
  SmtpServer server;
  ASSERT_GT(server.m_port, 0) << "aiosmtpd did not start";
  MailWindowJob mailJob = job(server.m_port);
  mailJob.messageId = "<fixed.1@example.org>";
  QPointer<MailDialog> o = new MailDialog(std::move(mailJob));
  o->show();
  QTableWidget* to = grid(o, "mailTo");
  to->setCurrentCell(1, 1);
  key(to, Qt::Key_Down);
  to->item(2, 1)->setText(QStringLiteral("BCC:eve@example.org"));  // no name: named by its address
  o->findChild<QLineEdit*>(QStringLiteral("mailSubject"))->setText(QStringLiteral("Edited subject"));
  o->findChild<QPlainTextEdit*>(QStringLiteral("mailBody"))->setPlainText(QStringLiteral("New body\nsecond line"));
  m_prompter.m_paths = {m_dir.write("b.txt", "beta\n")};
  key(grid(o, "mailFiles"), Qt::Key_Insert);

  o->findChild<QAction*>(QStringLiteral("mailSend"))->trigger();
  // Waiting: wait cursor, every control and the tool bar disabled, closing refused.
  EXPECT_TRUE(o->isWaiting());
  EXPECT_EQ(o->cursor().shape(), Qt::WaitCursor);
  EXPECT_FALSE(o->centralWidget()->isEnabled());
  EXPECT_FALSE(o->findChild<QToolBar*>(QStringLiteral("mailBar"))->isEnabled());
  EXPECT_EQ(o->findChild<QLabel*>(QStringLiteral("mailStatus"))->text(), QStringLiteral("Connecting to 127.0.0.1 ..."));
  EXPECT_FALSE(o->close());
  EXPECT_EQ(m_closed, 0);

  ASSERT_TRUE(waitFor([&] { return o.isNull(); })) << "the window did not close";
  EXPECT_EQ(m_sent, 1);
  EXPECT_EQ(m_closed, 1);
  ASSERT_EQ(m_prompter.m_calls.size(), 2u);  // the file picker, then the result
  EXPECT_EQ(m_prompter.m_calls[1].what, "info");
  EXPECT_EQ(m_prompter.m_calls[1].title, "Mailer 1");
  EXPECT_EQ(m_prompter.m_calls[1].text, "Message sent successfully");

  const QJsonObject m = server.mail(1);
  EXPECT_EQ(m[QStringLiteral("subject")].toString(), QStringLiteral("Edited subject"));
  EXPECT_EQ(m[QStringLiteral("from")].toString(), QStringLiteral("Post <post@example.org>"));
  EXPECT_EQ(m[QStringLiteral("to")].toString(), QStringLiteral("Anna <anna@example.org>"));
  EXPECT_EQ(m[QStringLiteral("cc")].toString(), QStringLiteral("Bob <bob@example.org>"));
  EXPECT_EQ(m[QStringLiteral("bcc")].toString(), QString());  // a blind copy is in the envelope only
  EXPECT_EQ(m[QStringLiteral("messageid")].toString(), QStringLiteral("<fixed.1@example.org>"));
  EXPECT_EQ(m[QStringLiteral("body")].toString().trimmed(),
            QStringLiteral("New body\r\nsecond line"));  // CR LF on the wire
  const QJsonArray files = m[QStringLiteral("files")].toArray();
  ASSERT_EQ(files.size(), 2);
  EXPECT_EQ(files[0].toArray()[0].toString(), QStringLiteral("a.txt"));
  EXPECT_EQ(files[0].toArray()[1].toString(), QStringLiteral("alpha\n"));
  EXPECT_EQ(files[1].toArray()[0].toString(), QStringLiteral("b.txt"));
  EXPECT_EQ(files[1].toArray()[1].toString(), QStringLiteral("beta\n"));
  EXPECT_EQ(server.envelope(1), "post@example.org\nanna@example.org\nbob@example.org\neve@example.org");
}

TEST_F(MailDlgTest, FailuresLeaveTheWindowOpenForAnotherTry) {
  QPointer<MailDialog> o = new MailDialog(job(closedPort()));
  o->show();
  o->findChild<QAction*>(QStringLiteral("mailSend"))->trigger();
  ASSERT_TRUE(waitFor([&] { return !m_prompter.m_calls.empty(); }));
  ASSERT_FALSE(o.isNull());
  EXPECT_EQ(m_prompter.m_calls[0].what, "stop");
  EXPECT_EQ(m_prompter.m_calls[0].title, "Mailer 1");
  EXPECT_TRUE(text::startsWith(m_prompter.m_calls[0].text, "Error sending message\r\n")) << m_prompter.m_calls[0].text;
  EXPECT_GT(m_prompter.m_calls[0].text.size(), std::string("Error sending message\r\n").size());
  EXPECT_FALSE(o->isWaiting());
  EXPECT_TRUE(o->centralWidget()->isEnabled());
  EXPECT_EQ(o->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(o->findChild<QLabel*>(QStringLiteral("mailStatus"))->text(), QStringLiteral("Mailer 1"));
  EXPECT_EQ(m_sent, 0);

  // No address left: the alert, nothing sent, the window as it was.
  m_prompter.m_calls.clear();
  QTableWidget* to = grid(o, "mailTo");
  to->setCurrentCell(0, 0);
  key(to, Qt::Key_Delete);
  key(to, Qt::Key_Delete);
  o->findChild<QAction*>(QStringLiteral("mailSend"))->trigger();
  ASSERT_EQ(m_prompter.m_calls.size(), 1u);
  EXPECT_EQ(m_prompter.m_calls[0].what, "alert");
  EXPECT_EQ(m_prompter.m_calls[0].text, "Alert - Fix E-mail address");
  EXPECT_FALSE(o->isWaiting());
  EXPECT_EQ(m_closed, 0);
}

TEST_F(MailDlgTest, ClosingAsksBValidAndEscapeCloses) {
  MailWindowJob mailJob = job();
  bool mayClose = false;
  int asked = 0;
  mailJob.onValid = [&] {
    ++asked;
    return mayClose;
  };
  QPointer<MailDialog> o = new MailDialog(std::move(mailJob));
  o->show();
  o->findChild<QAction*>(QStringLiteral("mailQuit"))->trigger();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(o->isVisible());
  mayClose = true;
  key(o, Qt::Key_Escape);
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(waitFor([&] { return o.isNull(); }));
  EXPECT_EQ(m_closed, 1);
  EXPECT_EQ(m_sent, 0);
}

// Captures standard error until Text().
class StderrCapture {
 public:
  StderrCapture() : m_file(std::tmpfile()) {
    std::fflush(stderr);
    m_saved = ::dup(2);
    ::dup2(::fileno(m_file), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(m_file);
  }
  std::string text() {
    restore();
    std::string c;
    std::rewind(m_file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0) c.append(buf, n);
    return c;
  }

 private:
  void restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_saved = -1;
  }
  std::FILE* m_file;
  int m_saved = -1;
};

TEST_F(MailDlgTest, WithoutADisplayTheMailGoesOutUnseenAndSaysSo) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
  RecordingTransport mail;
  // The mail window itself, on a platform where nobody can see it.
  struct RealMailWindow : RecordingDesktop {
    bool mailWindow(const MailWindowJob& job) override { return MailDialog::open(job); }
  } desktop;
  StderrCapture errCapture;
  mail::dispatchMail("Hello", "Body", {{"Anna", "anna@example.org"}}, {}, true,
                     "SMTP|Post <post@example.org>|127.0.0.1|25|.F.|||.F.", "Mailer 1");
  const std::string err = errCapture.text();
  for (QWidget* o : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<MailDialog*>(o), nullptr);
  ASSERT_EQ(mail.m_mails.size(), 1u);
  EXPECT_EQ(mail.m_mails[0].subject, "Hello");
  EXPECT_NE(err.find("goes out unseen"), std::string::npos) << err;
}

TEST_F(MailDlgTest, QvrSendMailOpensTheWindowWithTheJob) {
  RecordingTransport mail;
  RecordingDesktop desktop;
  desktop.m_windows = true;
  std::vector<MailWindowJob>& shown = desktop.m_mailJobs;
  int asked = 0;
  // No recipients: shown whatever show says, with one blank row to type into.
  mail::dispatchMail("Hello", "Body", {}, {}, false, "smtp||mail.example.org|0|.F.|||.F.", "", [&asked] {
    ++asked;
    return true;
  });
  EXPECT_TRUE(mail.m_mails.empty());
  ASSERT_EQ(shown.size(), 1u);
  const MailWindowJob& o = shown[0];
  EXPECT_EQ(o.mailer, mail::kDefaultMailer);
  EXPECT_EQ(o.smtp.server, "mail.example.org");
  EXPECT_EQ(o.smtp.port, 25);
  EXPECT_EQ(o.smtp.sender, mail::kDefaultMailer + " <postwarden@localhost>");
  ASSERT_EQ(o.to.size(), 1u);
  EXPECT_TRUE(text::isBlank(o.to[0].email));
  ASSERT_TRUE(o.onValid);
  o.onValid();
  EXPECT_EQ(asked, 1);
}

// The outbox's side: a mail its row wants shown opens in the window; sent from there its record
// goes; closed unsent it waits on, and the notice that says so opens it again at a click.
class MailWindowOutboxTest : public WatchFixture {
 protected:
  std::vector<MailWindowJob>& m_shown = m_desktop.m_mailJobs;  // the windows "shown"
  EnvGuard m_env;
  void SetUp() override {
    ensureGuiApp();
    WatchFixture::SetUp();
    m_env.set("XDG_DATA_HOME", m_dir.path() + "data");
    m_desktop.m_windows = true;
  }
  std::string queue(const std::string& name, bool show, std::vector<AddrPair> to) {
    watch::Outbox& box = watch::outbox();
    watch::OutboxRecord o = box.newRecord();
    o.row = m_in + "*.txt";
    o.subject = name;
    o.to = std::move(to);
    o.files = {{put(name, "data"), name, ""}};
    o.found = {m_in + name};
    o.show = show;
    std::string error;
    EXPECT_TRUE(box.prepare(o, &error)) << error;
    box.commit(o);
    return o.id;
  }
};

TEST_F(MailWindowOutboxTest, HeldMailsOpenInTheWindowAndGoFromThere) {
  load({}, "EMailClient=SMTP|Post <post@example.org>|mail.example.org|25|.F.|||.F.\r\n");
  const std::string shown = queue("shown.txt", true, {{"Anna", "anna@example.org"}});
  const std::string nobody = queue("nobody.txt", false, {});
  queue("plain.txt", false, {{"Anna", "anna@example.org"}});
  ASSERT_TRUE(runUntil([this] { return m_mail.m_mails.size() == 1; }));
  ASSERT_EQ(m_shown.size(), 2u);
  EXPECT_EQ(m_shown[0].subject, "shown.txt");
  EXPECT_EQ(m_shown[1].subject, "nobody.txt");
  EXPECT_TRUE(m_shown[0].to.size() == 1 && m_shown[0].to[0].email == "anna@example.org");
  EXPECT_EQ(m_shown[0].smtp.server, "mail.example.org");
  EXPECT_FALSE(m_shown[0].messageId.empty());
  EXPECT_EQ(m_shown[0].files.at(0).file, m_in + "shown.txt");
  EXPECT_TRUE(m_desktop.m_notices.empty());  // the windows say it
  // Only the plain job went the usual way; the shown ones wait, held, while on screen, and
  // "send now" leaves them to the user.
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  EXPECT_EQ(m_mail.m_mails[0].subject, "plain.txt");
  m_mail.m_done[0]({});
  settle();
  watch::outbox().sendNow();
  settle();
  EXPECT_EQ(m_mail.m_mails.size(), 1u);
  EXPECT_EQ(jobsIn("held"), 2u);

  // Sent from its window: the record goes and the send log says so.
  m_shown[0].onSent();
  m_shown[0].onClosed();
  settle();
  EXPECT_FALSE(exists(m_outbox + shown + ".job"));
  EXPECT_NE(readFile(sys::userDataDir() + "Sent.log").find("shown.txt"), std::string::npos);
  EXPECT_TRUE(m_desktop.m_notices.empty());

  // Closed unsent: it waits on, a notice says so, and a click on the notice opens it again.
  m_shown[1].onClosed();
  settle();
  const std::function<void()> onClick = m_desktop.m_noticeClicks.empty() ? nullptr : m_desktop.m_noticeClicks.back();
  EXPECT_TRUE(exists(m_outbox + nobody + ".job"));
  ASSERT_EQ(m_desktop.m_notices.size(), 1u);
  EXPECT_TRUE(text::startsWith(m_desktop.m_notices[0], "Mail not sent: " + m_in + "nobody.txt"))
      << m_desktop.m_notices[0];
  EXPECT_TRUE(m_desktop.m_notices[0].ends_with("Click here to open the mail")) << m_desktop.m_notices[0];
  ASSERT_TRUE(onClick);
  onClick();
  ASSERT_EQ(m_shown.size(), 3u);
  EXPECT_EQ(m_shown[2].subject, "nobody.txt");
  EXPECT_EQ(watch::outbox().showWaiting(), 1u);  // on screen already: not opened twice
  EXPECT_EQ(m_shown.size(), 3u);
}

TEST_F(MailWindowOutboxTest, WithoutTheBuiltInClientTheMailWaitsAsBefore) {
  load({}, "EMailClient=MAPI\r\n");
  queue("shown.txt", true, {{"Anna", "anna@example.org"}});
  settle();
  EXPECT_TRUE(m_shown.empty());
  EXPECT_EQ(jobsIn("held"), 1u);
  ASSERT_EQ(m_desktop.m_notices.size(), 1u);
  EXPECT_TRUE(m_desktop.m_notices[0].ends_with("Click here to close the window")) << m_desktop.m_notices[0];
}

}  // namespace
}  // namespace pw::test
