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

bool isProgram(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Letters, digits, "-._~" and the bytes of keep stay; every other byte becomes %XX.
std::string percent(std::string_view c, std::string_view keep = "") {
  static const char* kHex = "0123456789ABCDEF";
  std::string r;
  for (const char ch : c) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~' || keep.find(ch) != std::string_view::npos) {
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
  std::vector<AddrPair> to, cc, bcc;
};

Lists splitPairs(const std::vector<AddrPair>& pairs) {
  Lists o;
  for (const AddrPair& p : pairs) {
    const std::string marked = text::trim(p.email);
    AddrPair q{text::trim(p.name), text::trim(withoutCopyMarker(marked))};
    if (q.email.empty()) continue;
    if (text::startsWithNoCase(marked, "BCC:"))
      o.bcc.push_back(q);
    else if (text::startsWithNoCase(marked, "CC:"))
      o.cc.push_back(q);
    else
      o.to.push_back(q);
  }
  return o;
}

// "Name <address>" with the name quoted when it holds a character that is special in an address
// list (a comma would otherwise split the entry in two); the bare address when there is no name.
std::string entryOf(const AddrPair& p) {
  if (p.name.empty() || p.name == p.email) return p.email;
  if (p.name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return p.name + " <" + p.email + ">";
  std::string c = "\"";
  for (const char ch : p.name) {
    if (ch == '"' || ch == '\\') c += '\\';
    c += ch;
  }
  return c + "\" <" + p.email + ">";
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
std::string firstLines(const std::string& err) {
  std::string r;
  int n = 0;
  for (const std::string& line : splitList(err, '\n')) {
    const std::string c = text::trim(line);
    if (c.empty()) continue;
    r += (r.empty() ? "" : " / ") + c;
    if (++n == kErrLines) break;
  }
  return r;
}

// A failing tool's result: its exit status as the code (1, which would read as "cancelled", becomes
// 2, the generic failure) and what it said.
Delivery toolFailed(const std::string& tool, int status, const std::string& err, bool transient) {
  std::string error = tool + " exit status " + std::to_string(status);
  const std::string said = firstLines(err);
  if (!said.empty()) error += ": " + said;
  return mapiResult(status == 1 ? 2 : status, error, transient);
}

// One sendmail run: the message streamed into its standard input as the tool takes it.
class SendmailRun : public QObject {
 public:
  SendmailRun(const std::string& program, const std::vector<std::string>& args, MimeInput in, bDoneFn onDoneIn)
      : m_writer(std::move(in)), m_onDone(std::move(onDoneIn)) {
    QStringList q;
    for (const std::string& c : args) q << text::toQ(c);
    m_proc.setProgram(text::toQ(program));
    m_proc.setArguments(q);
    m_proc.setStandardOutputFile(QProcess::nullDevice());
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, [this] {
      m_timedOut = true;
      m_proc.kill();
    });
    connect(&m_proc, &QProcess::started, this, [this] {
      m_idle.start(sendmailIdleMs);
      feed();
    });
    connect(&m_proc, &QProcess::bytesWritten, this, [this] {
      m_idle.start(sendmailIdleMs);
      feed();
    });
    connect(&m_proc, &QProcess::readyReadStandardError, this, [this] {
      const QByteArray o = m_proc.readAllStandardError();
      if (m_err.size() < kErrKeep) m_err.append(o.constData(), std::min(kErrKeep - m_err.size(), size_t(o.size())));
    });
    connect(&m_proc, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
      if (e == QProcess::FailedToStart)
        finish(mapiResult(2, "sendmail could not be started: " + text::fromQ(m_proc.errorString())));
    });
    connect(&m_proc, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
      if (m_timedOut)
        finish(mapiResult(75, "sendmail did not finish within " + std::to_string(sendmailIdleMs / 1000) + " s", true));
      else if (status == QProcess::CrashExit)
        finish(mapiResult(2, "sendmail ended abnormally", true));
      else if (code == 0)
        finish(mapiResult(0));
      else
        finish(toolFailed("sendmail", code, m_err, code == 75));  // 75: EX_TEMPFAIL, "try again later"
    });
    m_proc.start();
  }

  // Ends the run without a report.
  void cancel() {
    m_done = true;
    stop();
  }

 private:
  QProcess m_proc;
  MimeWriter m_writer;
  bDoneFn m_onDone;
  QTimer m_idle;
  std::string m_err;
  bool m_done = false;
  bool m_timedOut = false;
  bool m_allWritten = false;
  bool m_pendingCr = false;  // a CR ended the last piece: its LF may start the next one

  void feed() {
    std::string chunk;
    while (!m_done && !m_allWritten && m_proc.bytesToWrite() < kWriteAhead) {
      if (!m_writer.next(chunk)) {
        if (m_writer.failed()) {
          // The message is incomplete: the tool is ended before it sees the end of its input, so
          // that no MTA sends a part of it.
          Delivery o = mapiResult(2, m_writer.error());
          o.reason = "attachment missing";
          finish(o);
          return;
        }
        if (m_pendingCr) m_proc.write("\r", 1);
        m_proc.closeWriteChannel();
        m_allWritten = true;
        return;
      }
      const std::string c = unixLines(chunk);
      m_proc.write(c.data(), static_cast<qint64>(c.size()));
    }
  }

  // The composer writes CR LF (the network form); a local mail program reads lines ended by LF.
  std::string unixLines(const std::string& c) {
    std::string r;
    r.reserve(c.size());
    for (const char ch : c) {
      if (m_pendingCr && ch != '\n') r += '\r';
      m_pendingCr = ch == '\r';
      if (!m_pendingCr) r += ch;
    }
    return r;
  }

  void finish(const Delivery& o) {
    if (m_done) return;
    m_done = true;
    stop();
    if (m_onDone) m_onDone(o);
  }

  void stop() {
    m_idle.stop();
    if (m_proc.state() != QProcess::NotRunning) {
      m_proc.kill();
      // Deleted once it has ended, so that QProcess does not wait for it on the event thread.
      connect(&m_proc, &QProcess::finished, this, &QObject::deleteLater);
      return;
    }
    deleteLater();
  }
};

