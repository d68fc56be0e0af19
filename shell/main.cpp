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
class Application : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    for (;;) {
      pw::diag::ErrorRecord error;
      try {
        return QApplication::notify(receiver, event);
      } catch (const pw::diag::Error& e) {
        error = e.m_error;
      } catch (const std::exception& e) {
        error.subSystem = "C++";
        error.description = std::string("unhandled exception: ") + e.what();
      } catch (...) {
        error.subSystem = "C++";
        error.description = "unhandled exception of an unknown type";
      }
      if (pw::diag::showErrorDialog(error) != pw::diag::Answer::Retry) return false;
    }
  }
};

// A real null dereference, left alone by the sanitizers so that the signal arrives in their builds too.
__attribute__((noinline, no_sanitize("address", "undefined"))) void writeThroughNull() {
  volatile int* volatile null = nullptr;  // read at run time: the optimiser cannot see that it is null
  *null = 1;
}

// A fault on request, so that the tests can see the handler at work in a real run. Only read
// when set; it does nothing a user could not do by killing the program.
void scheduleTestFault() {
  const char* p = std::getenv("POSTWARDEN_TEST_FAULT");
  if (!p || !*p) return;
  const std::string fault = p;
  QTimer::singleShot(300, qApp, [fault] {
    if (fault == "throw") throw std::runtime_error("test fault from an event handler");
    if (fault == "retry") {
      static int tries = 0;
      if (++tries == 1) {
        pw::diag::ErrorRecord o;
        o.subSystem = "TEST";
        o.subCode = 1;
        o.description = "test fault that can be retried";
        o.canRetry = true;
        o.canDefault = true;
        throw pw::diag::Error(o);
      }
      pw::journal::info("test fault retried");
      return;
    }
    if (fault == "abort") std::abort();
    if (fault == "segv") writeThroughNull();
    if (fault == "terminate") std::terminate();
  });
}

// Qt's own warnings go to standard error like every other line: with their priority in the journal.
void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  using pw::journal::Priority;
  const Priority e = type == QtCriticalMsg || type == QtFatalMsg ? Priority::Error
                     : type == QtWarningMsg                      ? Priority::Warning
                                                                 : Priority::Info;
  pw::journal::sayRaw(e, msg.toStdString());
  if (type == QtFatalMsg) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a fault from here on leaves its error log.
  pw::diag::installErrorHandler();
  // Whether standard error is the journal's is settled now, before a fault handler may need it.
  pw::journal::toJournal();
  qInstallMessageHandler(qtMessage);
  // Without any display, run on Qt's offscreen platform instead of aborting: prompts then go to
  // standard error with their safe default answers.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Application app(argc, argv);
  Q_INIT_RESOURCE(resources);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("Postwarden"));
  pw::ui::QtPrompter prompter;
  pw::prompt::setPrompter(&prompter);
  pw::shell::ShellDesktop desktop;
  pw::desktop::setDesktop(&desktop);

  pw::shell::catchTermination();
  scheduleTestFault();
  int result = 1;
  try {
    result = pw::shell::run(argc > 1 ? argv[1] : "");
  } catch (const pw::diag::Error& e) {
    pw::diag::showErrorDialog(e.m_error);  // before the event loop runs, Retry ends the program too
  } catch (const std::exception& e) {
    pw::diag::ErrorRecord error;
    error.subSystem = "C++";
    error.description = std::string("unhandled exception: ") + e.what();
    pw::diag::showErrorDialog(error);
  }
  pw::shell::cleanUpAtExit();
  pw::desktop::setDesktop(nullptr);
  pw::prompt::setPrompter(nullptr);
  return result;
}
