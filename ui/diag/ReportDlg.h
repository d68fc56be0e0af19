#pragma once
// The preview of the support report.

#include <QDialog>

#include <string>

namespace pw::diag {

// The support report as it will be packed: the user reads it before saving the ZIP.
class TReportDlg : public QDialog {
 public:
  TReportDlg(const std::string& cTitle, const std::string& cText, const std::string& cFile, QWidget* oParent = nullptr);
  // True when the user chose to save the ZIP; without a display: true (nobody can read it there,
  // and the save picker that follows answers Cancel).
  static bool Show(const std::string& cTitle, const std::string& cText, const std::string& cFile);
};

}  // namespace pw::diag
