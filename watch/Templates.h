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
std::string CBODYTOMAIL(const std::string& cTemplate, const std::vector<sys::DirEntry>& aFound,
                        const std::vector<mail::AttachPair>& aFiles);
// Stored body -> edit form: real line breaks, padded with blanks to 1000 characters.
std::string CBODYTOCONF(const std::string& cBody);
// Edit form -> stored body.
std::string CONFTOCBODY(const std::string& cText);
// Shows the list of variables in an information box.
void MSGBODYHELP();

}  // namespace pw::watch
