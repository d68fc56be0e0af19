// pw_smtp_send: sends one message through the built-in SMTP client (startSmtpJob), or through
// CDOSENDMAIL with --cdo, and exits 0 when it went out, 1 with the error text on stderr otherwise.
// Without --cdo it also writes how the delivery ended to stdout: "result: sent", "result: transient"
// or "result: permanent (<reason>)". Sessions run as with RequireTLS=.F. (a plain session without
// credentials allowed) unless --require-tls is given.

#include "base/Version.h"
#include "mail/Smtp.h"
#include "mail/Transport.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void usage() {
  std::cerr << "usage: pw_smtp_send --server H [--port N] [--ssl] [--require-tls] [--auth --user U --password P]\n"
               "         --from F [--to A]... [--cc A]... [--bcc A]... [--subject S]\n"
               "         [--body TEXT | --body-file PATH] [--file PATH]... [--log PATH] [--client NAME]\n"
               "         [--connect-timeout S] [--reply-timeout S] [--data-timeout S] [--cdo]\n";
}

std::string readAll(const std::string& cPath) {
  std::ifstream f(cPath, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  pw::mail::SmtpJob oJob;
  oJob.cMailer = std::string("Postwarden ") + pw::app::kVersion;
  oJob.aSmtp.lRequireTls = false;
  bool lCdo = false;
  pw::mail::SmtpTimeouts oTimeouts = pw::mail::smtpJobTimeouts();
  std::vector<std::string> aEntries;  // --cdo: recipient entries with their copy markers

  std::vector<std::string> aArgs(argv + 1, argv + argc);
  for (size_t i = 0; i < aArgs.size(); ++i) {
    const std::string& a = aArgs[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= aArgs.size()) {
        usage();
        std::exit(2);
      }
      return aArgs[++i];
    };
    auto ms = [&]() { return static_cast<int>(std::atof(value().c_str()) * 1000); };
    if (a == "--server")
      oJob.aSmtp.cServer = value();
    else if (a == "--port")
      oJob.aSmtp.nPort = std::atoi(value().c_str());
    else if (a == "--ssl")
      oJob.aSmtp.lSsl = true;
    else if (a == "--require-tls")
      oJob.aSmtp.lRequireTls = true;
    else if (a == "--auth")
      oJob.aSmtp.lAuth = true;
    else if (a == "--user")
      oJob.aSmtp.cUser = value();
    else if (a == "--password")
      oJob.aSmtp.cPassword = value();
    else if (a == "--from")
      oJob.aSmtp.cSender = value();
    else if (a == "--to") {
      oJob.aTo.push_back(value());
      aEntries.push_back(oJob.aTo.back());
    } else if (a == "--cc") {
      oJob.aCC.push_back(value());
      aEntries.push_back(oJob.aCC.back());
    } else if (a == "--bcc") {
      oJob.aBCC.push_back(value());
      aEntries.push_back(oJob.aBCC.back());
    } else if (a == "--subject")
      oJob.cSubject = value();
    else if (a == "--body")
      oJob.cBody = value();
    else if (a == "--body-file")
      oJob.cBody = readAll(value());
    else if (a == "--file")
      oJob.aFiles.push_back(value());
    else if (a == "--log") {
      oJob.lLogFile = true;
      oJob.cLogFile = value();
    } else if (a == "--client")
      oJob.cClient = value();
    else if (a == "--connect-timeout")
      oTimeouts.nConnectMs = ms();
    else if (a == "--reply-timeout")
      oTimeouts.nReplyMs = ms();
    else if (a == "--data-timeout")
      oTimeouts.nDataEndMs = ms();
    else if (a == "--cdo")
      lCdo = true;
    else {
      usage();
      return 2;
    }
  }
  pw::mail::setSmtpJobTimeouts(oTimeouts);

  int nExit = 1;
  if (lCdo) {
    // CDOSENDMAIL takes the entries as the dispatch hands them: "Name <CC:address>" and so on.
    const std::string cError =
        pw::mail::CDOSENDMAIL(oJob.cMailer, oJob.aSmtp, aEntries, oJob.cSubject, oJob.cBody, oJob.aFiles);
    if (!cError.empty()) std::cerr << cError << "\n";
    return cError.empty() ? 0 : 1;
  }
  int nCalls = 0;
  pw::mail::startSmtpJob(oJob, [&](const pw::mail::Delivery& oResult) {
    ++nCalls;
    nExit = oResult.Ok() ? 0 : 1;
    if (!oResult.Ok()) std::cerr << oResult.cError << "\n";
    using R = pw::mail::Delivery::Result;
    std::cout << "result: "
              << (oResult.eResult == R::Sent        ? std::string("sent")
                  : oResult.eResult == R::Transient ? std::string("transient")
                                                    : "permanent (" + oResult.cReason + ")")
              << std::endl;
    // Let the session finish its own event before leaving; a second report would show up here.
    QTimer::singleShot(200, &app, [&]() { app.exit(nCalls == 1 ? nExit : 3); });
  });
  app.exec();
  return nCalls == 1 ? nExit : 3;
}
