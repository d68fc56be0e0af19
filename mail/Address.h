#pragma once
// The copy markers of the address lists, read in one place. A recipient may be marked as a copy or
// a blind copy by "CC:" or "BCC:" (any case) in front of its address: in a grid row the address
// begins with it ("BCC:b@y.org"), in a recipient entry it follows the "<" ("Bob <BCC:b@y.org>").

#include "mail/Transport.h"

#include <string>
#include <vector>

namespace pw::mail {

enum class CopyKind { Main, Copy, BlindCopy };

// One recipient entry, its marker read and cut out.
struct RecipientEntry {
  CopyKind kind = CopyKind::Main;
  std::string entry;  // the entry without the marker, trimmed ("Bob <b@y.org>")
};

// Reads the marker of a recipient entry: "<BCC:" makes a blind copy, else "<CC:" a copy (any case,
// anywhere in the entry); the marker goes, the "<" stays.
RecipientEntry readRecipientEntry(const std::string& entry);

// Appends each entry, marker cut out and trimmed, to job's list for it: aTo, aCC or aBCC.
void splitRecipients(const std::vector<std::string>& entries, SmtpJob& job);

// An address without its copy marker: the text after the first "CC:" (any case; "BCC:" ends with
// it), or the address as it is when it has none.
std::string withoutCopyMarker(const std::string& email);

}  // namespace pw::mail
