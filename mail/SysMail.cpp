#include "mail/SysMail.h"

#include "base/Sys.h"
#include "base/Text.h"
#include "mail/Address.h"
#include "mail/Dispatch.h"
#include "mail/Mime.h"

#include <QPointer>
#include <QProcess>
#include <QTemporaryFile>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace pw::mail::sysmail {

namespace {

constexpr qint64 kWriteAhead = 256 * 1024;  // bytes handed to a tool's stdin and not yet taken
constexpr size_t kErrKeep = 2048;           // bytes of a tool's standard error kept for the message
constexpr int kErrLines = 3;                // lines of it shown

bool isProgram(const std::string& cPath) {
  struct stat st {};
  return ::stat(cPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cPath.c_str(), X_OK) == 0;
}

// Letters, digits, "-._~" and the bytes of cKeep stay; every other byte becomes %XX.
std::string percent(std::string_view c, std::string_view cKeep = "") {
  static const char* kHex = "0123456789ABCDEF";
  std::string r;
  for (const char ch : c) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~' || cKeep.find(ch) != std::string_view::npos) {
      r += ch;
    } else {
      r += '%';
      r += kHex[u >> 4];
      r += kHex[u & 15];
    }
  }
  return r;
}

// The three recipient lists of a job: the copy markers say which; names and addresses trimmed.
struct Lists {
  std::vector<AddrPair> aTo, aCC, aBCC;
};

Lists splitPairs(const std::vector<AddrPair>& aPairs) {
  Lists o;
  for (const AddrPair& p : aPairs) {
    const std::string cMarked = text::trim(p.cEmail);
    AddrPair q{text::trim(p.cName), text::trim(withoutCopyMarker(cMarked))};
    if (q.cEmail.empty()) continue;
    if (text::startsWithNoCase(cMarked, "BCC:"))
      o.aBCC.push_back(q);
    else if (text::startsWithNoCase(cMarked, "CC:"))
      o.aCC.push_back(q);
    else
      o.aTo.push_back(q);
  }
  return o;
}

// "Name <address>" with the name quoted when it holds a character that is special in an address
// list (a comma would otherwise split the entry in two); the bare address when there is no name.
std::string entryOf(const AddrPair& p) {
  if (p.cName.empty() || p.cName == p.cEmail) return p.cEmail;
  if (p.cName.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return p.cName + " <" + p.cEmail + ">";
  std::string c = "\"";
  for (const char ch : p.cName) {
    if (ch == '"' || ch == '\\') c += '\\';
    c += ch;
  }
  return c + "\" <" + p.cEmail + ">";
}

std::string joinEntries(const std::vector<AddrPair>& a) {
  std::string c;
  for (const AddrPair& p : a) c += (c.empty() ? "" : ",") + entryOf(p);
  return c;
}

// Line breaks as CR LF, as RFC 6068 wants them in a mailto body.
std::string crlf(const std::string& c) {
  std::string r;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] == '\r' || c[i] == '\n') {
      if (c[i] == '\r' && i + 1 < c.size() && c[i + 1] == '\n') ++i;
      r += "\r\n";
    } else {
      r += c[i];
    }
  }
  return r;
}

// The first lines of a tool's standard error, joined by " / ".
std::string firstLines(const std::string& cErr) {
  std::string r;
  int n = 0;
  for (const std::string& cLine : LISTASARRAY(cErr, '\n')) {
    const std::string c = text::trim(cLine);
    if (c.empty()) continue;
    r += (r.empty() ? "" : " / ") + c;
    if (++n == kErrLines) break;
  }
  return r;
}

// A failing tool's result: its exit status as the code (1, which would read as "cancelled", becomes
// 2, the generic failure) and what it said.
Delivery toolFailed(const std::string& cTool, int nStatus, const std::string& cErr, bool lTransient) {
  std::string cError = cTool + " exit status " + std::to_string(nStatus);
  const std::string cSaid = firstLines(cErr);
  if (!cSaid.empty()) cError += ": " + cSaid;
  return mapiResult(nStatus == 1 ? 2 : nStatus, cError, lTransient);
}

