/*
 * Edits watch rows and options in one dialog, with a different way to undo each. Rows change
 * directly in config::rows, and m_saved holds the copy that reject puts back; options gather in
 * m_temp until accept hands them to config::checkOptions. After a row change the handlers call
 * fillRows, because the grid holds copies of the texts, with grid row n showing config::rows[n].
 * Row numbers passed between methods start at 1; 0 means no row, or a new one in changeRows.
 * openConfigDialog keeps the scan suspended while the dialog is open.
 */
#include "ui/config/ConfigDlg.h"

#include "config/Msg.h"
#include "base/App.h"
#include "base/Prompt.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "ui/config/SmtpDlg.h"
#include "watch/Archive.h"
#include "watch/Naming.h"
#include "ui/config/RowDlg.h"
#include "watch/Scan.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <optional>

namespace pw::watch {

using config::msg;
using config::plainMess;
using text::fromQ;
using text::toQ;

namespace {

// A message without its "&" marks and its final ":" (the grid's column headers).
std::string header(int id) {
  std::string c = plainMess(id);
  // One final colon goes, so "Path:" gives "Path"; the test for an empty text must come first, as
  // back() needs a character.
  if (!c.empty() && c.back() == ':') c.pop_back();
  return c;
}

// Decided by the loaded message catalogue; it serves a label whose two wordings are written in
// this code instead of the catalogue.
bool italian() {
  return text::startsWith(msg(config::Msg::LanguageCode), "ITA");
}

QTableWidgetItem* textItem(const std::string& c) {
  auto* o = new QTableWidgetItem(toQ(c));
  // Without the editable flag the cell can be selected but not typed into.
  o->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  return o;
}

// A flag column: a check mark the user reads, not one to click (the row editor changes flags).
QTableWidgetItem* flagItem(bool l) {
  auto* o = new QTableWidgetItem;
  // Qt toggles a check box on a click if the item has ItemIsUserCheckable; that flag is left out,
  // while setCheckState still makes the box appear.
  o->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  o->setCheckState(l ? Qt::Checked : Qt::Unchecked);
  return o;
}

QLineEdit* numberEdit(QWidget* parent, const char* name, const std::string& value) {
  auto* o = new QLineEdit(toQ(value), parent);
  o->setObjectName(QLatin1String(name));
  o->setAlignment(Qt::AlignRight);
  // The width follows the font: eight zeros plus 12 pixels for the frame. It does not limit how
  // much can be typed.
  o->setFixedWidth(o->fontMetrics().horizontalAdvance(QStringLiteral("00000000")) + 12);
  return o;
}

QPushButton* pickButton(QWidget* parent, const char* name, const std::string& what) {
  auto* o = new QPushButton(QStringLiteral("..."), parent);
  o->setObjectName(QLatin1String(name));
  // "..." says nothing to a screen reader: the button is named after the choice it opens.
  o->setAccessibleName(toQ(what));
  o->setToolTip(toQ(what));
  // Push buttons in a dialog are auto-default in Qt, so with the focus here Enter would press this
  // button instead of OK.
  o->setAutoDefault(false);
  o->setFixedWidth(o->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 20);
  return o;
}

QLabel* label(QWidget* parent, const char* name, const std::string& text, QWidget* buddy) {
  auto* o = new QLabel(toQ(text), parent);
  o->setObjectName(QLatin1String(name));
  // The buddy gets the focus when the user presses the label's "&" letter, and screen readers take
  // the label as its name.
  o->setBuddy(buddy);
  return o;
}

}  // namespace

void openConfigDialog() {
  // The result is kept so that a scan already suspended before the dialog opened stays suspended
  // afterwards.
  const bool wasRunning = suspendScan(true);
  {
    // The inner block destroys the dialog before the scan resumes. The parent is the modal window
    // now in front, or null if there is none.
    ConfigDialog dlg(QApplication::activeModalWidget());
    dlg.exec();
  }
  if (wasRunning) suspendScan(false);
}

void changeRows(int row) {
  // Row 2 of 3 erases index 1. A number past the end erases nothing.
  if (row > 0 && static_cast<size_t>(row) <= config::rows.size()) config::rows.erase(config::rows.begin() + (row - 1));
  // Deleting the last remaining row also comes here: the list is then empty, so a blank row is
  // added and its editor opens as row 1.
  if (row == 0 || config::rows.empty()) {
    // Left empty by Cancel, the new row is never scanned and is dropped by the next save.
    config::rows.push_back(config::WatchRow{});
    editWatchRow(static_cast<int>(config::rows.size()));
  }
}

std::string chooseArchiveFolder(const std::string& current) {
  // Environment names are expanded just to find where the picker starts; after Cancel the caller
  // gets its text back with the names still in it.
  const std::string start = sys::folderOf(expandEnvironment(text::trim(current)));
  std::string chosen = prompt::prompter().folder(msg(config::Msg::Archiving) + " -> " + msg(config::Msg::Path), start);
  if (chosen.empty()) return current;
  // "/data/old" becomes "/data/old/", while the root "/" stays as it is.
  if (chosen.back() != '/') chosen += '/';
  return chosen;
}

// ---- the window ----

ConfigDialog::ConfigDialog(QWidget* parent) : QDialog(parent), m_saved(config::rows), m_temp(config::currentOptions()) {
  setObjectName(QStringLiteral("CONFMAIN"));
  setWindowTitle(toQ("Postwarden " + app::version + " - " + msg(config::Msg::Configuration)));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setSizeGripEnabled(true);

  m_tabs = new QTabWidget(this);
  m_tabs->setObjectName(QStringLiteral("tabs"));
  // This page must be built before the options page, whose tab order starts from m_grid.
  m_tabs->addTab(buildRowsPage(), toQ(msg(config::Msg::Configuration)));
  m_optionsPage = buildOptionsPage();
  m_tabs->addTab(m_optionsPage, toQ(msg(config::Msg::Options)));

  m_ok = new QPushButton(QStringLiteral("OK"), this);
  m_ok->setObjectName(QStringLiteral("okButton"));
  m_ok->setDefault(true);
  m_cancel = new QPushButton(toQ(msg(config::Msg::Cancel)), this);
  m_cancel->setObjectName(QStringLiteral("cancelButton"));
  m_cancel->setAutoDefault(false);
  // accept and reject are virtual, so these connections run the overrides below, which check or
  // undo before the dialog closes.
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_tabs, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_ok);
  buttons->addWidget(m_cancel);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  // Tab order as the dialog reads: the page tabs, the pages, OK, Cancel. The tabs, the pages' controls
  // and the buttons are created in that order; setTabOrder on the tab widget itself would treat it
  // as one compound control and move the pages' controls.
  fillRows();
  // At 7 pixels a character and 16 a line this gives at least 980 by 416, or more where the size
  // hint is larger.
  resize(sizeHint().expandedTo(QSize(fontMetrics().averageCharWidth() * 140, fontMetrics().height() * 26)));
  m_grid->setFocus();
}

