/*
 * Lets the user edit a prepared mail and send it. m_to and m_files are working copies of the job's
 * lists, and the two grids are views filled from them: a typed cell goes back to m_to through
 * toEdited, while inserting or deleting a row changes the list first and then refills the grid.
 * send passes the lists to an SMTP session that is given this window to report to. While m_waiting
 * is set the window neither sends again nor closes. The job's onSent and onClosed callbacks each
 * run at most once per window.
 */
#include "ui/mail/MailDlg.h"

#include "config/Msg.h"
#include "base/Text.h"
#include "mail/AddressCheck.h"
#include "ui/QtPrompter.h"

#include <QTextDocument>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolBar>
#include <QUrl>

#include <algorithm>

namespace pw::mail {

using text::fromQ;
using text::toQ;

namespace {

const QColor kBack(174, 251, 249);       // light cyan
const QColor kGradientEnd(83, 83, 255);  // blue
const QColor kSelText(173, 183, 4);
const QColor kSelBack(250, 247, 107);

// The window's texts come without the "&" of a mnemonic where the label shows none.
QString plain(int msg) {
  return toQ(config::plainMess(msg));
}

// The two tool bar pictures, drawn here so that they look alike on every desktop theme.
QIcon drawnIcon(bool mail) {
  QIcon icon;
  for (int size : {24, 48}) {
    QPixmap pix(size, size);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    // Both sizes are drawn in the same 24-unit coordinates. For the 48-pixel picture the scale is
    // 2, so a pen of width 1.5 comes out 3 pixels wide.
    p.scale(size / 24.0, size / 24.0);
    if (mail) {
      p.setPen(QPen(QColor(40, 40, 120), 1.5));
      p.setBrush(QColor(255, 250, 230));
      p.drawRoundedRect(QRectF(2.5, 5.5, 19, 13), 1.5, 1.5);
      QPainterPath flap;
      flap.moveTo(3, 6.5);
      flap.lineTo(12, 13);
      flap.lineTo(21, 6.5);
      p.setBrush(Qt::NoBrush);
      p.drawPath(flap);
    } else {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(200, 40, 40));
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
      p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
    }
    // The painter has to let go of the pixmap before the icon takes its copy.
    p.end();
    icon.addPixmap(pix);
  }
  return icon;
}

// The window's body: light cyan, and a vertical gradient from light cyan to blue right of the
// labels, behind the fields.
class GradientPane : public QWidget {
 public:
  QWidget* m_fieldColumn = nullptr;  // the leftmost field: the gradient starts a little before it

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), kBack);
    // With the first field at x = 102 the gradient starts at 96. Without a field it starts at a
    // fifth of the width, so at 120 of 600.
    const int left = m_fieldColumn ? std::max(0, m_fieldColumn->x() - 6) : width() / 5;
    QLinearGradient grad(0, 0, 0, height());
    grad.setColorAt(0, kBack);
    grad.setColorAt(1, kGradientEnd);
    p.fillRect(QRect(left, 0, width() - left, height()), grad);
  }
};

// Makes a grid cell. Padding spaces are trimmed for display only, the list keeps its own text; a
// cell that is not editable can still be selected.
QTableWidgetItem* cell(const std::string& c, bool editable) {
  auto* o = new QTableWidgetItem(toQ(text::trim(c)));
  if (!editable) o->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  return o;
}

std::string blankRow() {
  return std::string(50, ' ');
}

}  // namespace