// One sendmail run: the message streamed into its standard input as the tool takes it.
class TSendmailRun : public QObject {
 public:
  TSendmailRun(const std::string& cProgram, const std::vector<std::string>& aArgs, MimeInput oIn, bDoneFn bDoneIn)
      : oWriter(std::move(oIn)), bDone(std::move(bDoneIn)) {
    QStringList aQ;
    for (const std::string& c : aArgs) aQ << text::toQ(c);
    oProc.setProgram(text::toQ(cProgram));
    oProc.setArguments(aQ);
    oProc.setStandardOutputFile(QProcess::nullDevice());
    oIdle.setSingleShot(true);
    connect(&oIdle, &QTimer::timeout, this, [this] {
      lTimedOut = true;
      oProc.kill();
    });
    connect(&oProc, &QProcess::started, this, [this] {
      oIdle.start(nSendmailIdleMs);
      feed();
    });
    connect(&oProc, &QProcess::bytesWritten, this, [this] {
      oIdle.start(nSendmailIdleMs);
      feed();
    });
    connect(&oProc, &QProcess::readyReadStandardError, this, [this] {
      const QByteArray o = oProc.readAllStandardError();
      if (cErr.size() < kErrKeep) cErr.append(o.constData(), std::min(kErrKeep - cErr.size(), size_t(o.size())));
    });
    connect(&oProc, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
      if (e == QProcess::FailedToStart)
        finish(mapiResult(2, "sendmail could not be started: " + text::fromQ(oProc.errorString())));
    });
    connect(&oProc, &QProcess::finished, this, [this](int nCode, QProcess::ExitStatus eStatus) {
      if (lTimedOut)
        finish(mapiResult(75, "sendmail did not finish within " + std::to_string(nSendmailIdleMs / 1000) + " s", true));
      else if (eStatus == QProcess::CrashExit)
        finish(mapiResult(2, "sendmail ended abnormally", true));
      else if (nCode == 0)
        finish(mapiResult(0));
      else
        finish(toolFailed("sendmail", nCode, cErr, nCode == 75));  // 75: EX_TEMPFAIL, "try again later"
    });
    oProc.start();
  }

  // Ends the run without a report.
  void Cancel() {
    lDone = true;
    stop();
  }

 private:
  QProcess oProc;
  TMimeWriter oWriter;
  bDoneFn bDone;
  QTimer oIdle;
  std::string cErr;
  bool lDone = false;
  bool lTimedOut = false;
  bool lAllWritten = false;
  bool lPendingCr = false;  // a CR ended the last piece: its LF may start the next one

  void feed() {
    std::string cChunk;
    while (!lDone && !lAllWritten && oProc.bytesToWrite() < kWriteAhead) {
      if (!oWriter.Next(cChunk)) {
        if (oWriter.Failed()) {
          // The message is incomplete: the tool is ended before it sees the end of its input, so
          // that no MTA sends a part of it.
          Delivery o = mapiResult(2, oWriter.Error());
          o.cReason = "attachment missing";
          finish(o);
          return;
        }
        if (lPendingCr) oProc.write("\r", 1);
        oProc.closeWriteChannel();
        lAllWritten = true;
        return;
      }
      const std::string c = unixLines(cChunk);
      oProc.write(c.data(), static_cast<qint64>(c.size()));
    }
  }

  // The composer writes CR LF (the network form); a local mail program reads lines ended by LF.
  std::string unixLines(const std::string& c) {
    std::string r;
    r.reserve(c.size());
    for (const char ch : c) {
      if (lPendingCr && ch != '\n') r += '\r';
      lPendingCr = ch == '\r';
      if (!lPendingCr) r += ch;
    }
    return r;
  }

  void finish(const Delivery& o) {
    if (lDone) return;
    lDone = true;
    stop();
    if (bDone) bDone(o);
  }

  void stop() {
    oIdle.stop();
    if (oProc.state() != QProcess::NotRunning) {
      oProc.kill();
      // Deleted once it has ended, so that QProcess does not wait for it on the event thread.
      connect(&oProc, &QProcess::finished, this, &QObject::deleteLater);
      return;
    }
    deleteLater();
  }
};

