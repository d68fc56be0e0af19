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
QString plain(int nMsg) {
  return toQ(config::plainMess(nMsg));
}

// The two tool bar pictures, drawn here so that they look alike on every desktop theme.
QIcon drawnIcon(bool lMail) {
  QIcon oIcon;
  for (int nSize : {24, 48}) {
    QPixmap oPix(nSize, nSize);
    oPix.fill(Qt::transparent);
    QPainter p(&oPix);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(nSize / 24.0, nSize / 24.0);
    if (lMail) {
      p.setPen(QPen(QColor(40, 40, 120), 1.5));
      p.setBrush(QColor(255, 250, 230));
      p.drawRoundedRect(QRectF(2.5, 5.5, 19, 13), 1.5, 1.5);
      QPainterPath oFlap;
      oFlap.moveTo(3, 6.5);
      oFlap.lineTo(12, 13);
      oFlap.lineTo(21, 6.5);
      p.setBrush(Qt::NoBrush);
      p.drawPath(oFlap);
    } else {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(200, 40, 40));
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
      p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
    }
    p.end();
    oIcon.addPixmap(oPix);
  }
  return oIcon;
}

// The window's body: light cyan, and a vertical gradient from light cyan to blue right of the
// labels, behind the fields.
class TGradientPane : public QWidget {
 public:
  QWidget* oFieldColumn = nullptr;  // the leftmost field: the gradient starts a little before it

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), kBack);
    const int nLeft = oFieldColumn ? std::max(0, oFieldColumn->x() - 6) : width() / 5;
    QLinearGradient oGrad(0, 0, 0, height());
    oGrad.setColorAt(0, kBack);
    oGrad.setColorAt(1, kGradientEnd);
    p.fillRect(QRect(nLeft, 0, width() - nLeft, height()), oGrad);
  }
};

QTableWidgetItem* cell(const std::string& c, bool lEditable) {
  auto* o = new QTableWidgetItem(toQ(text::trim(c)));
  if (!lEditable) o->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  return o;
}

std::string blankRow() {
  return std::string(50, ' ');
}

}  // namespace

