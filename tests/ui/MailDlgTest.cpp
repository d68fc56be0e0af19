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
using mail::MailWindowJob;
using mail::TMailDlg;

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

class TSmtpServer {
 public:
  TTempDir oDir;
  QProcess oProc;
  int nPort = 0;

  TSmtpServer() {
    oProc.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), QString::fromUtf8(kServer), text::toQ(oDir.path())});
    if (!oProc.waitForStarted(5000)) return;
    for (int i = 0; i < 100 && !oProc.canReadLine(); ++i) oProc.waitForReadyRead(100);
    nPort = QString::fromUtf8(oProc.readLine()).trimmed().toInt();
  }
  ~TSmtpServer() {
    oProc.closeWriteChannel();
    if (!oProc.waitForFinished(3000)) oProc.kill();
    oProc.waitForFinished(3000);
  }
  QJsonObject Mail(int n) const {
    QProcess o;
    o.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QString::fromUtf8(kParse), text::toQ(oDir.path() + std::to_string(n) + ".eml")});
    o.waitForFinished(10000);
    return QJsonDocument::fromJson(o.readAllStandardOutput()).object();
  }
  std::string Envelope(int n) const { return oDir.read(std::to_string(n) + ".env"); }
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

void key(QWidget* o, int nKey) {
  QKeyEvent oPress(QEvent::KeyPress, nKey, Qt::NoModifier);
  QApplication::sendEvent(o, &oPress);
}