// The shown tools are watched until they end; their standard error goes to a file, not a pipe, so
// that a mail client they start and leave running never writes into a closed pipe.
class TToolRun : public QObject {
 public:
  TToolRun(const std::string& cProgram, const QStringList& aArgs, std::function<void(int, const std::string&)> bEnd)
      : bEnded(std::move(bEnd)) {
    oProc.setProgram(text::toQ(cProgram));
    oProc.setArguments(aArgs);
    oProc.setStandardInputFile(QProcess::nullDevice());
    oProc.setStandardOutputFile(QProcess::nullDevice());
    if (oErr.open()) oProc.setStandardErrorFile(oErr.fileName());
    connect(&oProc, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
      if (e != QProcess::FailedToStart) return;
      end(-2, text::fromQ(oProc.errorString()));
    });
    connect(&oProc, &QProcess::finished, this, [this](int nCode, QProcess::ExitStatus eStatus) {
      oErr.seek(0);
      const QByteArray o = oErr.read(static_cast<qint64>(kErrKeep));
      end(eStatus == QProcess::CrashExit ? -3 : nCode, std::string(o.constData(), size_t(o.size())));
    });
    oProc.start();
  }

  // Waits until the program runs (the exec, a matter of milliseconds); false when it could not be
  // started.
  bool Started() { return oProc.waitForStarted(5000); }

 private:
  QProcess oProc;
  QTemporaryFile oErr;
  std::function<void(int, const std::string&)> bEnded;
  bool lDone = false;

  void end(int nCode, const std::string& cErr) {
    if (lDone) return;
    lDone = true;
    if (bEnded) bEnded(nCode, cErr);
    deleteLater();
  }
};

MimeInput messageOf(const std::string& cSubject, const std::string& cBody, const Lists& o,
                    const std::vector<AttachPair>& aFiles, const std::string& cMailer) {
  MimeInput oIn;
  // No From line: the MTA writes the one of the account it sends for (msmtp, Postfix and Exim all
  // add a missing From for a locally submitted mail).
  for (const AddrPair& p : o.aTo) oIn.aTo.push_back(entryOf(p));
  for (const AddrPair& p : o.aCC) oIn.aCC.push_back(entryOf(p));
  oIn.cSubject = cSubject;
  oIn.cMsg = cBody;
  for (const AttachPair& a : aFiles) {
    oIn.aFiles.push_back(a.cFile);
    oIn.aFileIds.push_back(a.cIdentity);
  }
  oIn.cClient = text::lower(sys::computerName()) + kClientDomain;
  oIn.cMailer = cMailer.empty() ? kDefaultMailer : cMailer;
  oIn.lDotStuff = false;  // "-oi": a line of one "." is text, not the end
  return oIn;
}

bCancelFn sendmail(const std::string& cSubject, const std::string& cBody, const Lists& o,
                   const std::vector<AttachPair>& aFiles, const std::string& cMailer, const std::vector<AddrPair>& aTo,
                   bDoneFn bDone) {
  const std::string cProgram = findSendmail();
  if (cProgram.empty() || (o.aTo.empty() && o.aCC.empty() && o.aBCC.empty())) {
    bDone(mapiResult(-1, cProgram.empty() ? "no sendmail found" : "no recipient"));
    return {};
  }
  // sendmail gets "--" before the recipients (msmtp and Postfix's sendmail both end their options
  // there), but an MTA that ignores it would read "-oQ/tmp" or "-C file" as an option: such an
  // address is refused here, whatever the tool.
  for (const auto* pList : {&o.aTo, &o.aCC, &o.aBCC})
    for (const AddrPair& p : *pList)
      if (p.cEmail.starts_with('-')) {
        bDone(mapiResult(2, "recipient " + p.cEmail + " begins with \"-\": not handed to sendmail"));
        return {};
      }
  QPointer<TSendmailRun> oRun =
      new TSendmailRun(cProgram, sendmailArgs(aTo), messageOf(cSubject, cBody, o, aFiles, cMailer), std::move(bDone));
  return [oRun] {
    if (oRun) oRun->Cancel();
  };
}

}  // namespace

std::string findProgram(const std::string& cName, const std::vector<std::string>& aMore) {
  const char* cPath = std::getenv("PATH");
  std::vector<std::string> aDirs = LISTASARRAY(cPath ? cPath : "", ':');
  for (std::string& c : aDirs)
    if (!c.empty() && c.back() != '/') c += '/';
  aDirs.insert(aDirs.end(), aMore.begin(), aMore.end());
  for (const std::string& cDir : aDirs)
    if (!cDir.empty() && isProgram(cDir + cName)) return cDir + cName;
  return "";
}

std::string findSendmail() {
  return findProgram("sendmail", {"/usr/sbin/", "/usr/lib/"});
}

std::string fileUrl(const std::string& cPath) {
  return "file://" + percent(cPath, "/");
}

