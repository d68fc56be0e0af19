// pw_smtp_send: sends one message through the built-in SMTP client (startSmtpJob), or through
// sendOverTls with --cdo, and exits 0 when it went out, 1 with the error text on stderr otherwise.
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

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  pw::mail::SmtpJob job;
  job.mailer = std::string("Postwarden ") + pw::app::kVersion;
  job.smtp.requireTls = false;
  bool cdo = false;
  pw::mail::SmtpTimeouts timeouts = pw::mail::smtpJobTimeouts();
  std::vector<std::string> entries;  // --cdo: recipient entries with their copy markers

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        usage();
        std::exit(2);
      }
      return args[++i];
    };
    auto ms = [&]() { return static_cast<int>(std::atof(value().c_str()) * 1000); };
    if (a == "--server")
      job.smtp.server = value();
    else if (a == "--port")
      job.smtp.port = std::atoi(value().c_str());
    else if (a == "--ssl")
      job.smtp.ssl = true;
    else if (a == "--require-tls")
      job.smtp.requireTls = true;
    else if (a == "--auth")
      job.smtp.auth = true;
    else if (a == "--user")
      job.smtp.user = value();
    else if (a == "--password")
      job.smtp.password = value();
    else if (a == "--from")
      job.smtp.sender = value();
    else if (a == "--to") {
      job.to.push_back(value());
      entries.push_back(job.to.back());
    } else if (a == "--cc") {
      job.cc.push_back(value());
      entries.push_back(job.cc.back());
    } else if (a == "--bcc") {
      job.bcc.push_back(value());
      entries.push_back(job.bcc.back());
    } else if (a == "--subject")
      job.subject = value();
    else if (a == "--body")
      job.body = value();
    else if (a == "--body-file")
      job.body = readAll(value());
    else if (a == "--file")
      job.files.push_back(value());
    else if (a == "--log") {
      job.writeLog = true;
      job.logFile = value();
    } else if (a == "--client")
      job.client = value();
    else if (a == "--connect-timeout")
      timeouts.connectMs = ms();
    else if (a == "--reply-timeout")
      timeouts.replyMs = ms();
    else if (a == "--data-timeout")
      timeouts.dataEndMs = ms();
    else if (a == "--cdo")
      cdo = true;
    else {
      usage();
      return 2;
    }
  }
  pw::mail::setSmtpJobTimeouts(timeouts);

  int exit = 1;
  if (cdo) {
    // sendOverTls takes the entries as the dispatch hands them: "Name <CC:address>" and so on.
    const std::string error = pw::mail::sendOverTls(job.mailer, job.smtp, entries, job.subject, job.body, job.files);
    if (!error.empty()) std::cerr << error << "\n";
    return error.empty() ? 0 : 1;
  }
  int calls = 0;
  pw::mail::startSmtpJob(job, [&](const pw::mail::Delivery& result) {
    ++calls;
    exit = result.ok() ? 0 : 1;
    if (!result.ok()) std::cerr << result.error << "\n";
    using R = pw::mail::Delivery::Result;
    std::cout << "result: "
              << (result.result == R::Sent        ? std::string("sent")
                  : result.result == R::Transient ? std::string("transient")
                                                  : "permanent (" + result.reason + ")")
              << std::endl;
    // Let the session finish its own event before leaving; a second report would show up here.
    QTimer::singleShot(200, &app, [&]() { app.exit(calls == 1 ? exit : 3); });
  });
  app.exec();
  return calls == 1 ? exit : 3;
}
