#pragma once
// The error dialog of the error handler.

#include "diag/ErrorLog.h"

#include <QDialog>

class QPushButton;

namespace pw::diag {

// The error dialog: the error line, the call chain, "See Error", and Retry / Quit / Default as
// the failing operation offers them.
class TErrorDlg : public QDialog {
 public:
  explicit TErrorDlg(const ErrorDialogInfo& oInfo, QWidget* oParent = nullptr);
  Answer Result() const { return eAnswer; }
  // Shows the dialog and returns the choice; without a display: Quit, said on standard error.
  static Answer Ask(const ErrorDialogInfo& oInfo);

 private:
  Answer eAnswer = Answer::Quit;
};

}  // namespace pw::diag