TMailDlg::TMailDlg(MailWindowJob oJobIn, QWidget* oParent)
    : QMainWindow(oParent), oJob(std::move(oJobIn)), aTo(oJob.aTo), aFiles(oJob.aFiles) {
  setObjectName(QStringLiteral("MailDlg"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(toQ(oJob.cMailer));
  if (aTo.empty()) aTo.push_back({blankRow(), std::string(254, ' ')});
  if (aFiles.empty()) aFiles.push_back({blankRow(), "", ""});

  QPalette oPal = palette();
  oPal.setColor(QPalette::Window, kBack);
  oPal.setColor(QPalette::WindowText, Qt::black);
  setPalette(oPal);

  // Tool bar: Send, a separator, Close.
  oBar = addToolBar(QStringLiteral("mail"));
  oBar->setObjectName(QStringLiteral("mailBar"));
  oBar->setMovable(false);
  oBar->setIconSize(QSize(24, 24));
  oBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  oBar->setAccessibleName(windowTitle());
  oSendAct = oBar->addAction(drawnIcon(true), plain(155));
  oSendAct->setObjectName(QStringLiteral("mailSend"));
  oSendAct->setToolTip(plain(155));
  oBar->addSeparator();
  oQuitAct = oBar->addAction(drawnIcon(false), plain(7));
  oQuitAct->setObjectName(QStringLiteral("mailQuit"));
  oQuitAct->setToolTip(plain(7));
  for (QAction* o : {oSendAct, oQuitAct}) {
    QWidget* oButton = oBar->widgetForAction(o);
    oButton->setObjectName(o->objectName() + QStringLiteral("Button"));
    oButton->setAccessibleName(o->text());
  }
  connect(oSendAct, &QAction::triggered, this, [this] { Send(); });
  connect(oQuitAct, &QAction::triggered, this, [this] { close(); });

  auto* oPane = new TGradientPane;
  oPane->setObjectName(QStringLiteral("mailPane"));
  auto* oGrid = new QGridLayout(oPane);
  oGrid->setColumnMinimumWidth(0, 90);
  oGrid->setHorizontalSpacing(12);
  const auto label = [&](const QString& cText, QWidget* oBuddy, int nRow, const char* cName) {
    auto* o = new QLabel(cText);
    o->setObjectName(QLatin1String(cName));
    o->setBuddy(oBuddy);
    o->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    oGrid->addWidget(o, nRow, 0, Qt::AlignTop);
    oBuddy->setAccessibleName(o->text().remove(QLatin1Char('&')));
  };

  const QString cSel = QStringLiteral("QTableWidget { selection-color: %1; selection-background-color: %2; }")
                           .arg(kSelText.name(), kSelBack.name());
  oTo = new QTableWidget(0, 2);
  oTo->setObjectName(QStringLiteral("mailTo"));
  oTo->setHorizontalHeaderLabels({plain(140), plain(141)});
  oTo->horizontalHeader()->setDefaultSectionSize(100);
  oTo->horizontalHeader()->setStretchLastSection(true);
  oTo->horizontalHeader()->resizeSection(0, 200);
  oTo->verticalHeader()->hide();
  oTo->setSelectionBehavior(QAbstractItemView::SelectRows);
  oTo->setSelectionMode(QAbstractItemView::SingleSelection);
  oTo->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                       QAbstractItemView::AnyKeyPressed);
  oTo->setMinimumHeight(95);
  oTo->setMaximumHeight(140);
  oTo->setStyleSheet(cSel);
  oTo->setContextMenuPolicy(Qt::CustomContextMenu);
  oTo->installEventFilter(this);
  label(toQ(config::LOADMESS(79)), oTo, 0, "mailToLabel");
  oGrid->addWidget(oTo, 0, 1);

  oSubject = new QLineEdit(toQ(text::rtrim(oJob.cSubject)));
  oSubject->setObjectName(QStringLiteral("mailSubject"));
  label(plain(148), oSubject, 1, "mailSubjectLabel");
  oGrid->addWidget(oSubject, 1, 1);

  oBody = new QPlainTextEdit;
  oBody->setObjectName(QStringLiteral("mailBody"));
  oBody->setPlainText(toQ(text::replaceAll(text::rtrim(oJob.cBody), "\r\n", "\n")));
  oBody->setTabChangesFocus(false);
  oBody->setMinimumHeight(50);
  label(plain(149), oBody, 2, "mailBodyLabel");
  oGrid->addWidget(oBody, 2, 1);
  oGrid->setRowStretch(2, 1);

  oFiles = new QTableWidget(0, 1);
  oFiles->setObjectName(QStringLiteral("mailFiles"));
  oFiles->horizontalHeader()->hide();
  oFiles->horizontalHeader()->setStretchLastSection(true);
  oFiles->verticalHeader()->hide();
  oFiles->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  oFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
  oFiles->setSelectionMode(QAbstractItemView::SingleSelection);
  oFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
  oFiles->setMinimumHeight(60);
  oFiles->setMaximumHeight(100);
  oFiles->setStyleSheet(cSel);
  oFiles->setContextMenuPolicy(Qt::CustomContextMenu);
  oFiles->installEventFilter(this);
  label(plain(150), oFiles, 3, "mailFilesLabel");
  oGrid->addWidget(oFiles, 3, 1);
  oPane->oFieldColumn = oTo;
  setCentralWidget(oPane);

  oStatus = new QLabel(toQ(oJob.cMailer));
  oStatus->setObjectName(QStringLiteral("mailStatus"));
  oStatus->setTextFormat(Qt::PlainText);  // the session's progress and the server's words, never markup
  statusBar()->addWidget(oStatus, 1);
  statusBar()->setSizeGripEnabled(true);

  setTabOrder(oTo, oSubject);
  setTabOrder(oSubject, oBody);
  setTabOrder(oBody, oFiles);

  fillTo();
  fillFiles();
  connect(oTo, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* o) { toEdited(o); });
  connect(oFiles, &QTableWidget::cellDoubleClicked, this, [this](int nRow, int) { openFile(nRow); });
  for (QTableWidget* o : {oTo, oFiles}) {
    const bool lFiles = o == oFiles;
    connect(o, &QWidget::customContextMenuRequested, this, [this, o, lFiles](const QPoint& oPos) {
      if (const QModelIndex oAt = o->indexAt(oPos); oAt.isValid()) o->setCurrentCell(oAt.row(), oAt.column());
      QMenu* oMenu = BRWMENU(lFiles);
      oMenu->exec(o->viewport()->mapToGlobal(oPos));
      delete oMenu;
    });
  }
  resize(600, 400);
  oTo->setFocus();
}

