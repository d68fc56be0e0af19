/*
 * Shows a fixed list of files in a window and passes that same list to deleteArchiveFiles when the
 * user asks for deletion. The constructor builds the tool bar, grid and footer first, then sets
 * widths, shortcuts and focus, because those last steps measure or link widgets made before them.
 * Grid and deletion both read m_list, so the rows on screen stand for the entries acted on. A
 * header signal keeps the footer lined up with the grid, and openCleanupDlg creates windows that
 * free themselves.
 */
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
QIcon picture(Picture picture) {
  const QString file =
      picture == Picture::Del ? QStringLiteral(":/bitmaps/del.png") : QStringLiteral(":/bitmaps/quit.png");
  if (QFile::exists(file)) return QIcon(file);
  QIcon icon;
  for (const int size : {24, 48}) {
    QPixmap pix(size, size);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes below use a 24 by 24 canvas; the factor is 24 / 24.0 = 1 for the first pixmap and
    // 48 / 24.0 = 2 for the second.
    p.scale(size / 24.0, size / 24.0);
    if (picture == Picture::Del) {
      const QColor ink(176, 32, 32);
      p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(QColor(250, 226, 226));
      // The body tapers downwards: 12 units wide at the top (6 to 18) and 9.6 at the bottom (7.2
      // to 16.8).
      QPainterPath bin;
      bin.moveTo(6, 7);
      bin.lineTo(7.2, 21);
      bin.lineTo(16.8, 21);
      bin.lineTo(18, 7);
      bin.closeSubpath();
      p.drawPath(bin);
      p.drawLine(QPointF(4, 5.5), QPointF(20, 5.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(9.5, 2.5, 5, 3), 1, 1);
      for (const double x : {9.8, 12.0, 14.2}) p.drawLine(QPointF(x, 10), QPointF(x, 18));
    } else {
      const QColor ink(60, 72, 88);
      p.setPen(QPen(ink, 1.6));
      p.setBrush(QColor(226, 232, 240));
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
      p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
    }
    // Painting ends before the pixmap goes into the icon, so that no painter is still active on it
    // when it is copied.
    p.end();
    icon.addPixmap(pix);
  }
  return icon;
}

QAction* toolButton(QToolBar* bar, const char* name, const QIcon& icon, const QString& text) {
  QAction* action = bar->addAction(icon, text);
  action->setToolTip(text);
  // Size, focus policy and accessible name belong to the button the bar made for the action, so it
  // is looked up here. Qt gives such buttons no keyboard focus by itself, and the tab order set in
  // the constructor needs it.
  if (QWidget* button = bar->widgetForAction(action)) {
    button->setObjectName(QString::fromLatin1(name));
    button->setAccessibleName(text);
    button->setMinimumSize(30, 30);
    button->setFocusPolicy(Qt::TabFocus);  // reachable from the keyboard, after the grid
  }
  return action;
}

}  // namespace

QString visibleName(const std::string& name) {
  QString c = text::toQ(name);
  for (QChar& ch : c) {
    const char16_t n = ch.unicode();
    // A newline, 0x0A, becomes 0x240A. One UTF-16 unit replaces another, so the length stays the
    // same.
    if (n < 0x20) ch = QChar(static_cast<char16_t>(0x2400 + n));  // the Control Pictures block
    // The offset does not work for DEL, whose symbol is at 0x2421 rather than 0x247F. The test
    // uses n, read before any replacement, so the two cases cannot affect each other.
    if (n == 0x7F) ch = QChar(static_cast<char16_t>(0x2421));
  }
  return c;
}

