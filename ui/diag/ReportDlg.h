#pragma once
// The preview of the support report.

#include <QDialog>

#include <string>

namespace pw::diag {

// The support report as it will be packed: the user reads it before saving the ZIP.
class ReportDialog : public QDialog {
 public:
  ReportDialog(const std::string& title, const std::string& text, const std::string& file, QWidget* parent = nullptr);
  // True when the user chose to save the ZIP; without a display: true (nobody can read it there,
  // and the save picker that follows answers Cancel).
  static bool showModal(const std::string& title, const std::string& text, const std::string& file);
};

}  // namespace pw::diag
