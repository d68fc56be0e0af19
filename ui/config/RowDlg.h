#pragma once
// The watch-row editor: one row of config::aRows in a modal dialog (path with its wildcard,
// recipients in a grid, subject, body, Show, Zip and Multi). OK writes the row back into aRows;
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
  std::string cPath;                   // 1: path with wildcard
  std::vector<mail::AddrPair> aPairs;  // 2: recipients, at least one (blank) pair
  std::string cSubj;                   // 3: subject template
  std::string cBody;                   // 4: body in its edit form (real line breaks)
  bool lShow = true;                   // 5
  bool lZip = false;                   // 6
  bool lMulti = false;                 // 7
};

// The working copy of a row: recipients split into pairs, the body in its edit form.
RowEditRecord rowEditRecord(const config::WatchRow& oRow);

// Edits row nRow (1-based) of aRows in the modal editor. Nothing happens for a row that does not exist.
void CONFMAILROW(int nRow);
// nRow 0 adds a blank pair, nRow > 0 removes pair nRow (1-based); a list left empty gets one
// blank pair.
void CONFADDRROW(int nRow, std::vector<mail::AddrPair>& aPairs);
// Writes the working copy into row nRow (1-based) of aRows. A row without recipients always shows
// its mail, so Show is switched on (in aTemp too) when no pair has an address.
void CONFROWOK(RowEditRecord& aTemp, int nRow);
// A path with wildcard built from a chosen folder and a file type (folder picker, then an input
// box offering the current extension); cCurrent when either is cancelled.
std::string QVRSELECTWILD(const std::string& cCurrent);

// The editor window. Texts come from the catalogue each time one is built.
class TRowDlg : public QDialog {
  Q_OBJECT

 public:
  // Edits row nRow (1-based) of aRows, which must exist.
  explicit TRowDlg(int nRow, QWidget* oParent = nullptr);

  void accept() override;

 private:
  void Build();
  void FillGrid();
  void UpdateOk();
  void PairEdited(QTableWidgetItem* oItem);
  void CommitGridEdit();

  int nRow = 0;
  RowEditRecord aTemp;
  bool lFilling = false;  // the grid is being filled: its changes are not edits

  QLineEdit* oPath = nullptr;
  QPushButton* oPick = nullptr;
  QCheckBox* oZip = nullptr;
  QCheckBox* oMulti = nullptr;
  QTableWidget* oGrid = nullptr;
  QPushButton* oAddPair = nullptr;
  QPushButton* oDelPair = nullptr;
  QLineEdit* oSubj = nullptr;
  QPlainTextEdit* oBody = nullptr;
  QPushButton* oHelp = nullptr;
  QCheckBox* oShow = nullptr;
  QPushButton* oOk = nullptr;
  QPushButton* oCancel = nullptr;
};

}  // namespace pw::watch
