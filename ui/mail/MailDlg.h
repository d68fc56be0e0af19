#pragma once
// The mail window: a mail to be shown before it goes, with its recipients, subject, body and
// attachments to check or change, sent by the built-in SMTP client from the window itself.

#include "mail/Dispatch.h"

#include <QMainWindow>

#include <functional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QTableWidget;
class QTableWidgetItem;
class QToolBar;

namespace pw::mail {

// ---- test seams: installed by tests only, empty in the program ----
// Opens an attachment with the desktop's program for it. Installed by tests; while empty the
// desktop opens it (xdg-open).
inline std::function<void(const std::string& cFile)> bOpenAttachment;

class TMailDlg : public QMainWindow, public TMailWnd {
  Q_OBJECT

 public:
  explicit TMailDlg(MailWindowJob oJob, QWidget* oParent = nullptr);
  ~TMailDlg() override;

  // Shows a window for the job (not modal, no owner; it deletes itself when closed). False, and
  // nothing shown, where nobody can see it (Qt's offscreen or minimal platform).
  static bool Open(MailWindowJob oJob);

  // The mail window's waiting state and results, as the SMTP send drives them.
  void Waiting(bool lOn) override;
  void Status(const std::string& cText) override;
  void Sent() override;
  void Close() override;

  // Send: takes over pending edits and hands the mail as it stands to the SMTP client.
  void Send();
  // Key 45 (Insert) or 46 (Delete) on one of the grids (lFiles: the attachment grid).
  void BRWROW(int nKey, bool lFiles);
  // The right-click menu of a grid for its current cell; the caller owns and shows it.
  QMenu* BRWMENU(bool lFiles);

  bool IsWaiting() const { return lWaiting; }
  const std::vector<AddrPair>& Recipients() const { return aTo; }
  const std::vector<AttachPair>& Attachments() const { return aFiles; }

 protected:
  void closeEvent(QCloseEvent* oEvent) override;
  void keyPressEvent(QKeyEvent* oEvent) override;
  bool eventFilter(QObject* oWatched, QEvent* oEvent) override;

 private:
  void fillTo();
  void fillFiles();
  void toEdited(QTableWidgetItem* oItem);
  void openFile(int nRow);
  void commitPendingEdit();
  void closed();

  MailWindowJob oJob;
  std::vector<AddrPair> aTo;
  std::vector<AttachPair> aFiles;
  QToolBar* oBar = nullptr;
  QAction* oSendAct = nullptr;
  QAction* oQuitAct = nullptr;
  QTableWidget* oTo = nullptr;
  QLineEdit* oSubject = nullptr;
  QPlainTextEdit* oBody = nullptr;
  QTableWidget* oFiles = nullptr;
  QLabel* oStatus = nullptr;
  bool lWaiting = false;
  bool lFilling = false;  // the grid is being filled: its changes are no edits
  bool lSentTold = false;
  bool lClosedTold = false;
  bCancelFn bCancel;  // the session under way
};

}  // namespace pw::mail