std::vector<std::string> gridColumn(QTableWidget* o, int nCol) {
  std::vector<std::string> a;
  for (int i = 0; i < o->rowCount(); ++i) a.push_back(o->item(i, nCol) ? text::fromQ(o->item(i, nCol)->text()) : "?");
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
  TTempDir oDir;
  TScriptedPrompter oPrompter;
  std::string cSavedMsgDir;
  int nSent = 0;
  int nClosed = 0;

  void SetUp() override {
    ensureGuiApp();
    cSavedMsgDir = app::cMsgDir;
    app::cMsgDir = oDir.path();  // no catalogue: the built-in English texts
  }
  void TearDown() override {
    for (QWidget* o : QApplication::topLevelWidgets()) delete qobject_cast<TMailDlg*>(o);
    app::cMsgDir = cSavedMsgDir;
    mail::bOpenAttachment = nullptr;
  }

  MailWindowJob job(int nPort = 25) {
    MailWindowJob o;
    o.cMailer = "Mailer 1";
    o.aSmtp =
        mail::parseSmtpMethod("SMTP|Post <post@example.org>|127.0.0.1|" + std::to_string(nPort) + "|.F.|||.F.", true);
    o.aSmtp.lRequireTls = false;  // the scripted servers here are plain relays
    o.aTo = {{"Anna" + std::string(50, ' '), "anna@example.org" + std::string(200, ' ')},
             {"Bob", "CC:bob@example.org"}};
    o.cSubject = "Report a.txt" + std::string(200, ' ');
    o.cBody = "Line one\r\nLine two";
    o.aFiles = {{oDir.write("a.txt", "alpha\n"), "a.txt", ""}};
    o.bSent = [this] { ++nSent; };
    o.bClosed = [this] { ++nClosed; };
    return o;
  }

  static QTableWidget* grid(TMailDlg* o, const char* cName) {
    return o->findChild<QTableWidget*>(QLatin1String(cName));
  }

  // Runs the event loop until lDone or 10 s.
  static bool waitFor(const std::function<bool()>& lDone) {
    for (int i = 0; i < 500 && !lDone(); ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      ::usleep(20'000);
    }
    return lDone();
  }
};

TEST_F(MailDlgTest, ShowsTheJobTrimmedWithLabelsForEveryControl) {
  auto* o = new TMailDlg(job());
  EXPECT_EQ(o->windowTitle(), QStringLiteral("Mailer 1"));
  EXPECT_EQ(o->findChild<QLabel*>(QStringLiteral("mailStatus"))->text(), QStringLiteral("Mailer 1"));
  EXPECT_EQ(o->findChild<QLineEdit*>(QStringLiteral("mailSubject"))->text(), QStringLiteral("Report a.txt"));
  EXPECT_EQ(o->findChild<QPlainTextEdit*>(QStringLiteral("mailBody"))->toPlainText(),
            QStringLiteral("Line one\nLine two"));
  EXPECT_EQ(gridColumn(grid(o, "mailTo"), 0), (std::vector<std::string>{"Anna", "Bob"}));
  EXPECT_EQ(gridColumn(grid(o, "mailTo"), 1), (std::vector<std::string>{"anna@example.org", "CC:bob@example.org"}));
  EXPECT_EQ(gridColumn(grid(o, "mailFiles"), 0), std::vector<std::string>{oDir.path() + "a.txt"});
  // Each control is named by its label, the labels lead to them, and the tab order follows them.
  const std::vector<std::pair<const char*, const char*>> aPairs = {{"mailToLabel", "To:"},
                                                                   {"mailSubjectLabel", "Subject:"},
                                                                   {"mailBodyLabel", "Body:"},
                                                                   {"mailFilesLabel", "Attachments"}};
  for (const auto& [cLabel, cName] : aPairs) {
    auto* oLabel = o->findChild<QLabel*>(QLatin1String(cLabel));
    ASSERT_TRUE(oLabel && oLabel->buddy()) << cLabel;
    EXPECT_EQ(oLabel->buddy()->accessibleName(), QLatin1String(cName));
  }
  EXPECT_EQ(o->findChild<QWidget*>(QStringLiteral("mailSendButton"))->accessibleName(),
            QStringLiteral("Send the e-mail message"));
  EXPECT_EQ(o->findChild<QWidget*>(QStringLiteral("mailQuitButton"))->accessibleName(), QStringLiteral("Close"));
  std::vector<QString> aTabs;
  for (QWidget* p = grid(o, "mailTo"); aTabs.size() < 4; p = nextTab(p)) aTabs.push_back(p->objectName());
  EXPECT_EQ(aTabs, (std::vector<QString>{QStringLiteral("mailTo"), QStringLiteral("mailSubject"),
                                         QStringLiteral("mailBody"), QStringLiteral("mailFiles")}));
  delete o;
}

TEST_F(MailDlgTest, ServerWordsInTheStatusAreShownAsText) {
  auto* o = new TMailDlg(job());
  const std::string cReply = "550 <a href=\"https://evil.example/\">mailbox</a> <b>unavailable</b>";
  o->Status(cReply);
  auto* oStatus = o->findChild<QLabel*>(QStringLiteral("mailStatus"));
  EXPECT_EQ(oStatus->text(), text::toQ(cReply));
  EXPECT_EQ(oStatus->textFormat(), Qt::PlainText);
  delete o;
}

TEST_F(MailDlgTest, RecipientGridKeys) {
  auto* o = new TMailDlg(job());
  QTableWidget* oTo = grid(o, "mailTo");
  const auto names = [&] { return gridColumn(oTo, 0); };

  // Down past the last row opens a new one, once: a last row without an address gets no other.
  oTo->setCurrentCell(1, 1);
  key(oTo, Qt::Key_Down);
  EXPECT_EQ(names(), (std::vector<std::string>{"Anna", "Bob", ""}));
  EXPECT_EQ(oTo->currentRow(), 2);
  key(oTo, Qt::Key_Down);
  key(oTo, Qt::Key_Insert);
  EXPECT_EQ(oTo->rowCount(), 3);
  // Down inside the grid only moves.
  oTo->setCurrentCell(0, 0);
  key(oTo, Qt::Key_Down);
  EXPECT_EQ(oTo->rowCount(), 3);

  // Delete removes the current row; the last one left becomes a blank row.
  oTo->setCurrentCell(0, 1);
  key(oTo, Qt::Key_Delete);
  EXPECT_EQ(names(), (std::vector<std::string>{"Bob", ""}));
  key(oTo, Qt::Key_Delete);
  key(oTo, Qt::Key_Delete);
  key(oTo, Qt::Key_Delete);
  EXPECT_EQ(names(), std::vector<std::string>{""});
  ASSERT_EQ(o->Recipients().size(), 1u);
  EXPECT_TRUE(text::isBlank(o->Recipients()[0].cEmail));

  // The right-click menu: add and delete only, and they act like the keys.
  std::unique_ptr<QMenu> oMenu(o->BRWMENU(false));
  EXPECT_EQ(menuNames(oMenu.get()), (std::vector<std::string>{"mailMenuAdd", "mailMenuDelete"}));
  oTo->item(0, 1)->setText(QStringLiteral("carla@example.org"));
  oMenu->findChild<QAction*>(QStringLiteral("mailMenuAdd"))->trigger();
  EXPECT_EQ(oTo->rowCount(), 2);
  oMenu.reset();
  delete o;
}

TEST_F(MailDlgTest, AttachmentGridKeysAndMenu) {
  auto* o = new TMailDlg(job());
  QTableWidget* oFiles = grid(o, "mailFiles");
  const std::string cA = oDir.path() + "a.txt";
  const std::string cB = oDir.write("b.txt", "beta");
  ::mkdir((oDir.path() + "sub").c_str(), 0755);

  // Insert asks for a file; the same file by another path, or no choice, adds nothing.
  oPrompter.aPaths = {cB, oDir.path() + "sub/../b.txt", ""};
  oFiles->setCurrentCell(0, 0);
  key(oFiles, Qt::Key_Insert);
  key(oFiles, Qt::Key_Insert);
  key(oFiles, Qt::Key_Insert);
  EXPECT_EQ(gridColumn(oFiles, 0), (std::vector<std::string>{cA, cB}));
  ASSERT_EQ(oPrompter.aCalls.size(), 3u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "open");
  EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Attachments");
  EXPECT_EQ(oFiles->currentRow(), 1);

  // Open on a file: first in the menu, as a double click does.
  std::vector<std::string> aOpened;
  mail::bOpenAttachment = [&aOpened](const std::string& c) { aOpened.push_back(c); };
  oFiles->setCurrentCell(0, 0);
  std::unique_ptr<QMenu> oMenu(o->BRWMENU(true));
  EXPECT_EQ(menuNames(oMenu.get()), (std::vector<std::string>{"mailMenuOpen", "-", "mailMenuAdd", "mailMenuDelete"}));
  oMenu->findChild<QAction*>(QStringLiteral("mailMenuOpen"))->trigger();
  emit oFiles->cellDoubleClicked(1, 0);
  EXPECT_EQ(aOpened, (std::vector<std::string>{cA, cB}));

  // Deleting every row leaves one empty row, which attaches nothing; a new file goes into it.
  key(oFiles, Qt::Key_Delete);
  key(oFiles, Qt::Key_Delete);
  EXPECT_EQ(gridColumn(oFiles, 0), std::vector<std::string>{""});
  EXPECT_TRUE(mail::SMTPATTACH(o->Attachments()).empty());
  oMenu.reset(o->BRWMENU(true));  // an empty cell offers no Open
  EXPECT_EQ(menuNames(oMenu.get()), (std::vector<std::string>{"mailMenuAdd", "mailMenuDelete"}));
  emit oFiles->cellDoubleClicked(0, 0);
  EXPECT_EQ(aOpened.size(), 2u);
  oPrompter.aPaths = {cB};
  oMenu->findChild<QAction*>(QStringLiteral("mailMenuAdd"))->trigger();
  EXPECT_EQ(gridColumn(oFiles, 0), std::vector<std::string>{cB});
  oMenu.reset();
  delete o;
}

TEST_F(MailDlgTest, TypedAddressIsRepairedAtOnce) {
  auto* o = new TMailDlg(job());
  QTableWidget* oTo = grid(o, "mailTo");
  // Typed into the cell's editor and taken over as a person leaving the cell does.
  oTo->setCurrentCell(1, 1);
  oTo->editItem(oTo->item(1, 1));
  auto* oEditor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  if (!oEditor) oEditor = oTo->findChild<QLineEdit*>();
  ASSERT_NE(oEditor, nullptr);
  oEditor->setText(QStringLiteral("john smith"));
  emit oTo->itemDelegate()->commitData(oEditor);
  EXPECT_EQ(text::fromQ(oTo->item(1, 1)->text()), "johnsmith@example.com");
  EXPECT_EQ(text::trim(o->Recipients()[1].cEmail), "johnsmith@example.com");
  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "alert");

  // A good address is kept as typed, without a word; the name column is taken as it is.
  oTo->item(0, 1)->setText(QStringLiteral("  dan@example.org "));
  oTo->item(0, 0)->setText(QStringLiteral("Dan"));
  EXPECT_EQ(text::fromQ(oTo->item(0, 1)->text()), "dan@example.org");
  EXPECT_EQ(text::trim(o->Recipients()[0].cName), "Dan");
  EXPECT_EQ(oPrompter.aCalls.size(), 1u);
  delete o;
}

