// pw_smtp_bench PORT FILE [--ssl]: sends one message with FILE attached to 127.0.0.1:PORT (localhost
// with --ssl, trusting SSL_CERT_FILE) and prints the seconds it took; exit 1 with the error on failure.

#include "mail/Smtp.h"
#include "mail/Transport.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: pw_smtp_bench PORT FILE [--ssl]\n");
    return 2;
  }
  const bool lSsl = argc > 3 && std::strcmp(argv[3], "--ssl") == 0;
  pw::mail::SmtpJob oJob;
  oJob.cMailer = "Postwarden 2.6";
  oJob.aSmtp.cServer = lSsl ? "localhost" : "127.0.0.1";
  oJob.aSmtp.nPort = std::atoi(argv[1]);
  oJob.aSmtp.lSsl = lSsl;
  oJob.aSmtp.lRequireTls = false;  // the plain runs measure a local relay without TLS
  oJob.aSmtp.cSender = "Bench <a@b.example>";
  oJob.aTo = {"c@d.example"};
  oJob.cSubject = "bench";
  oJob.cBody = "see attachment";
  oJob.aFiles = {argv[2]};
  oJob.cClient = "bench.localdomain";
  int nExit = 1;
  QElapsedTimer oClock;
  oClock.start();
  pw::mail::startSmtpJob(oJob, [&](const pw::mail::Delivery& oResult) {
    nExit = oResult.Ok() ? 0 : 1;
    if (!oResult.Ok()) std::fprintf(stderr, "%s\n", oResult.cError.c_str());
    app.exit(nExit);
  });
  app.exec();
  std::printf("%.3f\n", oClock.nsecsElapsed() / 1e9);
  return nExit;
}