// The shown tools are watched until they end; their standard error goes to a file, not a pipe, so
// that a mail client they start and leave running never writes into a closed pipe.
class ToolRun : public QObject {
 public:
  ToolRun(const std::string& program, const QStringList& args, std::function<void(int, const std::string&)> onEnd)
      : m_onEnded(std::move(onEnd)) {
    m_proc.setProgram(text::toQ(program));
    m_proc.setArguments(args);
    m_proc.setStandardInputFile(QProcess::nullDevice());
    m_proc.setStandardOutputFile(QProcess::nullDevice());
    if (m_err.open()) m_proc.setStandardErrorFile(m_err.fileName());
    connect(&m_proc, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
      if (e != QProcess::FailedToStart) return;
      end(-2, text::fromQ(m_proc.errorString()));
    });
    connect(&m_proc, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
      m_err.seek(0);
      const QByteArray o = m_err.read(static_cast<qint64>(kErrKeep));
      end(status == QProcess::CrashExit ? -3 : code, std::string(o.constData(), size_t(o.size())));
    });
    m_proc.start();
  }

  // Waits until the program runs (the exec, a matter of milliseconds); false when it could not be
  // started.
  bool started() { return m_proc.waitForStarted(5000); }

 private:
  QProcess m_proc;
  QTemporaryFile m_err;
  std::function<void(int, const std::string&)> m_onEnded;
  bool m_done = false;

  void end(int code, const std::string& err) {
    if (m_done) return;
    m_done = true;
    if (m_onEnded) m_onEnded(code, err);
    deleteLater();
  }
};

MimeInput messageOf(const std::string& subject, const std::string& body, const Lists& o,
                    const std::vector<AttachPair>& files, const std::string& mailer) {
  MimeInput in;
  // No From line: the MTA writes the one of the account it sends for (msmtp, Postfix and Exim all
  // add a missing From for a locally submitted mail).
  for (const AddrPair& p : o.to) in.to.push_back(entryOf(p));
  for (const AddrPair& p : o.cc) in.cc.push_back(entryOf(p));
  in.subject = subject;
  in.msg = body;
  for (const AttachPair& a : files) {
    in.files.push_back(a.file);
    in.fileIds.push_back(a.identity);
  }
  in.client = text::lower(sys::computerName()) + kClientDomain;
  in.mailer = mailer.empty() ? kDefaultMailer : mailer;
  in.dotStuff = false;  // "-oi": a line of one "." is text, not the end
  return in;
}

bCancelFn sendmail(const std::string& subject, const std::string& body, const Lists& o,
                   const std::vector<AttachPair>& files, const std::string& mailer, const std::vector<AddrPair>& to,
                   bDoneFn onDone) {
  const std::string program = findSendmail();
  if (program.empty() || (o.to.empty() && o.cc.empty() && o.bcc.empty())) {
    onDone(mapiResult(-1, program.empty() ? "no sendmail found" : "no recipient"));
    return {};
  }
  // sendmail gets "--" before the recipients (msmtp and Postfix's sendmail both end their options
  // there), but an MTA that ignores it would read "-oQ/tmp" or "-C file" as an option: such an
  // address is refused here, whatever the tool.
  for (const auto* list : {&o.to, &o.cc, &o.bcc})
    for (const AddrPair& p : *list)
      if (p.email.starts_with('-')) {
        onDone(mapiResult(2, "recipient " + p.email + " begins with \"-\": not handed to sendmail"));
        return {};
      }
  QPointer<SendmailRun> run =
      new SendmailRun(program, sendmailArgs(to), messageOf(subject, body, o, files, mailer), std::move(onDone));
  return [run] {
    if (run) run->cancel();
  };
}

}  // namespace

