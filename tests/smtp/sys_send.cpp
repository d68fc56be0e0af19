// pw_sys_send: hands one mail to the machine's mail tools (Thunderbird, xdg-email, sendmail) the way
// the program does, and says on stdout how it ended:
//   --deliver   deliverMail with the given method (the outbox's unseen path):
//               "result: sent", "result: transient: <error>" or "result: permanent (<reason>): <error>"
//   otherwise   dispatchMail with the given method and --show: "outlook: started" when Thunderbird took
//               the mail, "code: N" with the MAPI stand-in's result; an alert the user would see goes
//               to stderr through the headless prompter.
// At the end it writes its own peak memory to stderr: "peak-kib: N".
// Recipients take the copy markers as the program writes them: --to A, --cc A (CC:A), --bcc A (BCC:A).

#include "mail/Dispatch.h"
#include "mail/SysMail.h"
#include "mail/Transport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace pw::mail;

// Passes every call to the system transport and tells the driver what came back.
class Watching : public Transport {
 public:
  Transport& m_inner;
  std::function<void()> m_onOutlookStarted;
  std::function<void(const Delivery&)> m_onMapiEnded;
  explicit Watching(Transport& o) : m_inner(o) {}
  bCancelFn smtp(const SmtpJob& job, bDoneFn onDone) override { return m_inner.smtp(job, std::move(onDone)); }
  bool outlook(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
               const std::vector<AttachPair>& files, bool show) override {
    const bool l = m_inner.outlook(subject, body, to, files, show);
    if (l && m_onOutlookStarted) m_onOutlookStarted();
    return l;
  }
  bCancelFn mapi(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                 const std::vector<AttachPair>& files, bool show, bDoneFn onDone) override {
    return m_inner.mapi(subject, body, to, files, show, [this, onDone](const Delivery& o) {
      onDone(o);
      if (m_onMapiEnded) m_onMapiEnded(o);
    });
  }
};

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string subject, body, method = "MAPI", waitFile;
  std::vector<AddrPair> to;
  std::vector<AttachPair> files;
  bool deliver = false, show = false;

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return args[++i];
    };
    if (a == "--to")
      to.push_back({"", value()});
    else if (a == "--to-named") {
      const std::string name = value();
      to.push_back({name, value()});
    } else if (a == "--cc")
      to.push_back({"", "CC:" + value()});
    else if (a == "--bcc")
      to.push_back({"", "BCC:" + value()});
    else if (a == "--subject")
      subject = value();
    else if (a == "--body-file")
      body = readAll(value());
    else if (a == "--file") {
      const std::string c = value();
      files.push_back({c, c.substr(c.rfind('/') + 1)});
    } else if (a == "--method")
      method = value();
    else if (a == "--show")
      show = true;
    else if (a == "--deliver")
      deliver = true;
    else if (a == "--idle-ms")
      sysmail::sendmailIdleMs = std::atoi(value().c_str());
    else if (a == "--wait-file")  // Thunderbird path: the recording stand-in writes this file
      waitFile = value();
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }

  Watching watch(transport());
  setTransport(&watch);
  int exit = 0;
  if (deliver) {
    MailOut mail;
    mail.subject = subject;
    mail.body = body;
    mail.to = to;
    mail.files = files;
    mail.mailer = kDefaultMailer;
    bool ended = false;
    deliverMail(mail, method, [&](const Delivery& o) {
      ended = true;
      if (o.result == Delivery::Result::Sent)
        std::cout << "result: sent\n";
      else if (o.result == Delivery::Result::Transient)
        std::cout << "result: transient: " << o.error << "\n";
      else
        std::cout << "result: permanent (" << o.reason << "): " << o.error << "\n";
      exit = o.ok() ? 0 : 1;
      QTimer::singleShot(0, &app, &QCoreApplication::quit);
    });
    if (!ended) app.exec();
  } else {
    watch.m_onOutlookStarted = [&] {
      std::cout << "outlook: started" << std::endl;
      // The stand-in's end is watched by the event loop: wait for what it wrote, then for its end.
      auto* poll = new QTimer(&app);
      QObject::connect(poll, &QTimer::timeout, &app, [&app, waitFile] {
        if (waitFile.empty() || QFileInfo::exists(QString::fromStdString(waitFile)))
          QTimer::singleShot(300, &app, &QCoreApplication::quit);
      });
      poll->start(50);
    };
    watch.m_onMapiEnded = [&](const Delivery& o) {
      std::cout << "code: " << o.code << std::endl;
      // The alert is shown by the dispatch's own callback, which ran just before.
      QTimer::singleShot(200, &app, &QCoreApplication::quit);
    };
    dispatchMail(subject, body, to, files, show, method, "Mailer");
    app.exec();
  }
  setTransport(nullptr);
  // This process's own peak (the tools it started are not counted), for the memory test.
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) std::cerr << "peak-kib: " << usage.ru_maxrss << "\n";
  return exit;
}
