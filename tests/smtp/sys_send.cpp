// pw_sys_send: hands one mail to the machine's mail tools (Thunderbird, xdg-email, sendmail) the way
// the program does, and says on stdout how it ended:
//   --deliver   DELIVERMAIL with the given method (the outbox's unseen path):
//               "result: sent", "result: transient: <error>" or "result: permanent (<reason>): <error>"
//   otherwise   QVRSENDMAIL with the given method and --show: "outlook: started" when Thunderbird took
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
class TWatching : public TTransport {
 public:
  TTransport& oInner;
  std::function<void()> bOutlookStarted;
  std::function<void(const Delivery&)> bMapiEnded;
  explicit TWatching(TTransport& o) : oInner(o) {}
  bCancelFn Smtp(const SmtpJob& oJob, bDoneFn bDone) override { return oInner.Smtp(oJob, std::move(bDone)); }
  bool Outlook(const std::string& cSubject, const std::string& cBody, const std::vector<AddrPair>& aTo,
               const std::vector<AttachPair>& aFiles, bool lShow) override {
    const bool l = oInner.Outlook(cSubject, cBody, aTo, aFiles, lShow);
    if (l && bOutlookStarted) bOutlookStarted();
    return l;
  }
  bCancelFn Mapi(const std::string& cSubject, const std::string& cBody, const std::vector<AddrPair>& aTo,
                 const std::vector<AttachPair>& aFiles, bool lShow, bDoneFn bDone) override {
    return oInner.Mapi(cSubject, cBody, aTo, aFiles, lShow, [this, bDone](const Delivery& o) {
      bDone(o);
      if (bMapiEnded) bMapiEnded(o);
    });
  }
};

std::string readAll(const std::string& cPath) {
  std::ifstream f(cPath, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string cSubject, cBody, cMethod = "MAPI", cWaitFile;
  std::vector<AddrPair> aTo;
  std::vector<AttachPair> aFiles;
  bool lDeliver = false, lShow = false;

  std::vector<std::string> aArgs(argv + 1, argv + argc);
  for (size_t i = 0; i < aArgs.size(); ++i) {
    const std::string& a = aArgs[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= aArgs.size()) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return aArgs[++i];
    };
    if (a == "--to")
      aTo.push_back({"", value()});
    else if (a == "--to-named") {
      const std::string cName = value();
      aTo.push_back({cName, value()});
    } else if (a == "--cc")
      aTo.push_back({"", "CC:" + value()});
    else if (a == "--bcc")
      aTo.push_back({"", "BCC:" + value()});
    else if (a == "--subject")
      cSubject = value();
    else if (a == "--body-file")
      cBody = readAll(value());
    else if (a == "--file") {
      const std::string c = value();
      aFiles.push_back({c, c.substr(c.rfind('/') + 1)});
    } else if (a == "--method")
      cMethod = value();
    else if (a == "--show")
      lShow = true;
    else if (a == "--deliver")
      lDeliver = true;
    else if (a == "--idle-ms")
      sysmail::nSendmailIdleMs = std::atoi(value().c_str());
    else if (a == "--wait-file")  // Thunderbird path: the recording stand-in writes this file
      cWaitFile = value();
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }

  TWatching oWatch(transport());
  setTransport(&oWatch);
  int nExit = 0;
  if (lDeliver) {
    MailOut oMail;
    oMail.cSubject = cSubject;
    oMail.cBody = cBody;
    oMail.aTo = aTo;
    oMail.aFiles = aFiles;
    oMail.cMailer = kDefaultMailer;
    bool lEnded = false;
    DELIVERMAIL(oMail, cMethod, [&](const Delivery& o) {
      lEnded = true;
      if (o.eResult == Delivery::Result::Sent)
        std::cout << "result: sent\n";
      else if (o.eResult == Delivery::Result::Transient)
        std::cout << "result: transient: " << o.cError << "\n";
      else
        std::cout << "result: permanent (" << o.cReason << "): " << o.cError << "\n";
      nExit = o.Ok() ? 0 : 1;
      QTimer::singleShot(0, &app, &QCoreApplication::quit);
    });
    if (!lEnded) app.exec();
  } else {
    oWatch.bOutlookStarted = [&] {
      std::cout << "outlook: started" << std::endl;
      // The stand-in's end is watched by the event loop: wait for what it wrote, then for its end.
      auto* oPoll = new QTimer(&app);
      QObject::connect(oPoll, &QTimer::timeout, &app, [&app, cWaitFile] {
        if (cWaitFile.empty() || QFileInfo::exists(QString::fromStdString(cWaitFile)))
          QTimer::singleShot(300, &app, &QCoreApplication::quit);
      });
      oPoll->start(50);
    };
    oWatch.bMapiEnded = [&](const Delivery& o) {
      std::cout << "code: " << o.nCode << std::endl;
      // The alert is shown by the dispatch's own callback, which ran just before.
      QTimer::singleShot(200, &app, &QCoreApplication::quit);
    };
    QVRSENDMAIL(cSubject, cBody, aTo, aFiles, lShow, cMethod, "Mailer");
    app.exec();
  }
  setTransport(nullptr);
  // This process's own peak (the tools it started are not counted), for the memory test.
  struct rusage oUsage {};
  if (::getrusage(RUSAGE_SELF, &oUsage) == 0) std::cerr << "peak-kib: " << oUsage.ru_maxrss << "\n";
  return nExit;
}
