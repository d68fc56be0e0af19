#pragma once
// The error log of the previous run, the support request and the support report, and the
// machine-information block all three carry.

#include <functional>
#include <string>

namespace pw::diag {

// The user's own folder for the program's temporary files (copies that go with a mail, the
// support report): the runtime folder, else the data folder; both are private (0700), so no other
// user can plant, read or take a name there. Ends with "/".
std::string privateTempDir();

// Prepares the mail to support.
void mailSupport();
// Creates the support report; byParameter: started as the REPORT mode, not from the tray menu.
void sendSupportReport(bool byParameter);

// The machine-information block; extraLine is put in as the fourth line.
std::string machineInfo(const std::string& extraLine);

// The INI text with the stored SMTP password emptied (the password slot of EMailClient, in any
// section): what leaves the machine never holds it, in clear or scrambled.
std::string withoutPassword(const std::string& ini);

// The text of the support report written to selfPath.
std::string supportReportText(bool byParameter, const std::string& selfPath);

// chosen with ".zip" appended unless its extension already is zip (any case).
std::string zipName(const std::string& chosen);
// A ZIP (deflate) at zip holding file alone under its bare name; an existing zip is replaced.
// False with error on failure.
bool zipReport(const std::string& file, const std::string& zip, std::string* error = nullptr);

// Introductions of the error notification mail.
inline const std::string kErrLogIntroEn =
    "During last execution Postwarden was terminated abnormally.\r\n"
    "An error report has been automatically generated and now can be sent to the Support Team\r\n"
    "so that it can be aware of the error and solve it.\r\n\r\n"
    "So, please send this e-mail, otherwise simply close this window.\r\n\r\n"
    "To disable the error notification feature, please see the manual.\r\n\r\n";
inline const std::string kErrLogIntroIt =
    "Durante l'ultima esecuzione Postwarden \xC3\xA8 terminato in modo anomalo con un messaggio d'errore.\r\n"
    "Un rapporto dell'errore \xC3\xA8 stato generato in automatico e pu\xC3\xB2 essere inviato ora al Supporto "
    "Tecnico\r\n"
    "affinch\xC3\xA8 possa venire a conoscenza dell'errore e risolverlo.\r\n\r\n"
    "Vi preghiamo quindi di inviare questa e-mail, altrimenti \xC3\xA8 sufficiente chiudere questa finestra.\r\n\r\n"
    "Per disabilitare le notifiche d'errore automatiche, consultare il manuale.\r\n\r\n";

}  // namespace pw::diag