// jobIn has been moved from by the time the lists are copied, so they read m_job. That needs m_job
// to be declared before m_to and m_files in the class.
MailDialog::MailDialog(MailWindowJob jobIn, QWidget* parent)
    : QMainWindow(parent), m_job(std::move(jobIn)), m_to(m_job.to), m_files(m_job.files) {
  setObjectName(QStringLiteral("MailDlg"));
  // The window frees itself on close and so has to be created with new, as open does.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(toQ(m_job.mailer));
  // An empty list gets one blank row, so that the grid has a line to type in or select.
  if (m_to.empty()) m_to.push_back({blankRow(), std::string(254, ' ')});
  if (m_files.empty()) m_files.push_back({blankRow(), "", ""});

  QPalette pal = palette();
  pal.setColor(QPalette::Window, kBack);
  pal.setColor(QPalette::WindowText, Qt::black);
  setPalette(pal);

  // Tool bar: Send, a separator, Close.
  m_bar = addToolBar(QStringLiteral("mail"));
  m_bar->setObjectName(QStringLiteral("mailBar"));
  m_bar->setMovable(false);
  m_bar->setIconSize(QSize(24, 24));
  m_bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  m_bar->setAccessibleName(windowTitle());
  m_sendAct = m_bar->addAction(drawnIcon(true), plain(155));
  m_sendAct->setObjectName(QStringLiteral("mailSend"));
  m_sendAct->setToolTip(plain(155));
  m_bar->addSeparator();
  m_quitAct = m_bar->addAction(drawnIcon(false), plain(7));
  m_quitAct->setObjectName(QStringLiteral("mailQuit"));
  m_quitAct->setToolTip(plain(7));
  for (QAction* o : {m_sendAct, m_quitAct}) {
    QWidget* button = m_bar->widgetForAction(o);
    button->setObjectName(o->objectName() + QStringLiteral("Button"));
    button->setAccessibleName(o->text());
  }
  connect(m_sendAct, &QAction::triggered, this, [this] { send(); });
  connect(m_quitAct, &QAction::triggered, this, [this] { close(); });

  auto* pane = new GradientPane;
  pane->setObjectName(QStringLiteral("mailPane"));
  auto* grid = new QGridLayout(pane);
  grid->setColumnMinimumWidth(0, 90);
  grid->setHorizontalSpacing(12);
  // Puts a label in column 0 and ties it to its field. The field's accessible name is taken from
  // the label's text; text() returns a copy, so the label keeps its own "&".
  const auto label = [&](const QString& text, QWidget* buddy, int row, const char* name) {
    auto* o = new QLabel(text);
    o->setObjectName(QLatin1String(name));
    o->setBuddy(buddy);
    o->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(o, row, 0, Qt::AlignTop);
    buddy->setAccessibleName(o->text().remove(QLatin1Char('&')));
  };

  const QString sel = QStringLiteral("QTableWidget { selection-color: %1; selection-background-color: %2; }")
                          .arg(kSelText.name(), kSelBack.name());
  m_toGrid = new QTableWidget(0, 2);
  m_toGrid->setObjectName(QStringLiteral("mailTo"));
  m_toGrid->setHorizontalHeaderLabels({plain(140), plain(141)});
  m_toGrid->horizontalHeader()->setDefaultSectionSize(100);
  m_toGrid->horizontalHeader()->setStretchLastSection(true);
  m_toGrid->horizontalHeader()->resizeSection(0, 200);
  m_toGrid->verticalHeader()->hide();
  m_toGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_toGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  m_toGrid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::AnyKeyPressed);
  m_toGrid->setMinimumHeight(95);
  m_toGrid->setMaximumHeight(140);
  m_toGrid->setStyleSheet(sel);
  m_toGrid->setContextMenuPolicy(Qt::CustomContextMenu);
  // The filter handles Insert, Delete and Down before the grid does. With a cell editor open,
  // Delete goes to the editor first and edits its text.
  m_toGrid->installEventFilter(this);
  label(toQ(config::msg(config::Msg::To)), m_toGrid, 0, "mailToLabel");
  grid->addWidget(m_toGrid, 0, 1);

  m_subject = new QLineEdit(toQ(text::rtrim(m_job.subject)));
  m_subject->setObjectName(QStringLiteral("mailSubject"));
  label(plain(148), m_subject, 1, "mailSubjectLabel");
  grid->addWidget(m_subject, 1, 1);

  m_body = new QPlainTextEdit;
  m_body->setObjectName(QStringLiteral("mailBody"));
  // The editor works with bare "\n"; send turns the line ends back into "\r\n".
  m_body->setPlainText(toQ(text::replaceAll(text::rtrim(m_job.body), "\r\n", "\n")));
  m_body->setTabChangesFocus(false);
  m_body->setMinimumHeight(50);
  label(plain(149), m_body, 2, "mailBodyLabel");
  grid->addWidget(m_body, 2, 1);
  grid->setRowStretch(2, 1);

  m_filesGrid = new QTableWidget(0, 1);
  m_filesGrid->setObjectName(QStringLiteral("mailFiles"));
  m_filesGrid->horizontalHeader()->hide();
  m_filesGrid->horizontalHeader()->setStretchLastSection(true);
  m_filesGrid->verticalHeader()->hide();
  m_filesGrid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_filesGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_filesGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  // Cells here are never edited in place; a double click opens the file instead.
  m_filesGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_filesGrid->setMinimumHeight(60);
  m_filesGrid->setMaximumHeight(100);
  m_filesGrid->setStyleSheet(sel);
  m_filesGrid->setContextMenuPolicy(Qt::CustomContextMenu);
  m_filesGrid->installEventFilter(this);
  label(plain(150), m_filesGrid, 3, "mailFilesLabel");
  grid->addWidget(m_filesGrid, 3, 1);
  pane->m_fieldColumn = m_toGrid;
  setCentralWidget(pane);

  m_status = new QLabel(toQ(m_job.mailer));
  m_status->setObjectName(QStringLiteral("mailStatus"));
  m_status->setTextFormat(Qt::PlainText);  // the session's progress and the server's words, never markup
  statusBar()->addWidget(m_status, 1);
  statusBar()->setSizeGripEnabled(true);

  setTabOrder(m_toGrid, m_subject);
  setTabOrder(m_subject, m_body);
  setTabOrder(m_body, m_filesGrid);

  fillTo();
  fillFiles();
  // Connected after the first fill. Later refills also change items, and m_filling keeps those
  // from being taken for typing.
  connect(m_toGrid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* o) { toEdited(o); });
  connect(m_filesGrid, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { openFile(row); });
  for (QTableWidget* o : {m_toGrid, m_filesGrid}) {
    const bool files = o == m_filesGrid;
    connect(o, &QWidget::customContextMenuRequested, this, [this, o, files](const QPoint& pos) {
      // gridMenu reads the current row, so the row under the pointer is made current first. A
      // click below the last row leaves the current row as it was.
      if (const QModelIndex at = o->indexAt(pos); at.isValid()) o->setCurrentCell(at.row(), at.column());
      QMenu* menu = gridMenu(files);
      menu->exec(o->viewport()->mapToGlobal(pos));
      // The menu's parent is the window, so without this each right click would leave one more
      // menu behind until the window goes.
      delete menu;
    });
  }
  resize(600, 400);
  m_toGrid->setFocus();
}

