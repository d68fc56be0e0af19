// Composes one message with TMimeWriter and writes it to stdout exactly as it would go onto the
// wire after DATA. Arguments (repeatable where it makes sense):
//   --from T --to T --cc T --bcc T --subject T --body T --body-file P --file P --client T
//   --mailer T --date yyyy-MM-ddTHH:mm:ss --gmt-minutes N --8bit
//   --file-id DEV:INO  the identity the file given just before must still have when it is opened
// Exit 0 when the message is complete; 1 with the error on stderr when composing failed.

#include "base/Version.h"
#include "mail/Mime.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string readAll(const char* cPath) {
  QFile oFile(QString::fromLocal8Bit(cPath));
  if (!oFile.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", cPath);
    std::exit(2);
  }
  return oFile.readAll().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  pw::mail::MimeInput o;
  o.cClient = "localhost";
  o.cMailer = std::string("Postwarden ") + pw::app::kVersion;
  o.dNow = QDateTime::currentDateTime();
  o.nGmtMinutes = o.dNow.offsetFromUtc() / 60;
  for (int i = 1; i < argc; ++i) {
    const std::string cOpt = argv[i];
    if (cOpt == "--8bit") {
      o.l8BitMime = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", argv[i]);
      return 2;
    }
    const char* cVal = argv[++i];
    if (cOpt == "--from")
      o.cFrom = cVal;
    else if (cOpt == "--to")
      o.aTo.push_back(cVal);
    else if (cOpt == "--cc")
      o.aCC.push_back(cVal);
    else if (cOpt == "--bcc")
      o.aBCC.push_back(cVal);
    else if (cOpt == "--subject")
      o.cSubject = cVal;
    else if (cOpt == "--body")
      o.cMsg = cVal;
    else if (cOpt == "--body-file")
      o.cMsg = readAll(cVal);
    else if (cOpt == "--file") {
      o.aFiles.push_back(cVal);
      o.aFileIds.emplace_back();
    } else if (cOpt == "--file-id" && !o.aFileIds.empty())
      o.aFileIds.back() = cVal;
    else if (cOpt == "--client")
      o.cClient = cVal;
    else if (cOpt == "--mailer")
      o.cMailer = cVal;
    else if (cOpt == "--date")
      o.dNow = QDateTime::fromString(QString::fromLatin1(cVal), Qt::ISODate);
    else if (cOpt == "--gmt-minutes")
      o.nGmtMinutes = std::atoi(cVal);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  pw::mail::TMimeWriter oWriter(std::move(o));
  std::string cChunk;
  while (oWriter.Next(cChunk)) std::fwrite(cChunk.data(), 1, cChunk.size(), stdout);
  std::fflush(stdout);
  if (oWriter.Failed()) {
    std::fprintf(stderr, "%s\n", oWriter.Error().c_str());
    return 1;
  }
  return 0;
}