QWidget* ConfigDialog::buildRowsPage() {
  auto* page = new QWidget(this);  // in the dialog from the start: tab order needs one window
  page->setObjectName(QStringLiteral("CONFBROW"));
  // Both numbers are message ids: the first gives the caption, the second the tool tip.
  const auto button = [page](const char* name, int text, int tip) {
    auto* o = new QPushButton(toQ(msg(text)), page);
    o->setObjectName(QLatin1String(name));
    o->setToolTip(toQ(msg(tip)));
    o->setAutoDefault(false);
    return o;
  };
  m_modify = button("modifyButton", 230, 154);
  m_new = button("newButton", 231, 152);
  m_delete = button("deleteButton", 232, 153);

  m_grid = new QTableWidget(0, 7, page);
  m_grid->setObjectName(QStringLiteral("rowsTable"));
  m_grid->setAccessibleName(toQ(msg(config::Msg::Configuration)));
  m_grid->setHorizontalHeaderLabels({toQ(header(127)), toQ(header(79)), toQ(header(148)), toQ(header(149)),
                                     toQ(msg(config::Msg::ShowBeforeSending)), QStringLiteral("Zip"),
                                     QStringLiteral("Multi")});
  m_grid->verticalHeader()->hide();
  m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
  m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the grid for the next control instead of walking through its cells; the arrow keys
  // still move between rows.
  m_grid->setTabKeyNavigation(false);
  m_grid->setWordWrap(false);
  m_grid->setStyleSheet(QStringLiteral("QTableView { gridline-color: #d3d3d3; }"));
  // The flag columns as wide as their headers; the four texts share the rest, so every column is in
  // view at any width and scale (a long text is elided, and shown whole in the row editor).
  for (int i = 0; i < 7; ++i)
    m_grid->horizontalHeader()->setSectionResizeMode(i, i < 4 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
  // The chosen row stays marked, in its own colours, while another control has the focus.
  QPalette palette = m_grid->palette();
  palette.setColor(QPalette::Inactive, QPalette::Highlight, QColor(250, 247, 107));
  palette.setColor(QPalette::Inactive, QPalette::HighlightedText, QColor(173, 183, 4));
  m_grid->setPalette(palette);

  auto* tools = new QHBoxLayout;
  tools->addWidget(m_modify);
  tools->addWidget(m_new);
  tools->addWidget(m_delete);
  tools->addStretch(1);
  auto* layout = new QVBoxLayout(page);
  layout->addLayout(tools);
  layout->addWidget(m_grid, 1);
  QWidget::setTabOrder(m_modify, m_new);
  QWidget::setTabOrder(m_new, m_delete);
  QWidget::setTabOrder(m_delete, m_grid);

  // Qt counts grid rows from 0 and editRow from 1.
  connect(m_grid, &QTableWidget::cellDoubleClicked, this, [this](int line, int) { editRow(line + 1); });
  connect(m_modify, &QPushButton::clicked, this, [this] { editRow(currentRow()); });
  connect(m_new, &QPushButton::clicked, this, [this] {
    // A new row goes to the end of config::rows, so the grid is refilled first and its last row
    // selected after that.
    changeRows(0);
    fillRows();
    m_grid->selectRow(m_grid->rowCount() - 1);
    m_grid->setFocus();
  });
  connect(m_delete, &QPushButton::clicked, this, [this] {
    const int row = currentRow();
    // Without this test, 0 would reach changeRows, which takes it as a request for a new row.
    if (row == 0) return;
    changeRows(row);
    fillRows();
    // The selection stays at the same position, or moves to the new last row. Of 5 rows, deleting
    // row 2 selects index min(2, 4) - 1 = 1, the row that moved up; deleting row 5 selects min(5,
    // 4) - 1 = 3.
    m_grid->selectRow(std::min(row, m_grid->rowCount()) - 1);
    m_grid->setFocus();
  });
  return page;
}

QWidget* ConfigDialog::buildOptionsPage() {
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("CONFOPT"));

  // File handling: the mode, and the archive folder with its clean-up.
  auto* modeBox = new QGroupBox(toQ(plainMess(config::Msg::File)), page);
  modeBox->setObjectName(QStringLiteral("modeBox"));
  // A stored modeChoice other than 2 is shown as archive mode; accept writes back 1 or 2.
  m_modeArchive = new QRadioButton(toQ(msg(config::Msg::Archiving) + " ->"), modeBox);
  m_modeArchive->setObjectName(QStringLiteral("archiveModeRadio"));
  m_modeMarker = new QRadioButton(QStringLiteral("+ File.Postwarden"), modeBox);
  m_modeMarker->setObjectName(QStringLiteral("markerModeRadio"));
  (m_temp.modeChoice == 2 ? m_modeMarker : m_modeArchive)->setChecked(true);
  auto* modeLayout = new QVBoxLayout(modeBox);
  modeLayout->addWidget(m_modeArchive);
  modeLayout->addWidget(m_modeMarker);
  modeLayout->addStretch(1);

  m_archiveBox = new QGroupBox(toQ(msg(config::Msg::Archiving)), page);
  m_archiveBox->setObjectName(QStringLiteral("archiveBox"));
  // The 50 blanks of room the record carries are for fixed-width fields; a Qt field grows.
  m_archive = new QLineEdit(toQ(text::trim(m_temp.archiveRoot)), m_archiveBox);
  m_archive->setObjectName(QStringLiteral("archiveEdit"));
  // The filter sees the field's FocusOut event with its reason, which the editingFinished signal
  // would not carry.
  m_archive->installEventFilter(this);
  QLabel* archiveLabel = label(m_archiveBox, "archiveLabel", msg(config::Msg::Path), m_archive);
  m_archivePick =
      pickButton(m_archiveBox, "archivePickButton", msg(config::Msg::Archiving) + " -> " + msg(config::Msg::Path));
  m_days = numberEdit(m_archiveBox, "cleanupDaysEdit", std::to_string(m_temp.archiveDelDays));
  m_daysLabel = label(m_archiveBox, "cleanupDaysLabel", msg(config::Msg::DeleteArchivedAfterDays), m_days);
  m_cleanUp = new QPushButton(toQ(msg(config::Msg::CleanUpNow)), m_archiveBox);
  m_cleanUp->setObjectName(QStringLiteral("cleanupButton"));
  m_cleanUp->setToolTip(toQ(msg(config::Msg::DeleteArchivedAfterDays)));
  m_cleanUp->setAutoDefault(false);
  auto* archiveLayout = new QGridLayout(m_archiveBox);
  archiveLayout->addWidget(archiveLabel, 0, 0);
  archiveLayout->addWidget(m_archive, 0, 1);
  archiveLayout->addWidget(m_archivePick, 0, 2);
  auto* daysRow = new QHBoxLayout;
  daysRow->addWidget(m_daysLabel, 1);
  daysRow->addWidget(m_days);
  daysRow->addWidget(m_cleanUp);
  archiveLayout->addLayout(daysRow, 1, 0, 1, 3);
  archiveLayout->setColumnStretch(1, 1);

  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(modeBox);
  fileRow->addWidget(m_archiveBox, 1);

  // The dynamic configuration file.
  m_dynamic = new QLineEdit(toQ(text::trim(m_temp.dynamicIni)), page);
  m_dynamic->setObjectName(QStringLiteral("dynamicIniEdit"));
  QLabel* dynamicLabel = label(page, "dynamicIniLabel", msg(config::Msg::DynamicConfiguration), m_dynamic);
  m_dynamicPick = pickButton(page, "dynamicIniPickButton", msg(config::Msg::DynamicConfiguration));
  auto* dynamicRow = new QHBoxLayout;
  dynamicRow->addWidget(dynamicLabel);
  dynamicRow->addWidget(m_dynamic, 1);
  dynamicRow->addWidget(m_dynamicPick);

  // Timer and delays.
  m_timer = numberEdit(page, "timerEdit", text::numText(m_temp.timerSec));
  m_timerLabel = label(page, "timerLabel", msg(config::Msg::TimerSeconds), m_timer);
  m_startup = numberEdit(page, "startupDelayEdit", std::to_string(m_temp.delayStartup));
  m_startupLabel = label(page, "startupDelayLabel", msg(config::Msg::StartupDelay), m_startup);
  // This delay and the timer may have decimals and are written by numText; the days and the
  // startup delay are whole numbers. readNumbers must keep the same split.
  m_delay = numberEdit(page, "mailDelayEdit", text::numText(m_temp.delayMsg));
  m_delayLabel = label(page, "mailDelayLabel",
                       italian() ? "Ritardo tra i messaggi (secondi)" : "Delay between messages (seconds)", m_delay);
  auto* numbers = new QGridLayout;
  numbers->addWidget(m_timerLabel, 0, 0);
  numbers->addWidget(m_timer, 0, 1);
  numbers->addWidget(m_startupLabel, 1, 0);
  numbers->addWidget(m_startup, 1, 1);
  numbers->addWidget(m_delayLabel, 2, 0);
  numbers->addWidget(m_delay, 2, 1);
  numbers->setColumnStretch(0, 1);

  // The mail method.
  auto* mailBox = new QGroupBox(QStringLiteral("E-Mail"), page);
  mailBox->setObjectName(QStringLiteral("mailMethodBox"));
  m_outlook = new QRadioButton(QStringLiteral("Outlook/MAPI"), mailBox);
  m_outlook->setObjectName(QStringLiteral("mailClientRadio"));
  m_mapi = new QRadioButton(QStringLiteral("MAPI"), mailBox);
  m_mapi->setObjectName(QStringLiteral("mapiRadio"));
  m_smtp = new QRadioButton(QStringLiteral("SMTP"), mailBox);
  m_smtp->setObjectName(QStringLiteral("smtpRadio"));
  m_smtpSettings = new QPushButton(toQ(msg(config::Msg::SmtpSettings)), mailBox);
  m_smtpSettings->setObjectName(QStringLiteral("smtpSettingsButton"));
  m_smtpSettings->setAutoDefault(false);
  auto* mailLayout = new QHBoxLayout(mailBox);
  mailLayout->addWidget(m_outlook);
  mailLayout->addWidget(m_mapi);
  mailLayout->addWidget(m_smtp);
  mailLayout->addSpacing(12);
  mailLayout->addWidget(m_smtpSettings);
  mailLayout->addStretch(1);

  auto* layout = new QVBoxLayout(page);
  layout->addLayout(fileRow);
  layout->addLayout(dynamicRow);
  layout->addLayout(numbers);
  layout->addWidget(mailBox);
  layout->addStretch(1);

  // Tab order as the page reads.
  QWidget* order[] = {m_grid,    m_modeArchive, m_modeMarker,  m_archive,     m_archivePick, m_days,
                      m_cleanUp, m_dynamic,     m_dynamicPick, m_timer,       m_startup,     m_delay,
                      m_outlook, m_mapi,        m_smtp,        m_smtpSettings};
  // Each call links one neighbouring pair, so the order of the array is the order of the Tab key.
  // A new control on this page needs its place in it.
  for (size_t i = 1; i < std::size(order); ++i) QWidget::setTabOrder(order[i - 1], order[i]);

  // Setting the first values raises no signal that is connected yet, so the enabled states and the
  // method's radio button are brought into line by hand.
  modeChanged();
  showMethod();
  // toggled fires when this button is switched on and when it is switched off, so one connection
  // covers both directions.
  connect(m_modeArchive, &QRadioButton::toggled, this, [this] { modeChanged(); });
  connect(m_archivePick, &QPushButton::clicked, this, [this] {
    // After Cancel in the picker the field gets its own text back.
    m_archive->setText(toQ(chooseArchiveFolder(fromQ(m_archive->text()))));
    m_archive->setFocus();
  });
  connect(m_cleanUp, &QPushButton::clicked, this, [this] { cleanUpNow(); });
  connect(m_dynamicPick, &QPushButton::clicked, this,
          [this] { m_dynamic->setText(toQ(config::chooseDynamicIni(text::trim(fromQ(m_dynamic->text()))))); });
  // clicked answers the user alone: setChecked in showMethod does not raise it, so showing a
  // method cannot run methodClicked again.
  connect(m_outlook, &QRadioButton::clicked, this, [this] { methodClicked(1); });
  connect(m_mapi, &QRadioButton::clicked, this, [this] { methodClicked(2); });
  connect(m_smtp, &QRadioButton::clicked, this, [this] { methodClicked(3); });
  connect(m_smtpSettings, &QPushButton::clicked, this, [this] {
    // The method is passed from m_temp and may come back changed, so the buttons are brought up to
    // date afterwards. This call passes true where methodClicked passes false.
    mail::applyMailMethodChoice(m_temp.mailMethod, m_temp.method, true, config::logFile, &m_temp.requireTls);
    showMethod();
  });
  return page;
}

