#pragma once
// The error dialog of the error handler.

#include "diag/ErrorLog.h"

#include <QDialog>

class QPushButton;

namespace pw::diag {

// The error dialog: the error line, the call chain, "See Error", and Retry / Quit / Default as
// the failing operation offers them.
class ErrorDialog : public QDialog {
 public:
  explicit ErrorDialog(const ErrorDialogInfo& info, QWidget* parent = nullptr);
  Answer answer() const { return m_answer; }
  // Shows the dialog and returns the choice; without a display: Quit, said on standard error.
  static Answer ask(const ErrorDialogInfo& info);

 private:
  Answer m_answer = Answer::Quit;
};

}  // namespace pw::diag