std::string findProgram(const std::string& name, const std::vector<std::string>& more) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> dirs = splitList(path ? path : "", ':');
  for (std::string& c : dirs)
    if (!c.empty() && c.back() != '/') c += '/';
  dirs.insert(dirs.end(), more.begin(), more.end());
  for (const std::string& dir : dirs)
    if (!dir.empty() && isProgram(dir + name)) return dir + name;
  return "";
}

std::string findSendmail() {
  return findProgram("sendmail", {"/usr/sbin/", "/usr/lib/"});
}

std::string fileUrl(const std::string& path) {
  return "file://" + percent(path, "/");
}

std::string composeArg(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                       const std::vector<AttachPair>& files) {
  // Thunderbird ends a value quoted with ' at a ' followed by "," or the end, and takes it as it
  // is; an unquoted value is percent-decoded. So only "'," cannot be carried quoted.
  std::string r;
  const auto field = [&r](const char* name, const std::string& value, bool always = false) {
    if (value.empty() && !always) return;
    r += r.empty() ? "" : ",";
    if (value.find("',") == std::string::npos)
      r += std::string(name) + "='" + value + "'";
    else
      r += std::string(name) + "=" + percent(value);
  };
  const Lists o = splitPairs(to);
  field("to", joinEntries(o.to), true);  // even when empty: the argument never begins with "-"
  field("cc", joinEntries(o.cc));
  field("bcc", joinEntries(o.bcc));
  field("subject", subject);
  field("body", body);
  r += ",format=2";  // plain text, as the mail's text is
  std::string fileList;
  for (const AttachPair& a : files)
    if (!text::isBlank(a.file)) fileList += (fileList.empty() ? "" : ",") + fileUrl(a.file);
  field("attachment", fileList);
  return r;
}

std::string mailtoUrl(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                      const std::vector<AttachPair>& files) {
  std::string r;
  const auto param = [&r](const char* name, const std::string& value, std::string_view keep = "") {
    if (value.empty()) return;
    r += (r.empty() ? "" : "&") + std::string(name) + "=" + percent(value, keep);
  };
  const Lists o = splitPairs(to);
  for (const AddrPair& p : o.to) param("to", p.email, "@");
  for (const AddrPair& p : o.cc) param("cc", p.email, "@");
  for (const AddrPair& p : o.bcc) param("bcc", p.email, "@");
  param("subject", subject);
  param("body", crlf(body));
  for (const AttachPair& a : files)
    if (!text::isBlank(a.file)) param("attach", a.file, "/");
  return "mailto:?" + r;
}

std::vector<std::string> sendmailArgs(const std::vector<AddrPair>& to) {
  std::vector<std::string> a = {"-oi", "--"};
  const Lists o = splitPairs(to);
  for (const auto* list : {&o.to, &o.cc, &o.bcc})
    for (const AddrPair& p : *list) a.push_back(p.email);
  return a;
}

bool composeInThunderbird(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                          const std::vector<AttachPair>& files) {
  // Installed: on PATH. Running or not is Thunderbird's own affair: a running one takes the compose
  // request over and the started copy ends at once; otherwise this copy is the mail client.
  const std::string program = findProgram("thunderbird");
  if (program.empty()) return false;
  auto* run = new ToolRun(program, {QStringLiteral("-compose"), text::toQ(composeArg(subject, body, to, files))}, {});
  return run->started();
}

bCancelFn composeInMailClient(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                              const std::vector<AttachPair>& files, bool show, const std::string& mailer,
                              bDoneFn onDone) {
  const Lists o = splitPairs(to);
  const std::string xdg = show ? findProgram("xdg-email") : std::string();
  if (xdg.empty()) return sendmail(subject, body, o, files, mailer, to, std::move(onDone));
  new ToolRun(xdg, {text::toQ(mailtoUrl(subject, body, to, files))},
              [bDone = std::move(onDone)](int code, const std::string& err) {
                if (code == 0)
                  bDone(mapiResult(0));
                else if (code == 4)  // the mail client ended without taking the mail
                  bDone(mapiResult(1, firstLines(err)));
                else if (code == -2)
                  bDone(mapiResult(2, "xdg-email could not be started: " + err));
                else if (code == -3)
                  bDone(mapiResult(2, "xdg-email ended abnormally"));
                else
                  bDone(toolFailed("xdg-email", code, err, false));
              });
  return {};
}

}  // namespace pw::mail::sysmail