void ConfigDialog::fillRows() {
  const auto& rows = config::rows;
  // Shrinking the count removes surplus rows with their items; setItem then replaces the items of
  // the remaining ones.
  m_grid->setRowCount(static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const int n = static_cast<int>(i);
    m_grid->setItem(n, 0, textItem(rows[i].path));
    m_grid->setItem(n, 1, textItem(rows[i].addr));
    m_grid->setItem(n, 2, textItem(rows[i].subj));
    m_grid->setItem(n, 3, textItem(rows[i].body));
    m_grid->setItem(n, 4, flagItem(rows[i].show));
    m_grid->setItem(n, 5, flagItem(rows[i].zip));
    m_grid->setItem(n, 6, flagItem(rows[i].multi));
  }
  // A row that is still current is left alone, so callers that want another one select it after
  // this call.
  if (m_grid->currentRow() < 0 && m_grid->rowCount() > 0) m_grid->selectRow(0);
}

int ConfigDialog::currentRow() const {
  const int n = m_grid->currentRow();
  // The limit is the size of config::rows, not of the grid, so the number returned can be used as
  // an index after subtracting 1. No selection gives 0.
  return n >= 0 && static_cast<size_t>(n) < config::rows.size() ? n + 1 : 0;
}

void ConfigDialog::editRow(int row) {
  // Reached with 0 when Modify is pressed while no row is selected.
  if (row == 0) return;
  editWatchRow(row);
  fillRows();
  m_grid->selectRow(row - 1);
}