TMailDlg::~TMailDlg() {
  // A window that goes while its session runs (the program ends) takes the session with it.
  if (bCancel) std::exchange(bCancel, {})();
  closed();
}

bool TMailDlg::Open(MailWindowJob oJob) {
  if (ui::TQtPrompter::headless()) return false;
  auto* o = new TMailDlg(std::move(oJob));
  o->showMaximized();
  // Brought to the front once, without staying on top.
  o->raise();
  o->activateWindow();
  return true;
}

void TMailDlg::fillTo() {
  lFilling = true;
  oTo->setRowCount(static_cast<int>(aTo.size()));
  for (size_t i = 0; i < aTo.size(); ++i) {
    oTo->setItem(static_cast<int>(i), 0, cell(aTo[i].cName, true));
    oTo->setItem(static_cast<int>(i), 1, cell(aTo[i].cEmail, true));
  }
  lFilling = false;
}

void TMailDlg::fillFiles() {
  oFiles->setRowCount(static_cast<int>(aFiles.size()));
  for (size_t i = 0; i < aFiles.size(); ++i) {
    QTableWidgetItem* o = cell(aFiles[i].cFile, false);
    o->setToolTip(Qt::convertFromPlainText(o->text()));  // a file name is never markup
    oFiles->setItem(static_cast<int>(i), 0, o);
  }
}

void TMailDlg::toEdited(QTableWidgetItem* oItem) {
  if (lFilling) return;
  const size_t nRow = static_cast<size_t>(oItem->row());
  if (nRow >= aTo.size()) return;
  const std::string c = fromQ(oItem->text());
  if (oItem->column() == 0) {
    aTo[nRow].cName = c;
    return;
  }
  // A typed address is repaired at once; the repair may ask the user about it.
  aTo[nRow].cEmail = text::isBlank(c) ? std::string() : CHECKEMAIL(c);
  lFilling = true;
  oItem->setText(toQ(text::trim(aTo[nRow].cEmail)));
  lFilling = false;
}

void TMailDlg::BRWROW(int nKey, bool lFiles) {
  if (lFiles) {
    const size_t nRow = mail::BRWROW(nKey, aFiles, static_cast<size_t>(std::max(oFiles->currentRow(), 0)));
    if (nKey != 45 && nKey != 46) return;
    fillFiles();
    oFiles->setCurrentCell(static_cast<int>(nRow), 0);
    oFiles->setFocus();
    return;
  }
  const size_t nRow = mail::BRWROW(nKey, aTo, static_cast<size_t>(std::max(oTo->currentRow(), 0)));
  if (nKey != 45 && nKey != 46) return;
  fillTo();
  oTo->setCurrentCell(static_cast<int>(nRow), nKey == 45 ? 0 : std::max(oTo->currentColumn(), 0));
  oTo->setFocus();
}

QMenu* TMailDlg::BRWMENU(bool lFiles) {
  auto* oMenu = new QMenu(this);
  oMenu->setObjectName(QStringLiteral("mailMenu"));
  const int nRow = lFiles ? oFiles->currentRow() : oTo->currentRow();
  if (lFiles && nRow >= 0 && static_cast<size_t>(nRow) < aFiles.size() && !text::isBlank(aFiles[nRow].cFile)) {
    QAction* o = oMenu->addAction(plain(151), this, [this, nRow] { openFile(nRow); });
    o->setObjectName(QStringLiteral("mailMenuOpen"));
    oMenu->addSeparator();
  }
  oMenu->addAction(plain(152), this, [this, lFiles] { BRWROW(45, lFiles); })
      ->setObjectName(QStringLiteral("mailMenuAdd"));
  oMenu->addAction(plain(153), this, [this, lFiles] { BRWROW(46, lFiles); })
      ->setObjectName(QStringLiteral("mailMenuDelete"));
  return oMenu;
}