std::string composeArg(const std::string& cSubject, const std::string& cBody, const std::vector<AddrPair>& aTo,
                       const std::vector<AttachPair>& aFiles) {
  // Thunderbird ends a value quoted with ' at a ' followed by "," or the end, and takes it as it
  // is; an unquoted value is percent-decoded. So only "'," cannot be carried quoted.
  std::string r;
  const auto field = [&r](const char* cName, const std::string& cValue, bool lAlways = false) {
    if (cValue.empty() && !lAlways) return;
    r += r.empty() ? "" : ",";
    if (cValue.find("',") == std::string::npos)
      r += std::string(cName) + "='" + cValue + "'";
    else
      r += std::string(cName) + "=" + percent(cValue);
  };
  const Lists o = splitPairs(aTo);
  field("to", joinEntries(o.aTo), true);  // even when empty: the argument never begins with "-"
  field("cc", joinEntries(o.aCC));
  field("bcc", joinEntries(o.aBCC));
  field("subject", cSubject);
  field("body", cBody);
  r += ",format=2";  // plain text, as the mail's text is
  std::string cFiles;
  for (const AttachPair& a : aFiles)
    if (!text::isBlank(a.cFile)) cFiles += (cFiles.empty() ? "" : ",") + fileUrl(a.cFile);
  field("attachment", cFiles);
  return r;
}

std::string mailtoUrl(const std::string& cSubject, const std::string& cBody, const std::vector<AddrPair>& aTo,
                      const std::vector<AttachPair>& aFiles) {
  std::string r;
  const auto param = [&r](const char* cName, const std::string& cValue, std::string_view cKeep = "") {
    if (cValue.empty()) return;
    r += (r.empty() ? "" : "&") + std::string(cName) + "=" + percent(cValue, cKeep);
  };
  const Lists o = splitPairs(aTo);
  for (const AddrPair& p : o.aTo) param("to", p.cEmail, "@");
  for (const AddrPair& p : o.aCC) param("cc", p.cEmail, "@");
  for (const AddrPair& p : o.aBCC) param("bcc", p.cEmail, "@");
  param("subject", cSubject);
  param("body", crlf(cBody));
  for (const AttachPair& a : aFiles)
    if (!text::isBlank(a.cFile)) param("attach", a.cFile, "/");
  return "mailto:?" + r;
}

std::vector<std::string> sendmailArgs(const std::vector<AddrPair>& aTo) {
  std::vector<std::string> a = {"-oi", "--"};
  const Lists o = splitPairs(aTo);
  for (const auto* pList : {&o.aTo, &o.aCC, &o.aBCC})
    for (const AddrPair& p : *pList) a.push_back(p.cEmail);
  return a;
}

bool THUNDERBIRD(const std::string& cSubject, const std::string& cBody, const std::vector<AddrPair>& aTo,
                 const std::vector<AttachPair>& aFiles) {
  // Installed: on PATH. Running or not is Thunderbird's own affair: a running one takes the compose
  // request over and the started copy ends at once; otherwise this copy is the mail client.
  const std::string cProgram = findProgram("thunderbird");
  if (cProgram.empty()) return false;
  auto* oRun =
      new TToolRun(cProgram, {QStringLiteral("-compose"), text::toQ(composeArg(cSubject, cBody, aTo, aFiles))}, {});
  return oRun->Started();
}

bCancelFn MAPISENDMAIL(const std::string& cSubject, const std::string& cBody, const std::vector<AddrPair>& aTo,
                       const std::vector<AttachPair>& aFiles, bool lShow, const std::string& cMailer, bDoneFn bDone) {
  const Lists o = splitPairs(aTo);
  const std::string cXdg = lShow ? findProgram("xdg-email") : std::string();
  if (cXdg.empty()) return sendmail(cSubject, cBody, o, aFiles, cMailer, aTo, std::move(bDone));
  new TToolRun(cXdg, {text::toQ(mailtoUrl(cSubject, cBody, aTo, aFiles))},
               [bDone = std::move(bDone)](int nCode, const std::string& cErr) {
                 if (nCode == 0)
                   bDone(mapiResult(0));
                 else if (nCode == 4)  // the mail client ended without taking the mail
                   bDone(mapiResult(1, firstLines(cErr)));
                 else if (nCode == -2)
                   bDone(mapiResult(2, "xdg-email could not be started: " + cErr));
                 else if (nCode == -3)
                   bDone(mapiResult(2, "xdg-email ended abnormally"));
                 else
                   bDone(toolFailed("xdg-email", nCode, cErr, false));
               });
  return {};
}

}  // namespace pw::mail::sysmail
