/*
 * Sorts recipient entries into the To, Cc and Bcc lists of a job by the marker after the angle
 * bracket, which is removed on the way.
 */
#include "mail/Address.h"

#include "base/Text.h"

namespace pw::mail {

// Cuts the marker but keeps its bracket: "Sales <BCC:x>" becomes "Sales <x>".
RecipientEntry readRecipientEntry(const std::string& entry) {
  // "<BCC:" first: it is no "<CC:", but an entry could hold both texts.
  if (const size_t n = text::findTextNoCase(entry, "<BCC:"); n != std::string::npos)
    return {CopyKind::BlindCopy, text::trim(entry.substr(0, n + 1) + entry.substr(n + 5))};
  if (const size_t n = text::findTextNoCase(entry, "<CC:"); n != std::string::npos)
    return {CopyKind::Copy, text::trim(entry.substr(0, n + 1) + entry.substr(n + 4))};
  return {CopyKind::Main, text::trim(entry)};
}

// Appends in input order; recipients already in job stay.
void splitRecipients(const std::vector<std::string>& entries, SmtpJob& job) {
  for (const std::string& c : entries) {
    RecipientEntry o = readRecipientEntry(c);
    std::vector<std::string>& list =
        o.kind == CopyKind::BlindCopy ? job.bcc : (o.kind == CopyKind::Copy ? job.cc : job.to);
    list.push_back(std::move(o.entry));
  }
}

// Covers "BCC:" too, since "CC:" matches inside it; everything before the match is dropped as
// well.
std::string withoutCopyMarker(const std::string& email) {
  const size_t n = text::findTextNoCase(email, "CC:");
  return n == std::string::npos ? email : email.substr(n + 3);
}

}  // namespace pw::mail
