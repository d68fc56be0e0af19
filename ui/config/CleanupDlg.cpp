#include "ui/config/CleanupDlg.h"

#include "config/Msg.h"
#include "base/App.h"
#include "base/Clock.h"
#include "base/Text.h"
#include "watch/Archive.h"
#include "watch/Naming.h"

#include <QTextDocument>
#include <QAction>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QShortcut>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace pw::watch {

namespace {

enum class Picture { Del, Quit };

// The tool bar pictures: "del" and "quit" from the resources when they are there, else drawn
// here (a waste bin, a closing cross), at 1x and 2x so that they stay crisp when scaled.
QIcon picture(Picture ePicture) {
  const QString cFile =
      ePicture == Picture::Del ? QStringLiteral(":/bitmaps/del.png") : QStringLiteral(":/bitmaps/quit.png");
  if (QFile::exists(cFile)) return QIcon(cFile);
  QIcon oIcon;
  for (const int nSize : {24, 48}) {
    QPixmap oPix(nSize, nSize);
    oPix.fill(Qt::transparent);
    QPainter p(&oPix);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(nSize / 24.0, nSize / 24.0);
    if (ePicture == Picture::Del) {
      const QColor oInk(176, 32, 32);
      p.setPen(QPen(oInk, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(QColor(250, 226, 226));
      QPainterPath oBin;
      oBin.moveTo(6, 7);
      oBin.lineTo(7.2, 21);
      oBin.lineTo(16.8, 21);
      oBin.lineTo(18, 7);
      oBin.closeSubpath();
      p.drawPath(oBin);
      p.drawLine(QPointF(4, 5.5), QPointF(20, 5.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(9.5, 2.5, 5, 3), 1, 1);
      for (const double x : {9.8, 12.0, 14.2}) p.drawLine(QPointF(x, 10), QPointF(x, 18));
    } else {
      const QColor oInk(60, 72, 88);
      p.setPen(QPen(oInk, 1.6));
      p.setBrush(QColor(226, 232, 240));
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.setPen(QPen(oInk, 2.2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
      p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
    }
    p.end();
    oIcon.addPixmap(oPix);
  }
  return oIcon;
}

QAction* toolButton(QToolBar* oBar, const char* cName, const QIcon& oIcon, const QString& cText) {
  QAction* oAction = oBar->addAction(oIcon, cText);
  oAction->setToolTip(cText);
  if (QWidget* oButton = oBar->widgetForAction(oAction)) {
    oButton->setObjectName(QString::fromLatin1(cName));
    oButton->setAccessibleName(cText);
    oButton->setMinimumSize(30, 30);
    oButton->setFocusPolicy(Qt::TabFocus);  // reachable from the keyboard, after the grid
  }
  return oAction;
}

}  // namespace

QString visibleName(const std::string& cName) {
  QString c = text::toQ(cName);
  for (QChar& ch : c) {
    const char16_t n = ch.unicode();
    if (n < 0x20) ch = QChar(static_cast<char16_t>(0x2400 + n));  // the Control Pictures block
    if (n == 0x7F) ch = QChar(static_cast<char16_t>(0x2421));
  }
  return c;
}

CleanupDlg::CleanupDlg(std::vector<sys::DirEntry> aFiles, int nDays, QWidget* oParent)
    : QMainWindow(oParent), aList(std::move(aFiles)), cTitle(DELARCHIVETITLE(nDays)) {
  setObjectName(QStringLiteral("CleanupDlg"));
  const QString cShownTitle = text::toQ(text::trim(cTitle));
  setWindowTitle(text::toQ("Postwarden " + app::cVersion + " - " + cTitle));

  QToolBar* oBar = addToolBar(cShownTitle);
  oBar->setObjectName(QStringLiteral("toolbar"));
  oBar->setMovable(false);
  oBar->setIconSize(QSize(24, 24));
  oBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  QAction* oDel = toolButton(oBar, "del", picture(Picture::Del), cShownTitle);
  oBar->addSeparator();
  QAction* oQuit = toolButton(oBar, "quit", picture(Picture::Quit), text::toQ(config::plainMess(7)));
  connect(oDel, &QAction::triggered, this, [this] { DeleteFiles(); });
  connect(oQuit, &QAction::triggered, this, &QWidget::close);

  auto* oCentral = new QWidget(this);
  auto* oBox = new QVBoxLayout(oCentral);
  oBox->setContentsMargins(0, 0, 0, 0);
  oBox->setSpacing(0);

  oGrid = new QTableWidget(static_cast<int>(aList.size()), 2, oCentral);
  oGrid->setObjectName(QStringLiteral("grid"));
  oGrid->setAccessibleName(text::toQ(config::plainMess(53)));
  oGrid->setHorizontalHeaderLabels({text::toQ(config::plainMess(53)), QString()});
  oGrid->verticalHeader()->hide();
  oGrid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  oGrid->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
  oGrid->horizontalHeader()->setHighlightSections(false);
  oGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  oGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  oGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  oGrid->setWordWrap(false);
  oGrid->setTextElideMode(Qt::ElideMiddle);  // the end of a long path tells the files apart
  oGrid->setStyleSheet(QStringLiteral("QTableWidget { gridline-color: #d3d3d3; }"));
  QPalette oPalette = oGrid->palette();
  oPalette.setColor(QPalette::Inactive, QPalette::Highlight, QColor(250, 247, 107));
  oPalette.setColor(QPalette::Inactive, QPalette::HighlightedText, QColor(173, 183, 4));
  oGrid->setPalette(oPalette);
  for (int i = 0; i < static_cast<int>(aList.size()); ++i) {
    const sys::DirEntry& o = aList[static_cast<size_t>(i)];
    auto* oName = new QTableWidgetItem(visibleName(o.cName));
    oName->setToolTip(Qt::convertFromPlainText(visibleName(o.cName)));  // a file name is never markup
    oGrid->setItem(i, 0, oName);
    oGrid->setItem(i, 1, new QTableWidgetItem(text::toQ(QVRCEXTDATE(o.dDate))));
  }
  oGrid->resizeRowsToContents();
  oBox->addWidget(oGrid, 1);

  // The footer line under the two columns: the number of files and the cut-off day.
  auto* oFoot = new QWidget(oCentral);
  oFoot->setObjectName(QStringLiteral("footer"));
  auto* oFootRow = new QHBoxLayout(oFoot);
  oFootRow->setContentsMargins(0, 2, 0, 2);
  oFootRow->setSpacing(0);
  oFootFile = new QLabel(text::toQ("--> " + std::to_string(aList.size())), oFoot);
  oFootFile->setObjectName(QStringLiteral("footFile"));
  oFootDate = new QLabel(text::toQ("<= " + QVRCEXTDATE(archiveCutOff(nDays, clk::now().date()))), oFoot);
  oFootDate->setObjectName(QStringLiteral("footDate"));
  oFootDate->setTextFormat(Qt::PlainText);  // "<=" must not start a tag
  QFont oBold = oFootFile->font();
  oBold.setBold(true);
  for (QLabel* o : {oFootFile, oFootDate}) {
    o->setFont(oBold);
    o->setContentsMargins(4, 0, 4, 0);
    oFootRow->addWidget(o);
  }
  oFootRow->addStretch(1);
  oBox->addWidget(oFoot);
  setCentralWidget(oCentral);
  connect(oGrid->horizontalHeader(), &QHeaderView::sectionResized, this, [this] { AlignFooter(); });

  auto* oStatus = new QLabel(cShownTitle, this);
  oStatus->setObjectName(QStringLiteral("status"));
  oStatus->setTextFormat(Qt::PlainText);  // the title names a folder
  statusBar()->addWidget(oStatus, 1);

  auto* oEscape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(oEscape, &QShortcut::activated, this, &QWidget::close);

  // The date column is as wide as a date and the footer under it; the names get the rest.
  int nDateWidth = oFootDate->sizeHint().width();
  for (int i = 0; i < oGrid->rowCount(); ++i)
    nDateWidth = std::max(nDateWidth, oGrid->fontMetrics().horizontalAdvance(oGrid->item(i, 1)->text()) + 12);
  oGrid->setColumnWidth(1, nDateWidth + 8);
  resize(680, 420);
  AlignFooter();
  // Keyboard: Tab goes grid -> delete -> close; the Delete key asks as the button does.
  oDel->setShortcut(QKeySequence(QKeySequence::Delete));
  oDel->setShortcutContext(Qt::WindowShortcut);
  QWidget::setTabOrder(oGrid, oBar->widgetForAction(oDel));
  QWidget::setTabOrder(oBar->widgetForAction(oDel), oBar->widgetForAction(oQuit));
  oGrid->setFocus();
  if (!aList.empty()) oGrid->setCurrentCell(0, 0);
}

void CleanupDlg::AlignFooter() {
  const int nLeft = oGrid->frameWidth();
  oFootFile->setFixedWidth(nLeft + oGrid->columnWidth(0));
  oFootDate->setMinimumWidth(oGrid->columnWidth(1));
}

void CleanupDlg::DeleteFiles() {
  if (DELFILEARCHIVE(aList, cTitle)) close();
}

CleanupDlg* openCleanupDlg(const std::vector<sys::DirEntry>& aList, int nDays) {
  auto* o = new CleanupDlg(aList, nDays);
  o->setAttribute(Qt::WA_DeleteOnClose);
  o->show();
  o->raise();
  o->activateWindow();
  o->findChild<QTableWidget*>(QStringLiteral("grid"))->setFocus();
  return o;
}

}  // namespace pw::watch