TEST_F(MailDlgTest, SendGoesOutAsEditedAndTheWindowCloses) {
  TSmtpServer oServer;
  ASSERT_GT(oServer.nPort, 0) << "aiosmtpd did not start";
  MailWindowJob oJob = job(oServer.nPort);
  oJob.cMessageId = "<fixed.1@example.org>";
  QPointer<TMailDlg> o = new TMailDlg(std::move(oJob));
  o->show();
  QTableWidget* oTo = grid(o, "mailTo");
  oTo->setCurrentCell(1, 1);
  key(oTo, Qt::Key_Down);
  oTo->item(2, 1)->setText(QStringLiteral("BCC:eve@example.org"));  // no name: named by its address
  o->findChild<QLineEdit*>(QStringLiteral("mailSubject"))->setText(QStringLiteral("Edited subject"));
  o->findChild<QPlainTextEdit*>(QStringLiteral("mailBody"))->setPlainText(QStringLiteral("New body\nsecond line"));
  oPrompter.aPaths = {oDir.write("b.txt", "beta\n")};
  key(grid(o, "mailFiles"), Qt::Key_Insert);

  o->findChild<QAction*>(QStringLiteral("mailSend"))->trigger();
  // Waiting: wait cursor, every control and the tool bar disabled, closing refused.
  EXPECT_TRUE(o->IsWaiting());
  EXPECT_EQ(o->cursor().shape(), Qt::WaitCursor);
  EXPECT_FALSE(o->centralWidget()->isEnabled());
  EXPECT_FALSE(o->findChild<QToolBar*>(QStringLiteral("mailBar"))->isEnabled());
  EXPECT_EQ(o->findChild<QLabel*>(QStringLiteral("mailStatus"))->text(), QStringLiteral("Connecting to 127.0.0.1 ..."));
  EXPECT_FALSE(o->close());
  EXPECT_EQ(nClosed, 0);

  ASSERT_TRUE(waitFor([&] { return o.isNull(); })) << "the window did not close";
  EXPECT_EQ(nSent, 1);
  EXPECT_EQ(nClosed, 1);
  ASSERT_EQ(oPrompter.aCalls.size(), 2u);  // the file picker, then the result
  EXPECT_EQ(oPrompter.aCalls[1].cWhat, "info");
  EXPECT_EQ(oPrompter.aCalls[1].cTitle, "Mailer 1");
  EXPECT_EQ(oPrompter.aCalls[1].cText, "Message sent successfully");

  const QJsonObject m = oServer.Mail(1);
  EXPECT_EQ(m[QStringLiteral("subject")].toString(), QStringLiteral("Edited subject"));
  EXPECT_EQ(m[QStringLiteral("from")].toString(), QStringLiteral("Post <post@example.org>"));
  EXPECT_EQ(m[QStringLiteral("to")].toString(), QStringLiteral("Anna <anna@example.org>"));
  EXPECT_EQ(m[QStringLiteral("cc")].toString(), QStringLiteral("Bob <bob@example.org>"));
  EXPECT_EQ(m[QStringLiteral("bcc")].toString(), QString());  // a blind copy is in the envelope only
  EXPECT_EQ(m[QStringLiteral("messageid")].toString(), QStringLiteral("<fixed.1@example.org>"));
  EXPECT_EQ(m[QStringLiteral("body")].toString().trimmed(),
            QStringLiteral("New body\r\nsecond line"));  // CR LF on the wire
  const QJsonArray aFiles = m[QStringLiteral("files")].toArray();
  ASSERT_EQ(aFiles.size(), 2);
  EXPECT_EQ(aFiles[0].toArray()[0].toString(), QStringLiteral("a.txt"));
  EXPECT_EQ(aFiles[0].toArray()[1].toString(), QStringLiteral("alpha\n"));
  EXPECT_EQ(aFiles[1].toArray()[0].toString(), QStringLiteral("b.txt"));
  EXPECT_EQ(aFiles[1].toArray()[1].toString(), QStringLiteral("beta\n"));
  EXPECT_EQ(oServer.Envelope(1), "post@example.org\nanna@example.org\nbob@example.org\neve@example.org");
}