void ConfigDialog::modeChanged() {
  // The archive fields serve the archive mode only. The group box itself stays enabled: a
  // disabled Qt group box would keep its fields disabled after switching back.
  const bool archive = m_modeArchive->isChecked();
  for (QWidget* o : {static_cast<QWidget*>(m_archive), static_cast<QWidget*>(m_days),
                     static_cast<QWidget*>(m_archivePick), static_cast<QWidget*>(m_cleanUp)})
    o->setEnabled(archive);
}

void ConfigDialog::methodClicked(int method) {
  // The choice is stored first because the call below receives m_temp.method and may replace it.
  m_temp.method = method;
  // Opens the SMTP settings when SMTP has none yet; falls back to Outlook when they stay empty.
  mail::applyMailMethodChoice(m_temp.mailMethod, m_temp.method, false, config::logFile, &m_temp.requireTls);
  showMethod();
}

void ConfigDialog::showMethod() {
  // A method other than 2 or 3 shows as Outlook. The three buttons share a group box, so checking
  // one unchecks the others.
  QRadioButton* o = m_temp.method == 3 ? m_smtp : m_temp.method == 2 ? m_mapi : m_outlook;
  o->setChecked(true);
  m_smtpSettings->setEnabled(m_temp.method == 3);
}

bool ConfigDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_archive && event->type() == QEvent::FocusOut) {
    // Leaving the archive folder for another field of the page checks it, and the focus comes back
    // while it fails. Leaving it for OK (which checks it itself), Cancel, its picker, the mode
    // switch, another page or another window does not.
    const auto reason = static_cast<QFocusEvent*>(event)->reason();
    // Qt has already switched to the new focus widget when FocusOut arrives. It is null when no
    // widget took the focus, and then nothing is checked.
    QWidget* next = QApplication::focusWidget();
    // Moving to the days field runs the check, as that field is on this page; moving to OK does
    // not, as OK belongs to the dialog outside it.
    const bool check = reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && next &&
                       m_optionsPage->isAncestorOf(next) && next != m_archivePick && next != m_modeArchive &&
                       next != m_modeMarker && m_archive->isEnabled();
    // The focus change is still under way here, so the focus is taken back once the event loop
    // runs again. With m_archive as context, the call is dropped if the field is destroyed first.
    if (check && !checkArchiveField()) QTimer::singleShot(0, m_archive, [this] { m_archive->setFocus(); });
  }
  // The event is passed on, so the field still handles its own loss of focus.
  return QDialog::eventFilter(watched, event);
}