MailDialog::~MailDialog() {
  // A window that goes while its session runs (the program ends) takes the session with it.
  if (m_onCancel) std::exchange(m_onCancel, {})();
  // Covers a window destroyed without a close event; after a normal close m_closedTold makes this
  // do nothing.
  closed();
}

// False means there is no display and no window was made. True means only that the window is on
// screen, not that the mail was sent. The window then owns itself.
bool MailDialog::open(MailWindowJob job) {
  if (ui::QtPrompter::headless()) return false;
  auto* o = new MailDialog(std::move(job));
  o->showMaximized();
  // Brought to the front once, without staying on top.
  o->raise();
  o->activateWindow();
  return true;
}

void MailDialog::fillTo() {
  // setItem emits itemChanged. Without this flag every refill would run through toEdited and check
  // each address again, perhaps with questions to the user.
  m_filling = true;
  m_toGrid->setRowCount(static_cast<int>(m_to.size()));
  for (size_t i = 0; i < m_to.size(); ++i) {
    m_toGrid->setItem(static_cast<int>(i), 0, cell(m_to[i].name, true));
    m_toGrid->setItem(static_cast<int>(i), 1, cell(m_to[i].email, true));
  }
  m_filling = false;
}

void MailDialog::fillFiles() {
  m_filesGrid->setRowCount(static_cast<int>(m_files.size()));
  for (size_t i = 0; i < m_files.size(); ++i) {
    QTableWidgetItem* o = cell(m_files[i].file, false);
    o->setToolTip(Qt::convertFromPlainText(o->text()));  // a file name is never markup
    m_filesGrid->setItem(static_cast<int>(i), 0, o);
  }
}

