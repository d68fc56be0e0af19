#pragma once
// The error log of the previous run, the support request and the support report.

namespace pw::diag {

// Prepares the mail to support.
void EMAILSUPPORT();
// Creates the support report; lByParameter: started as the REPORT mode, not from the tray menu.
void SUPPORTREPORT(bool lByParameter);

}  // namespace pw::diag
