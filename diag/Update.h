#pragma once
// The update check, its remote commands and the signed download.
//
// The maker's server answers with a small text file of sections per version ("[2.6]ENG",
// "[OLD]"); the fitting section carries one command: LATEST, URL, INI or a notice. Only a
// command that changes settings or starts a program needs proof that the maker wrote it: the
// file's detached Ed25519 signature (its path + ".sig") must verify with the publisher key
// UpdateKey, and a downloaded program needs its own signature as well. Everything goes over
// verified HTTPS; plain HTTP is accepted only to a loopback host (tests).

#include "config/Cfg.h"

#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pw::diag {

// Starts a check (automatic: the automatic one); url empty means the configured update address.
// Returns at once; the reply is handled later from the event loop.
void checkForUpdates(bool automatic, const std::string& url = "");

// Whether the update file's signature verified, and why not.
struct UpdateTrust {
  bool isSigned = false;
  std::string why;  // reason the signature did not verify ("" when it did)
};

// Processes one reply body: when pending is false it only logs the discard; otherwise clears it,
// finds the fitting section and carries out its command. True when remote settings with an END
// line were applied (the caller then ends the program).
bool handleUpdateReply(const std::string& reply, bool automatic, const std::string& logPath, bool& pending,
                       const UpdateTrust& trust = {});
// Whether to act on a section: a manual check always does; an automatic one skips the section
// named by UpdChecked and the notice remembered in UpdLastMsg (body with "|" for line breaks).
bool shouldActOn(const std::string& section, bool automatic, const std::string& body);
// Stores text as the remembered notice (UpdLastMsg); "" forgets it.
void rememberNotice(const std::string& text);
// Applies remote setting lines; true when an END line was present. Refused (and false) unless
// trust says the update file's signature verified and the lines hold a "SERIAL:<n>" line with n
// greater than the last serial applied (kept as UpdSerial in [Options], written before anything
// else is done): an old signed file sent again is never applied again. Every "Section|Key|Value"
// line must name a key remoteSettingAllowed lets through; any other is refused and logged. An
// update file of an older make, without the SERIAL line, is refused whole.
bool applyRemoteSettings(const std::string& lines, const UpdateTrust& trust, const std::string& logPath = "");
// Whether remote settings may write key of section: only [Options] pacing and retry keys (Timer,
// DelayMsg, DelayStartup, AutoUpdate, MaxSessions, RetryHours, RetryMinutes, UpdChecked); never
// UpdateKey, WebSite, EMailClient, the watch rows, DynamicINI, SupportEmail, AutoExec nor anything
// else.
bool remoteSettingAllowed(const std::string& section, const std::string& key);

// Downloads the program of an EXE line (URL|parameters|show|question|size) and its signature,
// then hands it to finishDownload. The size is optional (an update file without it: the length
// received, which must match the announced one). Returns at once.
void downloadInstaller(const std::string& entry, const std::string& logPath = "");
// Finishes a download (or the pending one found at start, length -1: the size its entry keeps).
// The file must lie in the download folder, be ours and writable by nobody else; it is opened
// once, and its length (length, from the signed update file or the download), its signature
// (file + ".sig") and its start all go through that one descriptor, so a file put under its
// name meanwhile is never run. Asks the question when there is one, starts the program or stores
// AutoExec (with the size). A pending file that is gone clears AutoExec. True when started.
bool finishDownload(const std::string& file, const std::string& entry, long long length = -1);
// The pending installer the main load found (config::takePendingInstaller), handed to finishDownload.
// One named by a configuration file in the current folder is first shown with its full path and
// started only when the user says yes; a no leaves it pending and that file untouched.
bool startPending(const config::PendingInstaller& pending);
// The private folder downloads land in: $XDG_DATA_HOME/postwarden/Updates/, 0700, ours (made so
// when it can be). "" with why when it is not safe.
std::string downloadFolder(std::string* why = nullptr);

// Position (1-based) of the first line break (CR LF, CR or LF), 0 when none; breakLen gets its length.
size_t findLineBreak(std::string_view text, size_t& breakLen);
// text with every line break replaced by sep.
std::string replaceLineBreaks(std::string_view text, std::string_view sep);
// The query string that describes this copy to the server.
std::string updateQuery(const std::string& version);
// True when a network interface other than loopback is up with an address.
bool networkUp();

// ---- helpers of the check, open to tests ----

// The section of a reply that fits version word word and language lang: the first of
// "[word]lang", "[word]", "[OLD]lang", "[OLD]" after the "[POSTWARDEN]" marker.
struct UpdateSection {
  std::string name;
  std::string body;
};
std::optional<UpdateSection> findSection(std::string_view reply, std::string_view word, std::string_view lang);
// First word of the version text ("2.6 -2-" -> "2.6").
std::string versionWord(const std::string& version);
// The standard update address built from WebSite, "" when update checks are off.
std::string standardUpdateUrl();
// An address the program fetches from: https, or http to a loopback host.
bool allowedAddress(const QUrl& url);
// The address of the detached signature of url: its path + ".sig", query kept.
QUrl signatureUrl(const QUrl& url);
// The file name a download is stored under: the last part of the URL's path, "" when refused
// (empty, ".", "..", holding "/" or a NUL byte once decoded).
std::string downloadFileName(const std::string& url);
// Verifies a detached Ed25519 signature (64 bytes, raw or base64) of data with the publisher key
// key (base64 of the 32-byte raw key or of its DER SubjectPublicKeyInfo). False with why.
bool verifyEd25519(std::string_view data, std::string_view sig, const std::string& key, std::string* why = nullptr);

}  // namespace pw::diag