TEST_F(MailDlgTest, FailuresLeaveTheWindowOpenForAnotherTry) {
  QPointer<TMailDlg> o = new TMailDlg(job(closedPort()));
  o->show();
  o->findChild<QAction*>(QStringLiteral("mailSend"))->trigger();
  ASSERT_TRUE(waitFor([&] { return !oPrompter.aCalls.empty(); }));
  ASSERT_FALSE(o.isNull());
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "stop");
  EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Mailer 1");
  EXPECT_TRUE(text::startsWith(oPrompter.aCalls[0].cText, "Error sending message\r\n")) << oPrompter.aCalls[0].cText;
  EXPECT_GT(oPrompter.aCalls[0].cText.size(), std::string("Error sending message\r\n").size());
  EXPECT_FALSE(o->IsWaiting());
  EXPECT_TRUE(o->centralWidget()->isEnabled());
  EXPECT_EQ(o->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(o->findChild<QLabel*>(QStringLiteral("mailStatus"))->text(), QStringLiteral("Mailer 1"));
  EXPECT_EQ(nSent, 0);

  // No address left: the alert, nothing sent, the window as it was.
  oPrompter.aCalls.clear();
  QTableWidget* oTo = grid(o, "mailTo");
  oTo->setCurrentCell(0, 0);
  key(oTo, Qt::Key_Delete);
  key(oTo, Qt::Key_Delete);
  o->findChild<QAction*>(QStringLiteral("mailSend"))->trigger();
  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "alert");
  EXPECT_EQ(oPrompter.aCalls[0].cText, "Alert - Fix E-mail address");
  EXPECT_FALSE(o->IsWaiting());
  EXPECT_EQ(nClosed, 0);
}

