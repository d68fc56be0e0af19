#pragma once
// The configuration dialog: the watch rows on one page, the options on the other. Row edits act
// on config::rows at once (Cancel, Escape and the close box put the rows back as they were when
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
void openConfigDialog();
// row 0 adds a blank row and edits it; row > 0 deletes row row (1-based) of rows at once. When
// the list becomes empty a blank row is added and edited.
void changeRows(int row);
// A folder chosen in the folder picker, ending with "/"; current when nothing was chosen.
std::string chooseArchiveFolder(const std::string& current);

// The dialog window. Texts come from the catalogue each time one is built.
class ConfigDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ConfigDialog(QWidget* parent = nullptr);

  // OK: checks the number fields and the archive folder, applies and saves, closes. A refused
  // field keeps the dialog open with the field focused.
  void accept() override;
  // Cancel, Escape and the close box: the rows as they were when the dialog opened.
  void reject() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildRowsPage();
  QWidget* buildOptionsPage();
  void fillRows();
  int currentRow() const;  // 1-based, 0 when none
  void editRow(int row);
  void modeChanged();
  void methodClicked(int method);
  void showMethod();
  bool readNumbers();
  bool checkArchiveField();
  void cleanUpNow();

  std::vector<config::WatchRow> m_saved;  // rows when the dialog opened
  config::OptionsRecord m_temp;

  QTabWidget* m_tabs = nullptr;
  QWidget* m_optionsPage = nullptr;
  QTableWidget* m_grid = nullptr;
  QPushButton* m_modify = nullptr;
  QPushButton* m_new = nullptr;
  QPushButton* m_delete = nullptr;
  QRadioButton* m_modeArchive = nullptr;
  QRadioButton* m_modeMarker = nullptr;
  QGroupBox* m_archiveBox = nullptr;
  QLineEdit* m_archive = nullptr;
  QPushButton* m_archivePick = nullptr;
  QLabel* m_daysLabel = nullptr;
  QLineEdit* m_days = nullptr;
  QPushButton* m_cleanUp = nullptr;
  QLineEdit* m_dynamic = nullptr;
  QPushButton* m_dynamicPick = nullptr;
  QLabel* m_timerLabel = nullptr;
  QLineEdit* m_timer = nullptr;
  QLabel* m_startupLabel = nullptr;
  QLineEdit* m_startup = nullptr;
  QLabel* m_delayLabel = nullptr;
  QLineEdit* m_delay = nullptr;
  QRadioButton* m_outlook = nullptr;
  QRadioButton* m_mapi = nullptr;
  QRadioButton* m_smtp = nullptr;
  QPushButton* m_smtpSettings = nullptr;
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
};

}  // namespace pw::watch
