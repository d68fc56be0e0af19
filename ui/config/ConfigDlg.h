#pragma once
// The configuration dialog: the watch rows on one page, the options on the other. Row edits act
// on config::aRows at once (Cancel, Escape and the close box put the rows back as they were when
// it opened); option edits live in an OptionsRecord until OK applies and saves everything.

#include "config/Cfg.h"

#include <QDialog>

#include <string>
#include <vector>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableWidget;

namespace pw::watch {

// Runs the dialog modally, centred on the screen, with the scan suspended while it is open.
void CONFDIAG();
// nRow 0 adds a blank row and edits it; nRow > 0 deletes row nRow (1-based) of aRows at once. When
// the list becomes empty a blank row is added and edited.
void CONFDIAGROW(int nRow);
// A folder chosen in the folder picker, ending with "/"; cCurrent when nothing was chosen.
std::string QVRSELECTARCH(const std::string& cCurrent);

// The dialog window. Texts come from the catalogue each time one is built.
class TConfigDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TConfigDlg(QWidget* oParent = nullptr);

  // OK: checks the number fields and the archive folder, applies and saves, closes. A refused
  // field keeps the dialog open with the field focused.
  void accept() override;
  // Cancel, Escape and the close box: the rows as they were when the dialog opened.
  void reject() override;

 protected:
  bool eventFilter(QObject* oWatched, QEvent* oEvent) override;

 private:
  QWidget* BuildRowsPage();
  QWidget* BuildOptionsPage();
  void FillRows();
  int CurrentRow() const;  // 1-based, 0 when none
  void EditRow(int nRow);
  void ModeChanged();
  void MethodClicked(int nMethod);
  void ShowMethod();
  bool ReadNumbers();
  bool CheckArchiveField();
  void CleanUpNow();

  std::vector<config::WatchRow> aSaved;  // aRows when the dialog opened
  config::OptionsRecord aTemp;

  QTabWidget* oTabs = nullptr;
  QWidget* oOptionsPage = nullptr;
  QTableWidget* oGrid = nullptr;
  QPushButton* oModify = nullptr;
  QPushButton* oNew = nullptr;
  QPushButton* oDelete = nullptr;
  QRadioButton* oModeArchive = nullptr;
  QRadioButton* oModeMarker = nullptr;
  QGroupBox* oArchiveBox = nullptr;
  QLineEdit* oArchive = nullptr;
  QPushButton* oArchivePick = nullptr;
  QLabel* oDaysLabel = nullptr;
  QLineEdit* oDays = nullptr;
  QPushButton* oCleanUp = nullptr;
  QLineEdit* oDynamic = nullptr;
  QPushButton* oDynamicPick = nullptr;
  QLabel* oTimerLabel = nullptr;
  QLineEdit* oTimer = nullptr;
  QLabel* oStartupLabel = nullptr;
  QLineEdit* oStartup = nullptr;
  QLabel* oDelayLabel = nullptr;
  QLineEdit* oDelay = nullptr;
  QRadioButton* oOutlook = nullptr;
  QRadioButton* oMapi = nullptr;
  QRadioButton* oSmtp = nullptr;
  QPushButton* oSmtpSettings = nullptr;
  QPushButton* oOk = nullptr;
  QPushButton* oCancel = nullptr;
};

}  // namespace pw::watch