TEST_F(MailDlgTest, ClosingAsksBValidAndEscapeCloses) {
  MailWindowJob oJob = job();
  bool lMayClose = false;
  int nAsked = 0;
  oJob.bValid = [&] {
    ++nAsked;
    return lMayClose;
  };
  QPointer<TMailDlg> o = new TMailDlg(std::move(oJob));
  o->show();
  o->findChild<QAction*>(QStringLiteral("mailQuit"))->trigger();
  EXPECT_EQ(nAsked, 1);
  EXPECT_TRUE(o->isVisible());
  lMayClose = true;
  key(o, Qt::Key_Escape);
  EXPECT_EQ(nAsked, 2);
  ASSERT_TRUE(waitFor([&] { return o.isNull(); }));
  EXPECT_EQ(nClosed, 1);
  EXPECT_EQ(nSent, 0);
}

// Captures standard error until Text().
class StderrCapture {
 public:
  StderrCapture() : oFile(std::tmpfile()) {
    std::fflush(stderr);
    nSaved = ::dup(2);
    ::dup2(::fileno(oFile), 2);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(oFile);
  }
  std::string Text() {
    Restore();
    std::string c;
    std::rewind(oFile);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, oFile)) > 0) c.append(buf, n);
    return c;
  }

 private:
  void Restore() {
    if (nSaved < 0) return;
    std::fflush(stderr);
    ::dup2(nSaved, 2);
    ::close(nSaved);
    nSaved = -1;
  }
  std::FILE* oFile;
  int nSaved = -1;
};