void TMailDlg::openFile(int nRow) {
  if (nRow < 0 || static_cast<size_t>(nRow) >= aFiles.size() || text::isBlank(aFiles[nRow].cFile)) return;
  const std::string& cFile = aFiles[nRow].cFile;
  if (bOpenAttachment)
    bOpenAttachment(cFile);
  else
    QDesktopServices::openUrl(QUrl::fromLocalFile(toQ(cFile)));
}

bool TMailDlg::eventFilter(QObject* oWatched, QEvent* oEvent) {
  if (oEvent->type() == QEvent::KeyPress && (oWatched == oTo || oWatched == oFiles)) {
    const bool lFiles = oWatched == oFiles;
    auto* oKey = static_cast<QKeyEvent*>(oEvent);
    if (oKey->modifiers() == Qt::NoModifier || oKey->modifiers() == Qt::KeypadModifier) {
      switch (oKey->key()) {
        case Qt::Key_Insert:
          BRWROW(45, lFiles);
          return true;
        case Qt::Key_Delete:
          BRWROW(46, lFiles);
          return true;
        case Qt::Key_Down:
          // Down from the last recipient row opens a new one, as Insert does.
          if (!lFiles && oTo->currentRow() == oTo->rowCount() - 1) {
            BRWROW(45, false);
            return true;
          }
          break;
        default:
          break;
      }
    }
  }
  return QMainWindow::eventFilter(oWatched, oEvent);
}

void TMailDlg::commitPendingEdit() {
  // An address still in its editor is taken over (and checked) before the mail goes.
  QWidget* oEditor = QApplication::focusWidget();
  if (oEditor && oEditor != oTo && oTo->isAncestorOf(oEditor))
    QMetaObject::invokeMethod(oTo, "commitData", Q_ARG(QWidget*, oEditor));
  oBody->setFocus();
  oSubject->setFocus();
}

void TMailDlg::Send() {
  if (lWaiting) return;
  commitPendingEdit();
  std::vector<std::string> aIds;
  for (const AttachPair& o : aFiles)
    if (!text::isBlank(o.cFile)) aIds.push_back(o.cIdentity);
  const std::vector<std::string> aEntries = AADDRTOCADDR(aTo, true);
  fillTo();  // a row without a name is now named by its address
  const std::string cBody = text::replaceAll(fromQ(oBody->toPlainText()), "\n", "\r\n");
  // Kept until the end is reported (or the window goes): the session reports to this window.
  bCancel = QVRSMTPSEND(this, oJob.cMailer, oJob.aSmtp, aEntries, cBody, fromQ(oSubject->text()), SMTPATTACH(aFiles),
                        oJob.lLogFile, aIds, oJob.cMessageId);
}

void TMailDlg::Waiting(bool lOn) {
  lWaiting = lOn;
  if (lOn)
    setCursor(Qt::WaitCursor);
  else
    unsetCursor();
  centralWidget()->setEnabled(!lOn);
  oBar->setEnabled(!lOn);
  if (!lOn) {
    bCancel = {};  // the session has ended
    oStatus->setText(toQ(oJob.cMailer));
  }
}

void TMailDlg::Status(const std::string& cText) {
  oStatus->setText(toQ(cText));
}

void TMailDlg::Sent() {
  if (lSentTold) return;
  lSentTold = true;
  if (oJob.bSent) oJob.bSent();
}

void TMailDlg::Close() {
  // Enabled first: when bValid keeps the window open it must be usable.
  Waiting(false);
  close();
}

void TMailDlg::keyPressEvent(QKeyEvent* oEvent) {
  // Escape reaches the window only when no editor took it (a grid cell being edited cancels).
  if (oEvent->key() == Qt::Key_Escape && oEvent->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QMainWindow::keyPressEvent(oEvent);
}

void TMailDlg::closeEvent(QCloseEvent* oEvent) {
  // While the session runs the window is its audience: it stays until the result is told.
  if (lWaiting || (oJob.bValid && !oJob.bValid())) {
    oEvent->ignore();
    return;
  }
  oEvent->accept();
  closed();
}

void TMailDlg::closed() {
  if (lClosedTold) return;
  lClosedTold = true;
  if (oJob.bClosed) oJob.bClosed();
}

}  // namespace pw::mail