CleanupDlg::CleanupDlg(std::vector<sys::DirEntry> files, int days, QWidget* parent)
    : QMainWindow(parent), m_list(std::move(files)), m_title(cleanupTitle(days)) {
  setObjectName(QStringLiteral("CleanupDlg"));
  // The tool bar and status line show the trimmed title; the window title and deleteArchiveFiles
  // get m_title untrimmed.
  const QString shownTitle = text::toQ(text::trim(m_title));
  setWindowTitle(text::toQ("Postwarden " + app::version + " - " + m_title));

  QToolBar* bar = addToolBar(shownTitle);
  bar->setObjectName(QStringLiteral("toolbar"));
  bar->setMovable(false);
  bar->setIconSize(QSize(24, 24));
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  QAction* del = toolButton(bar, "del", picture(Picture::Del), shownTitle);
  bar->addSeparator();
  QAction* quit = toolButton(bar, "quit", picture(Picture::Quit), text::toQ(config::plainMess(config::Msg::Close)));
  connect(del, &QAction::triggered, this, [this] { deleteFiles(); });
  connect(quit, &QAction::triggered, this, &QWidget::close);

  auto* central = new QWidget(this);
  auto* box = new QVBoxLayout(central);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);

  m_grid = new QTableWidget(static_cast<int>(m_list.size()), 2, central);
  m_grid->setObjectName(QStringLiteral("grid"));
  m_grid->setAccessibleName(text::toQ(config::plainMess(config::Msg::File)));
  m_grid->setHorizontalHeaderLabels({text::toQ(config::plainMess(config::Msg::File)), QString()});
  m_grid->verticalHeader()->hide();
  // Column 0 takes up changes of the window's width, while column 1 keeps the width set at the end
  // of the constructor.
  m_grid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  m_grid->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
  m_grid->horizontalHeader()->setHighlightSections(false);
  m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
  m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_grid->setWordWrap(false);
  m_grid->setTextElideMode(Qt::ElideMiddle);  // the end of a long path tells the files apart
  m_grid->setStyleSheet(QStringLiteral("QTableWidget { gridline-color: #d3d3d3; }"));
  QPalette palette = m_grid->palette();
  // The inactive colours apply while the window is not the active one, so the selected row stays
  // visible then too.
  palette.setColor(QPalette::Inactive, QPalette::Highlight, QColor(250, 247, 107));
  palette.setColor(QPalette::Inactive, QPalette::HighlightedText, QColor(173, 183, 4));
  m_grid->setPalette(palette);
  // Grid row i shows m_list[i]. The grid owns the items given to setItem and deletes them.
  for (int i = 0; i < static_cast<int>(m_list.size()); ++i) {
    const sys::DirEntry& o = m_list[static_cast<size_t>(i)];
    auto* name = new QTableWidgetItem(visibleName(o.name));
    name->setToolTip(Qt::convertFromPlainText(visibleName(o.name)));  // a file name is never markup
    m_grid->setItem(i, 0, name);
    m_grid->setItem(i, 1, new QTableWidgetItem(text::toQ(dateText(o.date))));
  }
  m_grid->resizeRowsToContents();
  box->addWidget(m_grid, 1);

  // The footer line under the two columns: the number of files and the cut-off day.
  auto* foot = new QWidget(central);
  foot->setObjectName(QStringLiteral("footer"));
  auto* footRow = new QHBoxLayout(foot);
  footRow->setContentsMargins(0, 2, 0, 2);
  footRow->setSpacing(0);
  m_footFile = new QLabel(text::toQ("--> " + std::to_string(m_list.size())), foot);
  m_footFile->setObjectName(QStringLiteral("footFile"));
  // The cut-off day is worked out once from today's date, so a window left open past midnight
  // keeps the day it opened with.
  m_footDate = new QLabel(text::toQ("<= " + dateText(archiveCutOff(days, clk::now().date()))), foot);
  m_footDate->setObjectName(QStringLiteral("footDate"));
  m_footDate->setTextFormat(Qt::PlainText);  // "<=" must not start a tag
  QFont bold = m_footFile->font();
  bold.setBold(true);
  for (QLabel* o : {m_footFile, m_footDate}) {
    o->setFont(bold);
    o->setContentsMargins(4, 0, 4, 0);
    footRow->addWidget(o);
  }
  footRow->addStretch(1);
  box->addWidget(foot);
  setCentralWidget(central);
  // Connected once both footer labels exist, since alignFooter uses them. Stretching column 0 with
  // the window fires this signal too.
  connect(m_grid->horizontalHeader(), &QHeaderView::sectionResized, this, [this] { alignFooter(); });

  auto* status = new QLabel(shownTitle, this);
  status->setObjectName(QStringLiteral("status"));
  status->setTextFormat(Qt::PlainText);  // the title names a folder
  statusBar()->addWidget(status, 1);

  // A QMainWindow, unlike a QDialog, does not close on Escape by itself.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);

  // The date column is as wide as a date and the footer under it; the names get the rest.
  int dateWidth = m_footDate->sizeHint().width();
  for (int i = 0; i < m_grid->rowCount(); ++i)
    dateWidth = std::max(dateWidth, m_grid->fontMetrics().horizontalAdvance(m_grid->item(i, 1)->text()) + 12);
  // A footer label of 90 pixels and dates of 70 give max(90, 70 + 12) = 90, and so a column of 98.
  // With an empty list the label alone decides.
  m_grid->setColumnWidth(1, dateWidth + 8);
  resize(680, 420);
  alignFooter();
  // Keyboard: Tab goes grid -> delete -> close; the Delete key asks as the button does.
  del->setShortcut(QKeySequence(QKeySequence::Delete));
  // The key works wherever the focus is in this window, but not from another clean-up window open
  // beside it.
  del->setShortcutContext(Qt::WindowShortcut);
  QWidget::setTabOrder(m_grid, bar->widgetForAction(del));
  QWidget::setTabOrder(bar->widgetForAction(del), bar->widgetForAction(quit));
  m_grid->setFocus();
  if (!m_list.empty()) m_grid->setCurrentCell(0, 0);
}

// The left label is as wide as the grid's frame plus column 0, so the date label starts where
// column 1 does: a frame of 1 and a column of 550 give 551. This relies on the row header being
// hidden, as that would shift the columns.
void CleanupDlg::alignFooter() {
  const int left = m_grid->frameWidth();
  m_footFile->setFixedWidth(left + m_grid->columnWidth(0));
  m_footDate->setMinimumWidth(m_grid->columnWidth(1));
}

void CleanupDlg::deleteFiles() {
  // A false result leaves the window open with the rows it was built from.
  if (deleteArchiveFiles(m_list, m_title)) close();
}

CleanupDlg* openCleanupDlg(const std::vector<sys::DirEntry>& list, int days) {
  // The constructor takes the list by value, so the window does not depend on the caller's vector.
  auto* o = new CleanupDlg(list, days);
  // The returned pointer is valid until the window closes; a caller must not keep it beyond that.
  o->setAttribute(Qt::WA_DeleteOnClose);
  o->show();
  o->raise();
  o->activateWindow();
  // The grid is private and found by its object name, so this string and the one in the
  // constructor must change together.
  o->findChild<QTableWidget*>(QStringLiteral("grid"))->setFocus();
  return o;
}

}  // namespace pw::watch