TEST_F(MailDlgTest, WithoutADisplayTheMailGoesOutUnseenAndSaysSo) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
  TRecordingTransport oMail;
  // The mail window itself, on a platform where nobody can see it.
  struct TRealMailWindow : TRecordingDesktop {
    bool MailWindow(const MailWindowJob& oJob) override { return TMailDlg::Open(oJob); }
  } oDesktop;
  StderrCapture oErr;
  mail::QVRSENDMAIL("Hello", "Body", {{"Anna", "anna@example.org"}}, {}, true,
                    "SMTP|Post <post@example.org>|127.0.0.1|25|.F.|||.F.", "Mailer 1");
  const std::string cErr = oErr.Text();
  for (QWidget* o : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<TMailDlg*>(o), nullptr);
  ASSERT_EQ(oMail.aMails.size(), 1u);
  EXPECT_EQ(oMail.aMails[0].cSubject, "Hello");
  EXPECT_NE(cErr.find("goes out unseen"), std::string::npos) << cErr;
}

TEST_F(MailDlgTest, QvrSendMailOpensTheWindowWithTheJob) {
  TRecordingTransport oMail;
  TRecordingDesktop oDesktop;
  oDesktop.lWindows = true;
  std::vector<MailWindowJob>& aShown = oDesktop.aMailJobs;
  int nAsked = 0;
  // No recipients: shown whatever lShow says, with one blank row to type into.
  mail::QVRSENDMAIL("Hello", "Body", {}, {}, false, "smtp||mail.example.org|0|.F.|||.F.", "", [&nAsked] {
    ++nAsked;
    return true;
  });
  EXPECT_TRUE(oMail.aMails.empty());
  ASSERT_EQ(aShown.size(), 1u);
  const MailWindowJob& o = aShown[0];
  EXPECT_EQ(o.cMailer, mail::kDefaultMailer);
  EXPECT_EQ(o.aSmtp.cServer, "mail.example.org");
  EXPECT_EQ(o.aSmtp.nPort, 25);
  EXPECT_EQ(o.aSmtp.cSender, mail::kDefaultMailer + " <postwarden@localhost>");
  ASSERT_EQ(o.aTo.size(), 1u);
  EXPECT_TRUE(text::isBlank(o.aTo[0].cEmail));
  ASSERT_TRUE(o.bValid);
  o.bValid();
  EXPECT_EQ(nAsked, 1);
}

// The outbox's side: a mail its row wants shown opens in the window; sent from there its record
// goes; closed unsent it waits on, and the notice that says so opens it again at a click.
class MailWindowOutboxTest : public WatchFixture {
 protected:
  std::vector<MailWindowJob>& aShown = oDesktop.aMailJobs;  // the windows "shown"
  TEnvGuard oEnv;
  void SetUp() override {
    ensureGuiApp();
    WatchFixture::SetUp();
    oEnv.Set("XDG_DATA_HOME", oDir.path() + "data");
    oDesktop.lWindows = true;
  }
  std::string queue(const std::string& cName, bool lShow, std::vector<AddrPair> aTo) {
    watch::TOutbox& oBox = watch::outbox();
    watch::OutboxRecord o = oBox.NewRecord();
    o.cRow = cIn + "*.txt";
    o.cSubject = cName;
    o.aTo = std::move(aTo);
    o.aFiles = {{put(cName, "data"), cName, ""}};
    o.aFound = {cIn + cName};
    o.lShow = lShow;
    std::string cError;
    EXPECT_TRUE(oBox.Prepare(o, &cError)) << cError;
    oBox.Commit(o);
    return o.cId;
  }
};