// Takes a typed cell over into m_to. Grid rows and list entries share the same index, so fillTo
// has to follow every change in the number of entries.
void MailDialog::toEdited(QTableWidgetItem* item) {
  if (m_filling) return;
  const size_t row = static_cast<size_t>(item->row());
  if (row >= m_to.size()) return;
  const std::string c = fromQ(item->text());
  if (item->column() == 0) {
    m_to[row].name = c;
    return;
  }
  // A typed address is repaired at once; the repair may ask the user about it.
  m_to[row].email = text::isBlank(c) ? std::string() : checkAddress(c);
  // Writing the repaired address back emits itemChanged again; the flag stops toEdited from
  // calling itself through it.
  m_filling = true;
  item->setText(toQ(text::trim(m_to[row].email)));
  m_filling = false;
}

// Applies a key to one of the lists, then rebuilds that grid and selects the row the list function
// returned. 45 stands for Insert and 46 for Delete, as eventFilter passes them; for any other key
// the grid is left alone.
void MailDialog::applyGridKey(int key, bool files) {
  if (files) {
    // The mail:: prefix is needed, since the bare name would find this member. With no current row
    // currentRow() is -1, which as size_t would be a huge index, so it is raised to 0.
    const size_t row = mail::applyGridKey(key, m_files, static_cast<size_t>(std::max(m_filesGrid->currentRow(), 0)));
    if (key != 45 && key != 46) return;
    fillFiles();
    m_filesGrid->setCurrentCell(static_cast<int>(row), 0);
    m_filesGrid->setFocus();
    return;
  }
  const size_t row = mail::applyGridKey(key, m_to, static_cast<size_t>(std::max(m_toGrid->currentRow(), 0)));
  if (key != 45 && key != 46) return;
  fillTo();
  // A new row starts in the name column; after a delete the column stays, with -1 raised to 0.
  m_toGrid->setCurrentCell(static_cast<int>(row), key == 45 ? 0 : std::max(m_toGrid->currentColumn(), 0));
  m_toGrid->setFocus();
}

// Builds the context menu for the current row; the caller deletes it. Opening is offered only
// where the row names a file, while adding and deleting are there for both grids.
QMenu* MailDialog::gridMenu(bool files) {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("mailMenu"));
  const int row = files ? m_filesGrid->currentRow() : m_toGrid->currentRow();
  if (files && row >= 0 && static_cast<size_t>(row) < m_files.size() && !text::isBlank(m_files[row].file)) {
    QAction* o = menu->addAction(plain(151), this, [this, row] { openFile(row); });
    o->setObjectName(QStringLiteral("mailMenuOpen"));
    menu->addSeparator();
  }
  menu->addAction(plain(152), this, [this, files] { applyGridKey(45, files); })
      ->setObjectName(QStringLiteral("mailMenuAdd"));
  menu->addAction(plain(153), this, [this, files] { applyGridKey(46, files); })
      ->setObjectName(QStringLiteral("mailMenuDelete"));
  return menu;
}

void MailDialog::openFile(int row) {
  // Negative, outdated and blank rows are dropped here, so callers may pass a row number
  // unchecked.
  if (row < 0 || static_cast<size_t>(row) >= m_files.size() || text::isBlank(m_files[row].file)) return;
  const std::string& file = m_files[row].file;
  if (openAttachmentHook)
    openAttachmentHook(file);
  else
    QDesktopServices::openUrl(QUrl::fromLocalFile(toQ(file)));
}