bool ConfigDialog::checkArchiveField() {
  return checkArchiveFolder(text::trim(fromQ(m_archive->text())));
}

// Works in two passes: all four texts are checked before any is stored, so a refused number leaves
// m_temp as it was. The first refused field is shown with its text selected, ready to be typed
// over.
bool ConfigDialog::readNumbers() {
  struct Field {
    QLineEdit* edit;
    QLabel* label;
    bool decimals;
  };
  const Field fields[] = {{m_days, m_daysLabel, false},
                          {m_timer, m_timerLabel, true},
                          {m_startup, m_startupLabel, false},
                          {m_delay, m_delayLabel, true}};
  for (const Field& o : fields) {
    if (config::optionNumber(fromQ(o.edit->text()), o.decimals)) continue;
    // The refused field may be on the hidden page, since OK can be pressed from either one.
    m_tabs->setCurrentWidget(m_optionsPage);
    o.edit->setFocus();
    o.edit->selectAll();
    prompt::warning(config::numberRefusal(fromQ(o.label->text()), fromQ(o.edit->text()), o.decimals),
                    msg(config::Msg::Alert));
    return false;
  }
  // The values are read without a test because the loop accepted the same texts. The decimals flag
  // of each call must therefore match its entry in fields.
  m_temp.archiveDelDays = static_cast<long>(*config::optionNumber(fromQ(m_days->text()), false));
  m_temp.timerSec = *config::optionNumber(fromQ(m_timer->text()), true);
  m_temp.delayStartup = static_cast<long>(*config::optionNumber(fromQ(m_startup->text()), false));
  m_temp.delayMsg = *config::optionNumber(fromQ(m_delay->text()), true);
  return true;
}

