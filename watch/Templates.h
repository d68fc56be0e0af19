#pragma once
// Mail templates: the bracketed variables of a watch row's subject and body, and the conversion
// of a body between its stored one-line form ("[CR]" for line breaks) and the edited text.

#include "base/Sys.h"
#include "mail/Transport.h"

#include <string>
#include <vector>

namespace pw::watch {

// Fills in [CR], [PROG], [DATE], [TIME], [FILE], [FILENP], [AFILE], [AFILENP], in that order;
// trims leading blanks, tabs and line breaks and trailing blanks.
std::string mailBody(const std::string& bodyTemplate, const std::vector<sys::DirEntry>& found,
                     const std::vector<mail::AttachPair>& files);
// Stored body -> edit form: real line breaks, padded with blanks to 1000 characters.
std::string bodyToEditText(const std::string& body);
// Edit form -> stored body.
std::string editTextToBody(const std::string& text);
// Shows the list of variables in an information box.
void showBodyHelp();

}  // namespace pw::watch