TEST_F(MailWindowOutboxTest, HeldMailsOpenInTheWindowAndGoFromThere) {
  load({}, "EMailClient=SMTP|Post <post@example.org>|mail.example.org|25|.F.|||.F.\r\n");
  const std::string cShown = queue("shown.txt", true, {{"Anna", "anna@example.org"}});
  const std::string cNobody = queue("nobody.txt", false, {});
  queue("plain.txt", false, {{"Anna", "anna@example.org"}});
  ASSERT_TRUE(runUntil([this] { return oMail.aMails.size() == 1; }));
  ASSERT_EQ(aShown.size(), 2u);
  EXPECT_EQ(aShown[0].cSubject, "shown.txt");
  EXPECT_EQ(aShown[1].cSubject, "nobody.txt");
  EXPECT_TRUE(aShown[0].aTo.size() == 1 && aShown[0].aTo[0].cEmail == "anna@example.org");
  EXPECT_EQ(aShown[0].aSmtp.cServer, "mail.example.org");
  EXPECT_FALSE(aShown[0].cMessageId.empty());
  EXPECT_EQ(aShown[0].aFiles.at(0).cFile, cIn + "shown.txt");
  EXPECT_TRUE(oDesktop.aNotices.empty());  // the windows say it
  // Only the plain job went the usual way; the shown ones wait, held, while on screen, and
  // "send now" leaves them to the user.
  ASSERT_EQ(oMail.aMails.size(), 1u);
  EXPECT_EQ(oMail.aMails[0].cSubject, "plain.txt");
  oMail.aDone[0]({});
  settle();
  watch::outbox().SendNow();
  settle();
  EXPECT_EQ(oMail.aMails.size(), 1u);
  EXPECT_EQ(jobsIn("held"), 2u);

  // Sent from its window: the record goes and the send log says so.
  aShown[0].bSent();
  aShown[0].bClosed();
  settle();
  EXPECT_FALSE(exists(cOutbox + cShown + ".job"));
  EXPECT_NE(readFile(sys::userDataDir() + "Sent.log").find("shown.txt"), std::string::npos);
  EXPECT_TRUE(oDesktop.aNotices.empty());

  // Closed unsent: it waits on, a notice says so, and a click on the notice opens it again.
  aShown[1].bClosed();
  settle();
  const std::function<void()> bClick = oDesktop.aNoticeClicks.empty() ? nullptr : oDesktop.aNoticeClicks.back();
  EXPECT_TRUE(exists(cOutbox + cNobody + ".job"));
  ASSERT_EQ(oDesktop.aNotices.size(), 1u);
  EXPECT_TRUE(text::startsWith(oDesktop.aNotices[0], "Mail not sent: " + cIn + "nobody.txt")) << oDesktop.aNotices[0];
  EXPECT_TRUE(oDesktop.aNotices[0].ends_with("Click here to open the mail")) << oDesktop.aNotices[0];
  ASSERT_TRUE(bClick);
  bClick();
  ASSERT_EQ(aShown.size(), 3u);
  EXPECT_EQ(aShown[2].cSubject, "nobody.txt");
  EXPECT_EQ(watch::outbox().ShowWaiting(), 1u);  // on screen already: not opened twice
  EXPECT_EQ(aShown.size(), 3u);
}

TEST_F(MailWindowOutboxTest, WithoutTheBuiltInClientTheMailWaitsAsBefore) {
  load({}, "EMailClient=MAPI\r\n");
  queue("shown.txt", true, {{"Anna", "anna@example.org"}});
  settle();
  EXPECT_TRUE(aShown.empty());
  EXPECT_EQ(jobsIn("held"), 1u);
  ASSERT_EQ(oDesktop.aNotices.size(), 1u);
  EXPECT_TRUE(oDesktop.aNotices[0].ends_with("Click here to close the window")) << oDesktop.aNotices[0];
}

}  // namespace
}  // namespace pw::test
