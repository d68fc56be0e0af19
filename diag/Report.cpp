/*
 * Gathers details of the program, the machine and the configuration, then delivers them to support
 * by one of two routes. mailSupport puts the machine block and a copy of the INI into two
 * temporary files and hands them to the mail code as attachments. sendSupportReport builds one
 * text from the same block and INI, writes it to a temporary file, shows it to the user and packs
 * it as a ZIP. Both routes pass INI text through withoutPassword before it is written, and any new
 * route must do the same.
 */
#include "diag/Report.h"
#include "base/Journal.h"

#include "config/Cfg.h"
#include "config/Ini.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Desktop.h"
#include "base/File.h"
#include "base/Prompt.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "mail/Dispatch.h"
#include "watch/Naming.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>

namespace pw::diag {

namespace {

constexpr const char* kCrLf = "\r\n";

// The address the computer's own name resolves to, IPv4 first.
std::string hostAddress() {
  // The zeroed family admits both IPv4 and IPv6 results. Naming one socket type keeps the resolver
  // from listing the same address once per type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(sys::computerName().c_str(), nullptr, &hints, &list) != 0 || !list) return "";
  std::string first, v4;
  for (addrinfo* p = list; p; p = p->ai_next) {
    char buf[NI_MAXHOST] = {};
    // NI_NUMERICHOST asks for the address in digits, so there is no reverse lookup; an entry that
    // cannot be converted is skipped.
    if (::getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (first.empty()) first = buf;
    if (p->ai_family == AF_INET && v4.empty()) v4 = buf;
  }
  ::freeaddrinfo(list);
  return v4.empty() ? first : v4;
}

// An executable that cannot be opened still gets its line, with nothing after the last dash where
// the MD5 would stand.
std::string programLine() {
  const std::string exe = sys::exePath();
  QFile file(text::toQ(exe));
  std::string md5;
  if (file.open(QIODevice::ReadOnly)) {
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(&file);
    md5 = hash.result().toHex().toStdString();
  }
  const QFileInfo info(text::toQ(exe));
  return "Program      : " + exe + " " + app::arg + " - " + std::to_string(info.size()) + " - " +
         watch::standardDate(info.lastModified().date()) + " - " + md5;
}

// The outcome of the read is not passed on, so an INI that cannot be read does not stop a report
// from being made.
std::string readText(const std::string& path) {
  std::string c;
  file::readWholeFile(path, c);
  return c;
}

// A supportMail value that starts with ".F.", in any case, is the switch that turns mailSupport
// into a no-op.
bool supportOff() {
  return text::startsWithNoCase(config::supportMail, ".F.");
}

// Writes text as a new temporary "txt" file (private to the user); "" on failure.
std::string writeTempText(const std::string& text) {
  const std::string file = watch::tempFileName("txt", privateTempDir());
  if (file.empty()) return "";  // tempFileName said why
  std::string error;
  // Mode 0600 matters because the text describes the machine and its configuration.
  if (!file::writeFileAtomic(file, text, &error, 0600)) {
    journal::error(error);
    return "";
  }
  return file;
}

}  // namespace

std::string privateTempDir() {
  const std::string run = sys::runtimeDir();
  return run.empty() ? sys::userDataDir() : run;
}

std::string withoutPassword(const std::string& ini) {
  // The lines and values as the configuration reader sees them, so no way of writing the file
  // (lone CR line ends, single quotes, a BOM, keys before any section) hides the password from
  // this while the program still reads it.
  std::string out = ini;
  const std::vector<config::IniLine> lines = config::iniLines(ini);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {  // from the end: earlier offsets stay valid
    if (!text::equalsNoCase(it->key, "EMailClient")) continue;
    // Values are read from the untouched ini while only out is edited, so this view stays valid
    // across erasures.
    const std::string_view value = std::string_view(ini).substr(it->value, it->valueLen);
    if (!text::startsWithNoCase(text::ltrim(value), "SMTP")) continue;
    // SMTP|sender|server|port|auth|user|password|ssl: empty what stands after the sixth bar.
    size_t at = 0;
    int bars = 0;
    // For "SMTP|a@b|host|25|1|joe|pw|0" at moves through 5, 9, 14, 17, 19 and 23, the start of
    // "pw". The next bar is at 25, so two characters go and "joe||0" remains at the end. The bars
    // themselves stay, which keeps the later fields in their places.
    for (; bars < 6; ++bars) {
      at = value.find('|', at);
      if (at == std::string_view::npos) break;
      ++at;
    }
    // With fewer than six bars there is no password slot, and the line is left as it is.
    if (bars < 6) continue;
    size_t stop = value.find('|', at);
    // When the password is the last field, it runs to the end of the value.
    if (stop == std::string_view::npos) stop = value.size();
    out.erase(it->value + at, stop - at);
  }
  return out;
}

// extraLine may itself hold several lines: supportReportText passes two, joined by kCrLf, for a
// run by parameter.
std::string machineInfo(const std::string& extraLine) {
  std::string c = programLine() + kCrLf;
  c += "Release      : " + app::version + kCrLf;
  c += "Language     : " + config::msg(config::Msg::LanguageCode) + kCrLf;
  c += extraLine + kCrLf;
  c += "Configuration: " + app::iniDir + config::kIniName + kCrLf;
  c += "Host/User    : " + sys::computerName() + "/" + sys::userName() + kCrLf;
  c += "IP           : " + hostAddress() + kCrLf;
  c += "NICs         : " + sys::macAddress() + kCrLf;
  c += "Start Path   : " + app::curDir + kCrLf;
  c += "System       : " + sys::osDescription();
  if (sys::isRemoteSession()) c += " - remote session";  // a remote session: this copy runs for a remote user
  if (sys::is64BitSystem()) c += " - 64 bit";
  c += std::string(kCrLf) + kCrLf;
  // The dynamic INI can carry an EMailClient line too, so it gets the same password removal. The
  // section is left out when no such file is set or its text comes back empty.
  if (!config::dynamicIni.empty()) {
    const std::string dyn = readText(config::dynamicIni);
    if (!dyn.empty()) c += std::string("--- DYNAMIC INI ---") + kCrLf + withoutPassword(dyn) + "---" + kCrLf;
  }
  return c;
}

// selfPath is only quoted in the closing line; nothing is written here. The caller must therefore
// choose the file name before asking for the text.
std::string supportReportText(bool byParameter, const std::string& selfPath) {
  std::string c;
  if (text::startsWith(config::msg(config::Msg::LanguageCode), "ITA"))
    c = "Questa \xC3\xA8 la configurazione attuale di Postwarden nel Vs. PC.\r\nSalvate questo file SENZA MODIFICARLO "
        "ed "
        "inviatelo a " +
        config::supportMail + kCrLf;
  else
    c = "This is your current machine/Postwarden configuration.\r\nPlease save this file WITHOUT MAKING CHANGES and "
        "send "
        "it to " +
        config::supportMail + kCrLf;
  c += std::string(80, '-') + kCrLf;
  std::string extra = "Report Run by: Menu";
  // Only a run by parameter has to ask whether a normal copy is running.
  if (byParameter) {
    const bool running = desktop::desktop().normalCopyRunning();
    extra = std::string("Report Run by: Parameter") + kCrLf + "PW Status    : " + (running ? "Running" : "Not Running");
  }
  c += machineInfo(extra);
  c += std::string(kCrLf) + "--- POSTWARDEN.INI ---" + kCrLf +
       withoutPassword(readText(app::iniDir + config::kIniName)) + "--- END POSTWARDEN.INI ---" + kCrLf;
  const QDateTime now = QDateTime::currentDateTime();
  c += selfPath + " - " + watch::standardDate(now.date()) + " " + watch::timeText(now.time()) + kCrLf;
  return c;
}

std::string zipName(const std::string& chosen) {
  // Looking at the bare name keeps a dot in a folder from counting: "/a.zip/report" becomes
  // "/a.zip/report.zip", while "report.ZIP" stays unchanged.
  const std::string name = sys::fileNameOf(chosen);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && text::equalsNoCase(name.substr(dot + 1), "zip")) return chosen;
  return chosen + ".zip";
}

bool zipReport(const std::string& file, const std::string& zip, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = zip + ": " + why;
    return false;
  };
  int zipErrorCode = 0;
  zip_t* archive = ::zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zipErrorCode);
  if (!archive) {
    // With no archive to ask, the message has to be built from the error code. It is copied into a
    // string before the error object is released.
    zip_error_t err;
    ::zip_error_init_with_code(&err, zipErrorCode);
    std::string why = ::zip_error_strerror(&err);
    ::zip_error_fini(&err);
    return fail(why);
  }
  // Start 0 and length -1 mean the whole file. libzip reads it only in zip_close, so file must
  // stay in place until then.
  zip_source_t* src = ::zip_source_file(archive, file.c_str(), 0, -1);
  zip_int64_t index = src ? ::zip_file_add(archive, sys::fileNameOf(file).c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
  if (index < 0) {
    // A successful zip_file_add takes ownership of the source; after a failed one it still belongs
    // to this function and must be freed here.
    if (src) ::zip_source_free(src);
    const std::string why = ::zip_strerror(archive);
    ::zip_discard(archive);
    return fail(why);
  }
  ::zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  // The archive is actually written here, so errors such as a full disk show up at this point. A
  // failed close leaves the archive open, hence the discard, and the message is copied first
  // because it belongs to the archive.
  if (::zip_close(archive) != 0) {
    const std::string why = ::zip_strerror(archive);
    ::zip_discard(archive);
    return fail(why);
  }
  return true;
}