void ConfigDialog::cleanUpNow() {
  // Days and folder come from the fields, not from m_temp, so the clean-up uses what the user
  // sees, even before OK.
  const std::optional<double> days = config::optionNumber(fromQ(m_days->text()), false);
  if (!days) {
    m_days->setFocus();
    prompt::warning(config::numberRefusal(fromQ(m_daysLabel->text()), fromQ(m_days->text()), false),
                    msg(config::Msg::Alert));
    return;
  }
  // Converting a double too large for an int is undefined, so the number is capped first: 5e9 days
  // becomes 1000000000, which fits.
  cleanUpArchive(text::trim(fromQ(m_archive->text())), static_cast<int>(std::min(*days, 1e9)));
}

void ConfigDialog::accept() {
  // An early return keeps the dialog open. Values already put into m_temp do no harm then, as the
  // next OK writes them again and Cancel drops them.
  if (!readNumbers()) return;
  m_temp.modeChoice = m_modeMarker->isChecked() ? 2 : 1;
  // In marker mode the archive folder is not checked, so an unusable one does not hold up OK.
  if (m_temp.modeChoice == 1 && !checkArchiveField()) {
    m_tabs->setCurrentWidget(m_optionsPage);
    m_archive->setFocus();
    return;
  }
  m_temp.archiveRoot = fromQ(m_archive->text());
  m_temp.dynamicIni = fromQ(m_dynamic->text());
  // A failed write is told to the user inside; the values stay in force for the run either way.
  config::checkOptions(m_temp);
  // The base class closes the dialog, so this comes after the options have been handed over.
  QDialog::accept();
}

void ConfigDialog::reject() {
  // Undoes additions, deletions and edits of rows since the dialog opened. Escape and the window's
  // close button come here too, and m_temp goes away with the dialog.
  config::rows = m_saved;
  QDialog::reject();
}

}  // namespace pw::watch
