// The mail test end to end: Help -> Test writes the test file into the first row's folder, the
// regular scan finds it, archives it and sends it over SMTP, and a real server (Debian's aiosmtpd)
// receives the mail with the test file attached.

#include "config/Cfg.h"
#include "base/App.h"
#include "base/Text.h"
#include "tests/support/Support.h"
#include "ui/mail/MailTest.h"
#include "watch/Outbox.h"
#include "watch/Scan.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

namespace pw::test {
namespace {

// An aiosmtpd server on a free loopback port that stores each message as <n>.eml in the folder
// given, until its standard input closes.
const char* const kServer = R"PY(
import os, socket, sys
from aiosmtpd.controller import Controller
out = sys.argv[1]
class Store:
    async def handle_DATA(self, server, session, envelope):
        path = os.path.join(out, "%d.eml" % len(os.listdir(out)))
        with open(path + ".part", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(path + ".part", path)
        return "250 2.0.0 Message accepted"
for attempt in range(20):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    controller = Controller(Store(), hostname="127.0.0.1", port=port)
    try:
        controller.start()
        break
    except OSError:
        pass
print(port, flush=True)
sys.stdin.read()
controller.stop()
)PY";

class MailTestSmtp : public ::testing::Test {
 protected:
  std::unique_ptr<QApplication> oApp;
  TTempDir oDir;
  TScriptedPrompter oPrompter;
  QProcess oServer;
  QTimer oTimer;
  std::string cSavedIni, cSavedMsg;

  void SetUp() override {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char arg0[] = "test_ui";
      static char* argv[] = {arg0, nullptr};
      oApp = std::make_unique<QApplication>(argc, argv);
    }
    cSavedIni = app::cIniDir;
    cSavedMsg = app::cMsgDir;
  }
  void TearDown() override {
    app::oTimer = nullptr;
    watch::resetOutbox("");
    if (oServer.state() != QProcess::NotRunning) {
      oServer.closeWriteChannel();
      if (!oServer.waitForFinished(5000)) oServer.kill();
      oServer.waitForFinished(2000);
    }
    app::cIniDir = cSavedIni;
    app::cMsgDir = cSavedMsg;
  }

  // Starts the server; its port, or 0.
  int startServer(const std::string& cStore) {
    oServer.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral("-c"), QString::fromUtf8(kServer), text::toQ(cStore)});
    if (!oServer.waitForStarted(5000)) return 0;
    QElapsedTimer oClock;
    oClock.start();
    while (!oServer.canReadLine() && oClock.elapsed() < 15000) oServer.waitForReadyRead(200);
    return oServer.readLine().trimmed().toInt();
  }
};

// The attachment named cName in a raw message, decoded (base64 body up to the next boundary).
QByteArray attachment(const QByteArray& cRaw, const QByteArray& cName) {
  const qsizetype nName = cRaw.indexOf("filename=\"" + cName + "\"");
  if (nName < 0) return {};
  const qsizetype nBody = cRaw.indexOf("\r\n\r\n", nName);
  const qsizetype nEnd = cRaw.indexOf("\r\n--", nBody);
  if (nBody < 0 || nEnd < 0) return {};
  return QByteArray::fromBase64(cRaw.mid(nBody + 4, nEnd - nBody - 4));
}

TEST_F(MailTestSmtp, TestFileArrivesAtARealServer) {
  const std::string cStore = oDir.path() + "received/";
  const std::string cIn = oDir.path() + "in/";
  const std::string cSent = oDir.path() + "sent/";
  for (const std::string& c : {cStore, cIn, cSent}) ::mkdir(c.c_str(), 0755);
  const int nPort = startServer(cStore);
  ASSERT_GT(nPort, 0) << oServer.readAllStandardError().toStdString();

  app::cIniDir = oDir.path();
  app::cMsgDir = oDir.path();  // the built-in English texts
  writeFile(oDir.path() + "Postwarden.ini",
            "[Options]\r\nMode=0\r\nTimer=1\r\nDelayMsg=0.1\r\nArchiveRoot=" + cSent +
                "\r\nEMailClient=SMTP|Tester <tester@example.org>|127.0.0.1|" + std::to_string(nPort) +
                "|.F.|||.F.\r\n[FileMail]\r\nPath-1=" + cIn +
                "*.txt\r\nAddr-1=Anna Rossi <anna@example.org>\r\nSubj-1=Test [FILENP]\r\nBody-1=[FILE]\r\n"
                "Show-1=.F.\r\nZip-1=.F.\r\nMulti-1=.F.\r\n");
  config::LOADCFG();
  watch::resetOutbox(oDir.path() + "outbox/");
  oTimer.setInterval(1000);
  oTimer.start();
  app::oTimer = &oTimer;

  ui::MAILTEST();
  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "info") << oPrompter.aCalls[0].cText;
  const std::string cWritten = readFile(cIn + "Test.txt");
  ASSERT_FALSE(cWritten.empty());

  // The scan, as its timer would run it, until the server has the mail.
  const std::string cMail = cStore + "0.eml";
  QElapsedTimer oClock;
  oClock.start();
  while (fileMode(cMail) == 0 && oClock.elapsed() < 30000) {
    watch::CHECKFILE();
    QElapsedTimer oPause;
    oPause.start();
    while (oPause.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  ASSERT_NE(fileMode(cMail), 0u) << "no mail arrived";
  const QByteArray cRaw = QByteArray::fromStdString(readFile(cMail));
  EXPECT_TRUE(cRaw.contains("Subject: Test Test.txt")) << cRaw.left(600).toStdString();
  EXPECT_EQ(attachment(cRaw, "Test.txt").toStdString(), cWritten);
  EXPECT_EQ(readFile(cSent + "Test.txt"), cWritten) << "archived like any sent file";
  EXPECT_EQ(fileMode(cIn + "Test.txt"), 0u);
}

}  // namespace
}  // namespace pw::test