void mailSupport() {
  if (supportOff()) return;
  const std::string info =
      writeTempText(machineInfo(std::string("Status       : ") + (app::timer ? "Running" : "Not started")));
  if (info.empty()) return;
  // Each file is registered as soon as it exists, so the first is already on the list if making
  // the second fails.
  app::tempFiles.push_back(info);
  const std::string iniCopy = writeTempText(withoutPassword(readText(app::iniDir + config::kIniName)));
  if (iniCopy.empty()) return;
  app::tempFiles.push_back(iniCopy);
  const std::string body =
      text::startsWith(config::msg(config::Msg::LanguageCode), "ITA")
          ? "Alcuni allegati sono stati automaticamente aggiunti a questo messaggio per consentire al Supporto Tecnico "
            "di verificare la Vs. configurazione.\r\n\r\nSe ci contattate per un problema tecnico, Vi preghiamo di non "
            "cancellarli.\r\n\r\n*** PER FAVORE INSERITE I VS. COMMENTI QUI ***\r\n\r\n"
          : "Some attachments have been automatically added to this message to allow the Support Team to verify your "
            "configuration.\r\n\r\nIf you are contacting us for a technical problem, please do not delete them."
            "\r\n\r\n*** PLEASE INSERT YOUR COMMENTS HERE ***\r\n\r\n";
  mail::dispatchMail("Postwarden Support Request", body, {{"Postwarden Support Team", config::supportMail}},
                     {{iniCopy, "Postwarden.ini"}, {info, "Rel-File.cfg"}}, true, config::mailMethod,
                     "Postwarden " + app::version);
}

