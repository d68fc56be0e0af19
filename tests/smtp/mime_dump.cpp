// Composes one message with MimeWriter and writes it to stdout exactly as it would go onto the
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

std::string readAll(const char* path) {
  QFile file(QString::fromLocal8Bit(path));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return file.readAll().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  pw::mail::MimeInput o;
  o.client = "localhost";
  o.mailer = std::string("Postwarden ") + pw::app::kVersion;
  o.now = QDateTime::currentDateTime();
  o.gmtMinutes = o.now.offsetFromUtc() / 60;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--8bit") {
      o.l8BitMime = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", argv[i]);
      return 2;
    }
    const char* val = argv[++i];
    if (opt == "--from")
      o.from = val;
    else if (opt == "--to")
      o.to.push_back(val);
    else if (opt == "--cc")
      o.cc.push_back(val);
    else if (opt == "--bcc")
      o.bcc.push_back(val);
    else if (opt == "--subject")
      o.subject = val;
    else if (opt == "--body")
      o.msg = val;
    else if (opt == "--body-file")
      o.msg = readAll(val);
    else if (opt == "--file") {
      o.files.push_back(val);
      o.fileIds.emplace_back();
    } else if (opt == "--file-id" && !o.fileIds.empty())
      o.fileIds.back() = val;
    else if (opt == "--client")
      o.client = val;
    else if (opt == "--mailer")
      o.mailer = val;
    else if (opt == "--date")
      o.now = QDateTime::fromString(QString::fromLatin1(val), Qt::ISODate);
    else if (opt == "--gmt-minutes")
      o.gmtMinutes = std::atoi(val);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  pw::mail::MimeWriter writer(std::move(o));
  std::string chunk;
  while (writer.next(chunk)) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
  std::fflush(stdout);
  if (writer.failed()) {
    std::fprintf(stderr, "%s\n", writer.error().c_str());
    return 1;
  }
  return 0;
}
