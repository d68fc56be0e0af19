#pragma once
// The SMTP settings dialog and the mail-method choice that opens it.

#include <string>

namespace pw::mail {

// method: the calling dialog's method choice (1 Outlook, 2 MAPI, 3 SMTP). Opens the SMTP settings
// when SMTP is chosen without settings, or whenever force is set; falls back to 1 when the
// settings stay empty. Both arguments are updated in place. A method choice calls it only for a
// user's click on it (Qt's clicked(), never for a choice the program sets), so that only a click on
// the SMTP choice opens the settings. requireTls: as for editSmtpSettings.
void applyMailMethodChoice(std::string& mailMethod, int& method, bool force, bool logFile, bool* requireTls = nullptr);
// Shows the SMTP settings; the new mail method text on OK, mailMethod unchanged otherwise.
// requireTls (RequireTLS as the caller edits it; without one, the option in force) sets the
// "Require encryption" box of existing settings, new settings start with it on; OK puts the box
// back into it.
std::string editSmtpSettings(const std::string& mailMethod, bool logFile, bool* requireTls = nullptr);

}  // namespace pw::mail