bool MailDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && (watched == m_toGrid || watched == m_filesGrid)) {
    const bool files = watched == m_filesGrid;
    auto* key = static_cast<QKeyEvent*>(event);
    // The keypad modifier is let through so that the keypad's Insert, Delete and arrow keys work
    // too. Combinations such as Shift+Insert go on to the grid.
    if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
      switch (key->key()) {
        case Qt::Key_Insert:
          applyGridKey(45, files);
          // True ends the event here; otherwise the grid would handle the same key as well.
          return true;
        case Qt::Key_Delete:
          applyGridKey(46, files);
          return true;
        // In a grid without rows currentRow() and rowCount() - 1 are both -1, so Down opens a row
        // there too.
        case Qt::Key_Down:
          // Down from the last recipient row opens a new one, as Insert does.
          if (!files && m_toGrid->currentRow() == m_toGrid->rowCount() - 1) {
            applyGridKey(45, false);
            return true;
          }
          break;
        default:
          break;
      }
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void MailDialog::commitPendingEdit() {
  // An address still in its editor is taken over (and checked) before the mail goes.
  QWidget* editor = QApplication::focusWidget();
  // The editor is a child of the grid, which is how it is recognised. commitData is protected and
  // so is called by name; it runs at once, and the changed item reaches toEdited before this
  // returns.
  if (editor && editor != m_toGrid && m_toGrid->isAncestorOf(editor))
    QMetaObject::invokeMethod(m_toGrid, "commitData", Q_ARG(QWidget*, editor));
  // Focus passes through the body and ends in the subject, which takes it away from any cell
  // editor.
  m_body->setFocus();
  m_subject->setFocus();
}

// Starts the session. The pending edit is committed first, because everything after it reads m_to
// and not the grid.
void MailDialog::send() {
  if (m_waiting) return;
  commitPendingEdit();
  // Rows without a file, such as the placeholder from the constructor, add no identity.
  std::vector<std::string> ids;
  for (const AttachPair& o : m_files)
    if (!text::isBlank(o.file)) ids.push_back(o.identity);
  const std::vector<std::string> entries = addressListText(m_to, true);
  fillTo();  // a row without a name is now named by its address
  // toPlainText separates lines with "\n" alone, so "a\nb" becomes "a\r\nb" with no doubled
  // carriage return.
  const std::string body = text::replaceAll(fromQ(m_body->toPlainText()), "\n", "\r\n");
  // Kept until the end is reported (or the window goes): the session reports to this window.
  m_onCancel = sendSmtp(this, m_job.mailer, m_job.smtp, entries, body, fromQ(m_subject->text()),
                        attachmentPaths(m_files), m_job.logFile, ids, m_job.messageId);
}

// Locks the window for the length of a session and unlocks it afterwards. Dropping m_onCancel at
// the end keeps the destructor from cancelling a session that is already over.
void MailDialog::waiting(bool on) {
  m_waiting = on;
  if (on)
    setCursor(Qt::WaitCursor);
  else
    unsetCursor();
  centralWidget()->setEnabled(!on);
  m_bar->setEnabled(!on);
  if (!on) {
    m_onCancel = {};  // the session has ended
    m_status->setText(toQ(m_job.mailer));
  }
}

void MailDialog::status(const std::string& text) {
  // Stays until waiting(false) puts the mailer's name back.
  m_status->setText(toQ(text));
}

void MailDialog::sent() {
  if (m_sentTold) return;
  // Set before the callback runs, so a repeated call from inside it returns at once.
  m_sentTold = true;
  if (m_job.onSent) m_job.onSent();
}

// waiting(false) also clears m_waiting; with it still set, closeEvent would refuse the close.
void MailDialog::closeWindow() {
  // Enabled first: when bValid keeps the window open it must be usable.
  waiting(false);
  close();
}

void MailDialog::keyPressEvent(QKeyEvent* event) {
  // Escape reaches the window only when no editor took it (a grid cell being edited cancels).
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

// onValid is asked only when no session is running, and a job without one lets the window close.
void MailDialog::closeEvent(QCloseEvent* event) {
  // While the session runs the window is its audience: it stays until the result is told.
  if (m_waiting || (m_job.onValid && !m_job.onValid())) {
    event->ignore();
    return;
  }
  event->accept();
  closed();
}

// Reached from both closeEvent and the destructor; the flag is set before the callback, so it runs
// once even if it leads back here.
void MailDialog::closed() {
  if (m_closedTold) return;
  m_closedTold = true;
  if (m_job.onClosed) m_job.onClosed();
}

}  // namespace pw::mail
