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
inline std::function<void(const std::string& file)> openAttachmentHook;

class MailDialog : public QMainWindow, public MailWindow {
  Q_OBJECT

 public:
  explicit MailDialog(MailWindowJob job, QWidget* parent = nullptr);
  ~MailDialog() override;

  // Shows a window for the job (not modal, no owner; it deletes itself when closed). False, and
  // nothing shown, where nobody can see it (Qt's offscreen or minimal platform).
  static bool open(MailWindowJob job);

  // The mail window's waiting state and results, as the SMTP send drives them.
  void waiting(bool on) override;
  void status(const std::string& text) override;
  void sent() override;
  void closeWindow() override;

  // Send: takes over pending edits and hands the mail as it stands to the SMTP client.
  void send();
  // Key 45 (Insert) or 46 (Delete) on one of the grids (files: the attachment grid).
  void applyGridKey(int key, bool files);
  // The right-click menu of a grid for its current cell; the caller owns and shows it.
  QMenu* gridMenu(bool files);

  bool isWaiting() const { return m_waiting; }
  const std::vector<AddrPair>& recipients() const { return m_to; }
  const std::vector<AttachPair>& attachments() const { return m_files; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fillTo();
  void fillFiles();
  void toEdited(QTableWidgetItem* item);
  void openFile(int row);
  void commitPendingEdit();
  void closed();

  MailWindowJob m_job;
  std::vector<AddrPair> m_to;
  std::vector<AttachPair> m_files;
  QToolBar* m_bar = nullptr;
  QAction* m_sendAct = nullptr;
  QAction* m_quitAct = nullptr;
  QTableWidget* m_toGrid = nullptr;
  QLineEdit* m_subject = nullptr;
  QPlainTextEdit* m_body = nullptr;
  QTableWidget* m_filesGrid = nullptr;
  QLabel* m_status = nullptr;
  bool m_waiting = false;
  bool m_filling = false;  // the grid is being filled: its changes are no edits
  bool m_sentTold = false;
  bool m_closedTold = false;
  bCancelFn m_onCancel;  // the session under way
};

}  // namespace pw::mail
