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
  std::unique_ptr<QApplication> m_app;
  TempDir m_dir;
  ScriptedPrompter m_prompter;
  QProcess m_server;
  QTimer m_timer;
  std::string m_savedIni, m_savedMsg;

  void SetUp() override {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char arg0[] = "test_ui";
      static char* argv[] = {arg0, nullptr};
      m_app = std::make_unique<QApplication>(argc, argv);
    }
    m_savedIni = app::iniDir;
    m_savedMsg = app::msgDir;
  }
  void TearDown() override {
    app::timer = nullptr;
    watch::resetOutbox("");
    if (m_server.state() != QProcess::NotRunning) {
      m_server.closeWriteChannel();
      if (!m_server.waitForFinished(5000)) m_server.kill();
      m_server.waitForFinished(2000);
    }
    app::iniDir = m_savedIni;
    app::msgDir = m_savedMsg;
  }

  // Starts the server; its port, or 0.
  int startServer(const std::string& store) {
    m_server.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-c"), QString::fromUtf8(kServer), text::toQ(store)});
    if (!m_server.waitForStarted(5000)) return 0;
    QElapsedTimer clock;
    clock.start();
    while (!m_server.canReadLine() && clock.elapsed() < 15000) m_server.waitForReadyRead(200);
    return m_server.readLine().trimmed().toInt();
  }
};

// The attachment named name in a raw message, decoded (base64 body up to the next boundary).
QByteArray attachment(const QByteArray& raw, const QByteArray& name) {
  const qsizetype namePos = raw.indexOf("filename=\"" + name + "\"");
  if (namePos < 0) return {};
  const qsizetype body = raw.indexOf("\r\n\r\n", namePos);
  const qsizetype end = raw.indexOf("\r\n--", body);
  if (body < 0 || end < 0) return {};
  return QByteArray::fromBase64(raw.mid(body + 4, end - body - 4));
}

TEST_F(MailTestSmtp, TestFileArrivesAtARealServer) {
  const std::string store = m_dir.path() + "received/";
  const std::string in = m_dir.path() + "in/";
  const std::string sent = m_dir.path() + "sent/";
  for (const std::string& c : {store, in, sent}) ::mkdir(c.c_str(), 0755);
  const int port = startServer(store);
  ASSERT_GT(port, 0) << m_server.readAllStandardError().toStdString();

  app::iniDir = m_dir.path();
  app::msgDir = m_dir.path();  // the built-in English texts
  writeFile(m_dir.path() + "Postwarden.ini",
            "[Options]\r\nMode=0\r\nTimer=1\r\nDelayMsg=0.1\r\nArchiveRoot=" + sent +
                "\r\nEMailClient=SMTP|Tester <tester@example.org>|127.0.0.1|" + std::to_string(port) +
                "|.F.|||.F.\r\n[FileMail]\r\nPath-1=" + in +
                "*.txt\r\nAddr-1=Anna Rossi <anna@example.org>\r\nSubj-1=Test [FILENP]\r\nBody-1=[FILE]\r\n"
                "Show-1=.F.\r\nZip-1=.F.\r\nMulti-1=.F.\r\n");
  config::loadConfig();
  watch::resetOutbox(m_dir.path() + "outbox/");
  m_timer.setInterval(1000);
  m_timer.start();
  app::timer = &m_timer;

  ui::runMailTest();
  ASSERT_EQ(m_prompter.m_calls.size(), 1u);
  EXPECT_EQ(m_prompter.m_calls[0].what, "info") << m_prompter.m_calls[0].text;
  const std::string written = readFile(in + "Test.txt");
  ASSERT_FALSE(written.empty());

  // The scan, as its timer would run it, until the server has the mail.
  const std::string mail = store + "0.eml";
  QElapsedTimer clock;
  clock.start();
  while (fileMode(mail) == 0 && clock.elapsed() < 30000) {
    watch::scanAll();
    QElapsedTimer pause;
    pause.start();
    while (pause.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  ASSERT_NE(fileMode(mail), 0u) << "no mail arrived";
  const QByteArray raw = QByteArray::fromStdString(readFile(mail));
  EXPECT_TRUE(raw.contains("Subject: Test Test.txt")) << raw.left(600).toStdString();
  EXPECT_EQ(attachment(raw, "Test.txt").toStdString(), written);
  EXPECT_EQ(readFile(sent + "Test.txt"), written) << "archived like any sent file";
  EXPECT_EQ(fileMode(in + "Test.txt"), 0u);
}

}  // namespace
}  // namespace pw::test
