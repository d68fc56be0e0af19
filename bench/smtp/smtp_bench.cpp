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
  const bool ssl = argc > 3 && std::strcmp(argv[3], "--ssl") == 0;
  pw::mail::SmtpJob job;
  job.mailer = "Postwarden 2.6";
  job.smtp.server = ssl ? "localhost" : "127.0.0.1";
  job.smtp.port = std::atoi(argv[1]);
  job.smtp.ssl = ssl;
  job.smtp.requireTls = false;  // the plain runs measure a local relay without TLS
  job.smtp.sender = "Bench <a@b.example>";
  job.to = {"c@d.example"};
  job.subject = "bench";
  job.body = "see attachment";
  job.files = {argv[2]};
  job.client = "bench.localdomain";
  int exit = 1;
  QElapsedTimer clock;
  clock.start();
  pw::mail::startSmtpJob(job, [&](const pw::mail::Delivery& result) {
    exit = result.ok() ? 0 : 1;
    if (!result.ok()) std::fprintf(stderr, "%s\n", result.error.c_str());
    app.exit(exit);
  });
  app.exec();
  std::printf("%.3f\n", clock.nsecsElapsed() / 1e9);
  return exit;
}
