#include "mail/Address.h"

#include "base/Text.h"

namespace pw::mail {

RecipientEntry readRecipientEntry(const std::string& cEntry) {
  // "<BCC:" first: it is no "<CC:", but an entry could hold both texts.
  if (const size_t n = text::findTextNoCase(cEntry, "<BCC:"); n != std::string::npos)
    return {CopyKind::BlindCopy, text::trim(cEntry.substr(0, n + 1) + cEntry.substr(n + 5))};
  if (const size_t n = text::findTextNoCase(cEntry, "<CC:"); n != std::string::npos)
    return {CopyKind::Copy, text::trim(cEntry.substr(0, n + 1) + cEntry.substr(n + 4))};
  return {CopyKind::Main, text::trim(cEntry)};
}

void splitRecipients(const std::vector<std::string>& aEntries, SmtpJob& oJob) {
  for (const std::string& c : aEntries) {
    RecipientEntry o = readRecipientEntry(c);
    std::vector<std::string>& aList =
        o.eKind == CopyKind::BlindCopy ? oJob.aBCC : (o.eKind == CopyKind::Copy ? oJob.aCC : oJob.aTo);
    aList.push_back(std::move(o.cEntry));
  }
}

std::string withoutCopyMarker(const std::string& cEmail) {
  const size_t n = text::findTextNoCase(cEmail, "CC:");
  return n == std::string::npos ? cEmail : cEmail.substr(n + 3);
}

}  // namespace pw::mail
