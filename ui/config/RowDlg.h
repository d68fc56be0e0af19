#pragma once
// The watch-row editor: one row of config::rows in a modal dialog (path with its wildcard,
// recipients in a grid, subject, body, Show, Zip and Multi). OK writes the row back into rows;
// saving the file is the caller's business. The rules it applies are plain functions below, so
// they are tested without a window.

#include "config/Cfg.h"
#include "mail/Transport.h"

#include <QDialog>

#include <string>
#include <vector>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace pw::watch {

// The editor's working copy of a row, filled when it opens.
struct RowEditRecord {
  std::string path;                   // 1: path with wildcard
  std::vector<mail::AddrPair> pairs;  // 2: recipients, at least one (blank) pair
  std::string subj;                   // 3: subject template
  std::string body;                   // 4: body in its edit form (real line breaks)
  bool show = true;                   // 5
  bool zip = false;                   // 6
  bool multi = false;                 // 7
};

// The working copy of a row: recipients split into pairs, the body in its edit form.
RowEditRecord rowEditRecord(const config::WatchRow& row);

// Edits row nRow (1-based) of rows in the modal editor. Nothing happens for a row that does not exist.
void editWatchRow(int row);
// nRow 0 adds a blank pair, nRow > 0 removes pair nRow (1-based); a list left empty gets one
// blank pair.
void changeAddressPairs(int row, std::vector<mail::AddrPair>& pairs);
// Writes the working copy into row nRow (1-based) of rows. A row without recipients always shows
// its mail, so Show is switched on (in aTemp too) when no pair has an address.
void storeRow(RowEditRecord& temp, int row);
// A path with wildcard built from a chosen folder and a file type (folder picker, then an input
// box offering the current extension); current when either is cancelled.
std::string chooseWatchPattern(const std::string& current);

// The editor window. Texts come from the catalogue each time one is built.
class RowDialog : public QDialog {
  Q_OBJECT

 public:
  // Edits row nRow (1-based) of rows, which must exist.
  explicit RowDialog(int row, QWidget* parent = nullptr);

  void accept() override;

 private:
  void build();
  void fillGrid();
  void updateOk();
  void pairEdited(QTableWidgetItem* item);
  void commitGridEdit();

  int m_row = 0;
  RowEditRecord m_temp;
  bool m_filling = false;  // the grid is being filled: its changes are not edits

  QLineEdit* m_path = nullptr;
  QPushButton* m_pick = nullptr;
  QCheckBox* m_zip = nullptr;
  QCheckBox* m_multi = nullptr;
  QTableWidget* m_grid = nullptr;
  QPushButton* m_addPair = nullptr;
  QPushButton* m_delPair = nullptr;
  QLineEdit* m_subj = nullptr;
  QPlainTextEdit* m_body = nullptr;
  QPushButton* m_help = nullptr;
  QCheckBox* m_show = nullptr;
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
};

}  // namespace pw::watch