void sendSupportReport(bool byParameter) {
  const std::string file = watch::tempFileName("txt", privateTempDir());
  const std::string text = supportReportText(byParameter, file);
  // Preset for the case of an empty file name, where the short-circuit below skips the write that
  // would otherwise fill in error.
  std::string error = "no temporary file in " + privateTempDir();
  // The file ends with one extra byte, \x1a, which the preview text does not have.
  if (file.empty() || !file::writeFileAtomic(file, text + "\x1a", &error, 0600)) {
    prompt::warning(error, config::msg(config::Msg::CreateSupportReport));
    return;
  }
  journal::info("support report written to " + file);
  // The user sees what the report holds before it is packed for sending.
  if (!desktop::desktop().reportPreview(config::msg(config::Msg::CreateSupportReport), text, file)) return;

  const std::string title = config::msg(config::Msg::CreateSupportReport);
  const std::string chosen =
      prompt::prompter().saveFile(title, title + " (zip) (*.zip)", sys::desktopFolder() + "/PostwardenSupport.zip");
  // A cancelled save dialog opens the plain text report instead, as a failed ZIP does below, so
  // the user still gets to the report.
  if (chosen.empty()) {
    desktop::desktop().openDocument(file);
    return;
  }
  const std::string zip = zipName(chosen);
  if (!zipReport(file, zip, &error)) {
    journal::error("support report: " + error);
    desktop::desktop().openDocument(file);
    return;
  }
  // The label is reused in the middle of a sentence, so it is lowered and loses its "&" shortcut
  // mark: "&To" becomes "to".
  std::string to = text::lower(config::msg(config::Msg::To));
  std::erase(to, '&');
  prompt::information(config::msg(config::Msg::FileCreated) + "\r\n\r\n" + config::msg(config::Msg::SendMessage) + " " +
                          to + " " + config::supportMail + "\r\n" + config::msg(config::Msg::Attachments) + ": " + zip,
                      "Postwarden " + app::version);
}

}  // namespace pw::diag
