// Postwarden: files that land in a folder go out by e-mail.

#include "base/Journal.h"
#include "base/Desktop.h"
#include "base/Prompt.h"
#include "diag/ErrorLog.h"
#include "shell/Shell.h"
#include "ui/QtPrompter.h"

#include <QApplication>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

// The application object: an exception that escapes an event handler ends in the error handler
// instead of tearing the program down. Retry delivers the event again; Default drops it and the
// program goes on; Quit ends the program (the handler does that).
class TApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* oReceiver, QEvent* oEvent) override {
    for (;;) {
      pw::diag::ErrorRecord oError;
      try {
        return QApplication::notify(oReceiver, oEvent);
      } catch (const pw::diag::TError& e) {
        oError = e.oError;
      } catch (const std::exception& e) {
        oError.subSystem = "C++";
        oError.description = std::string("unhandled exception: ") + e.what();
      } catch (...) {
        oError.subSystem = "C++";
        oError.description = "unhandled exception of an unknown type";
      }
      if (pw::diag::ERRORDIALOG(oError) != pw::diag::Answer::Retry) return false;
    }
  }
};

// A real null dereference, left alone by the sanitizers so that the signal arrives in their builds too.
__attribute__((noinline, no_sanitize("address", "undefined"))) void writeThroughNull() {
  volatile int* volatile pNull = nullptr;  // read at run time: the optimiser cannot see that it is null
  *pNull = 1;
}

// A fault on request, so that the tests can see the handler at work in a real run. Only read
// when set; it does nothing a user could not do by killing the program.
void scheduleTestFault() {
  const char* p = std::getenv("POSTWARDEN_TEST_FAULT");
  if (!p || !*p) return;
  const std::string cFault = p;
  QTimer::singleShot(300, qApp, [cFault] {
    if (cFault == "throw") throw std::runtime_error("test fault from an event handler");
    if (cFault == "retry") {
      static int nTries = 0;
      if (++nTries == 1) {
        pw::diag::ErrorRecord o;
        o.subSystem = "TEST";
        o.subCode = 1;
        o.description = "test fault that can be retried";
        o.canRetry = true;
        o.canDefault = true;
        throw pw::diag::TError(o);
      }
      pw::journal::info("test fault retried");
      return;
    }
    if (cFault == "abort") std::abort();
    if (cFault == "segv") writeThroughNull();
    if (cFault == "terminate") std::terminate();
  });
}

// Qt's own warnings go to standard error like every other line: with their priority in the journal.
void qtMessage(QtMsgType eType, const QMessageLogContext&, const QString& cMsg) {
  using pw::journal::Priority;
  const Priority e = eType == QtCriticalMsg || eType == QtFatalMsg ? Priority::Error
                     : eType == QtWarningMsg                       ? Priority::Warning
                                                                   : Priority::Info;
  pw::journal::sayRaw(e, cMsg.toStdString());
  if (eType == QtFatalMsg) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a fault from here on leaves its error log.
  pw::diag::ERRORSYS();
  // Whether standard error is the journal's is settled now, before a fault handler may need it.
  pw::journal::toJournal();
  qInstallMessageHandler(qtMessage);
  // Without any display, run on Qt's offscreen platform instead of aborting: prompts then go to
  // standard error with their safe default answers.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TApplication oApp(argc, argv);
  Q_INIT_RESOURCE(resources);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("Postwarden"));
  pw::ui::TQtPrompter oPrompter;
  pw::prompt::setPrompter(&oPrompter);
  pw::shell::TShellDesktop oDesktop;
  pw::desktop::setDesktop(&oDesktop);

  pw::shell::catchTermination();
  scheduleTestFault();
  int nResult = 1;
  try {
    nResult = pw::shell::MAIN(argc > 1 ? argv[1] : "");
  } catch (const pw::diag::TError& e) {
    pw::diag::ERRORDIALOG(e.oError);  // before the event loop runs, Retry ends the program too
  } catch (const std::exception& e) {
    pw::diag::ErrorRecord oError;
    oError.subSystem = "C++";
    oError.description = std::string("unhandled exception: ") + e.what();
    pw::diag::ERRORDIALOG(oError);
  }
  pw::shell::EXITAPP();
  pw::desktop::setDesktop(nullptr);
  pw::prompt::setPrompter(nullptr);
  return nResult;
}
