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

using config::LOADMESS;
using config::plainMess;
using text::fromQ;
using text::toQ;

namespace {

// A message without its "&" marks and its final ":" (the grid's column headers).
std::string header(int nId) {
  std::string c = plainMess(nId);
  if (!c.empty() && c.back() == ':') c.pop_back();
  return c;
}

bool italian() {
  return text::startsWith(LOADMESS(1), "ITA");
}

QTableWidgetItem* textItem(const std::string& c) {
  auto* o = new QTableWidgetItem(toQ(c));
  o->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  return o;
}

// A flag column: a check mark the user reads, not one to click (the row editor changes flags).
QTableWidgetItem* flagItem(bool l) {
  auto* o = new QTableWidgetItem;
  o->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  o->setCheckState(l ? Qt::Checked : Qt::Unchecked);
  return o;
}

QLineEdit* numberEdit(QWidget* oParent, const char* cName, const std::string& cValue) {
  auto* o = new QLineEdit(toQ(cValue), oParent);
  o->setObjectName(QLatin1String(cName));
  o->setAlignment(Qt::AlignRight);
  o->setFixedWidth(o->fontMetrics().horizontalAdvance(QStringLiteral("00000000")) + 12);
  return o;
}

QPushButton* pickButton(QWidget* oParent, const char* cName, const std::string& cWhat) {
  auto* o = new QPushButton(QStringLiteral("..."), oParent);
  o->setObjectName(QLatin1String(cName));
  // "..." says nothing to a screen reader: the button is named after the choice it opens.
  o->setAccessibleName(toQ(cWhat));
  o->setToolTip(toQ(cWhat));
  o->setAutoDefault(false);
  o->setFixedWidth(o->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 20);
  return o;
}

QLabel* label(QWidget* oParent, const char* cName, const std::string& cText, QWidget* oBuddy) {
  auto* o = new QLabel(toQ(cText), oParent);
  o->setObjectName(QLatin1String(cName));
  o->setBuddy(oBuddy);
  return o;
}

}  // namespace

void CONFDIAG() {
  const bool lWasRunning = MAILSUSPEND(true);
  {
    TConfigDlg oDlg(QApplication::activeModalWidget());
    oDlg.exec();
  }
  if (lWasRunning) MAILSUSPEND(false);
}

void CONFDIAGROW(int nRow) {
  if (nRow > 0 && static_cast<size_t>(nRow) <= config::aRows.size())
    config::aRows.erase(config::aRows.begin() + (nRow - 1));
  if (nRow == 0 || config::aRows.empty()) {
    // Left empty by Cancel, the new row is never scanned and is dropped by the next save.
    config::aRows.push_back(config::WatchRow{});
    CONFMAILROW(static_cast<int>(config::aRows.size()));
  }
}

std::string QVRSELECTARCH(const std::string& cCurrent) {
  const std::string cStart = sys::ESTRAIPATH(QVRTRANWILD(text::trim(cCurrent)));
  std::string cChosen = prompt::prompter().Folder(LOADMESS(126) + " -> " + LOADMESS(127), cStart);
  if (cChosen.empty()) return cCurrent;
  if (cChosen.back() != '/') cChosen += '/';
  return cChosen;
}

// ---- the window ----

TConfigDlg::TConfigDlg(QWidget* oParent) : QDialog(oParent), aSaved(config::aRows), aTemp(config::CONFARRAY()) {
  setObjectName(QStringLiteral("CONFMAIN"));
  setWindowTitle(toQ("Postwarden " + app::cVersion + " - " + LOADMESS(3)));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setSizeGripEnabled(true);

  oTabs = new QTabWidget(this);
  oTabs->setObjectName(QStringLiteral("tabs"));
  oTabs->addTab(BuildRowsPage(), toQ(LOADMESS(3)));
  oOptionsPage = BuildOptionsPage();
  oTabs->addTab(oOptionsPage, toQ(LOADMESS(125)));

  oOk = new QPushButton(QStringLiteral("OK"), this);
  oOk->setObjectName(QStringLiteral("okButton"));
  oOk->setDefault(true);
  oCancel = new QPushButton(toQ(LOADMESS(10)), this);
  oCancel->setObjectName(QStringLiteral("cancelButton"));
  oCancel->setAutoDefault(false);
  connect(oOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(oCancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* oLayout = new QVBoxLayout(this);
  oLayout->addWidget(oTabs, 1);
  auto* oButtons = new QHBoxLayout;
  oButtons->addStretch(1);
  oButtons->addWidget(oOk);
  oButtons->addWidget(oCancel);
  oButtons->addStretch(1);
  oLayout->addLayout(oButtons);

  // Tab order as the dialog reads: the page tabs, the pages, OK, Cancel. The tabs, the pages' controls
  // and the buttons are created in that order; setTabOrder on the tab widget itself would treat it
  // as one compound control and move the pages' controls.
  FillRows();
  resize(sizeHint().expandedTo(QSize(fontMetrics().averageCharWidth() * 140, fontMetrics().height() * 26)));
  oGrid->setFocus();
}

QWidget* TConfigDlg::BuildRowsPage() {
  auto* oPage = new QWidget(this);  // in the dialog from the start: tab order needs one window
  oPage->setObjectName(QStringLiteral("CONFBROW"));
  const auto button = [oPage](const char* cName, int nText, int nTip) {
    auto* o = new QPushButton(toQ(LOADMESS(nText)), oPage);
    o->setObjectName(QLatin1String(cName));
    o->setToolTip(toQ(LOADMESS(nTip)));
    o->setAutoDefault(false);
    return o;
  };
  oModify = button("modifyButton", 230, 154);
  oNew = button("newButton", 231, 152);
  oDelete = button("deleteButton", 232, 153);

  oGrid = new QTableWidget(0, 7, oPage);
  oGrid->setObjectName(QStringLiteral("rowsTable"));
  oGrid->setAccessibleName(toQ(LOADMESS(3)));
  oGrid->setHorizontalHeaderLabels({toQ(header(127)), toQ(header(79)), toQ(header(148)), toQ(header(149)),
                                    toQ(LOADMESS(178)), QStringLiteral("Zip"), QStringLiteral("Multi")});
  oGrid->verticalHeader()->hide();
  oGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  oGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  oGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  oGrid->setTabKeyNavigation(false);
  oGrid->setWordWrap(false);
  oGrid->setStyleSheet(QStringLiteral("QTableView { gridline-color: #d3d3d3; }"));
  // The flag columns as wide as their headers; the four texts share the rest, so every column is in
  // view at any width and scale (a long text is elided, and shown whole in the row editor).
  for (int i = 0; i < 7; ++i)
    oGrid->horizontalHeader()->setSectionResizeMode(i, i < 4 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
  // The chosen row stays marked, in its own colours, while another control has the focus.
  QPalette oPalette = oGrid->palette();
  oPalette.setColor(QPalette::Inactive, QPalette::Highlight, QColor(250, 247, 107));
  oPalette.setColor(QPalette::Inactive, QPalette::HighlightedText, QColor(173, 183, 4));
  oGrid->setPalette(oPalette);

  auto* oTools = new QHBoxLayout;
  oTools->addWidget(oModify);
  oTools->addWidget(oNew);
  oTools->addWidget(oDelete);
  oTools->addStretch(1);
  auto* oLayout = new QVBoxLayout(oPage);
  oLayout->addLayout(oTools);
  oLayout->addWidget(oGrid, 1);
  QWidget::setTabOrder(oModify, oNew);
  QWidget::setTabOrder(oNew, oDelete);
  QWidget::setTabOrder(oDelete, oGrid);

  connect(oGrid, &QTableWidget::cellDoubleClicked, this, [this](int nLine, int) { EditRow(nLine + 1); });
  connect(oModify, &QPushButton::clicked, this, [this] { EditRow(CurrentRow()); });
  connect(oNew, &QPushButton::clicked, this, [this] {
    CONFDIAGROW(0);
    FillRows();
    oGrid->selectRow(oGrid->rowCount() - 1);
    oGrid->setFocus();
  });
  connect(oDelete, &QPushButton::clicked, this, [this] {
    const int nRow = CurrentRow();
    if (nRow == 0) return;
    CONFDIAGROW(nRow);
    FillRows();
    oGrid->selectRow(std::min(nRow, oGrid->rowCount()) - 1);
    oGrid->setFocus();
  });
  return oPage;
}

QWidget* TConfigDlg::BuildOptionsPage() {
  auto* oPage = new QWidget(this);
  oPage->setObjectName(QStringLiteral("CONFOPT"));

  // File handling: the mode, and the archive folder with its clean-up.
  auto* oModeBox = new QGroupBox(toQ(plainMess(53)), oPage);
  oModeBox->setObjectName(QStringLiteral("modeBox"));
  oModeArchive = new QRadioButton(toQ(LOADMESS(126) + " ->"), oModeBox);
  oModeArchive->setObjectName(QStringLiteral("archiveModeRadio"));
  oModeMarker = new QRadioButton(QStringLiteral("+ File.Postwarden"), oModeBox);
  oModeMarker->setObjectName(QStringLiteral("markerModeRadio"));
  (aTemp.nModeChoice == 2 ? oModeMarker : oModeArchive)->setChecked(true);
  auto* oModeLayout = new QVBoxLayout(oModeBox);
  oModeLayout->addWidget(oModeArchive);
  oModeLayout->addWidget(oModeMarker);
  oModeLayout->addStretch(1);

  oArchiveBox = new QGroupBox(toQ(LOADMESS(126)), oPage);
  oArchiveBox->setObjectName(QStringLiteral("archiveBox"));
  // The 50 blanks of room the record carries are for fixed-width fields; a Qt field grows.
  oArchive = new QLineEdit(toQ(text::trim(aTemp.cArchiveRoot)), oArchiveBox);
  oArchive->setObjectName(QStringLiteral("archiveEdit"));
  oArchive->installEventFilter(this);
  QLabel* oArchiveLabel = label(oArchiveBox, "archiveLabel", LOADMESS(127), oArchive);
  oArchivePick = pickButton(oArchiveBox, "archivePickButton", LOADMESS(126) + " -> " + LOADMESS(127));
  oDays = numberEdit(oArchiveBox, "cleanupDaysEdit", std::to_string(aTemp.nArchiveDelDays));
  oDaysLabel = label(oArchiveBox, "cleanupDaysLabel", LOADMESS(128), oDays);
  oCleanUp = new QPushButton(toQ(LOADMESS(233)), oArchiveBox);
  oCleanUp->setObjectName(QStringLiteral("cleanupButton"));
  oCleanUp->setToolTip(toQ(LOADMESS(128)));
  oCleanUp->setAutoDefault(false);
  auto* oArchiveLayout = new QGridLayout(oArchiveBox);
  oArchiveLayout->addWidget(oArchiveLabel, 0, 0);
  oArchiveLayout->addWidget(oArchive, 0, 1);
  oArchiveLayout->addWidget(oArchivePick, 0, 2);
  auto* oDaysRow = new QHBoxLayout;
  oDaysRow->addWidget(oDaysLabel, 1);
  oDaysRow->addWidget(oDays);
  oDaysRow->addWidget(oCleanUp);
  oArchiveLayout->addLayout(oDaysRow, 1, 0, 1, 3);
  oArchiveLayout->setColumnStretch(1, 1);

  auto* oFileRow = new QHBoxLayout;
  oFileRow->addWidget(oModeBox);
  oFileRow->addWidget(oArchiveBox, 1);

  // The dynamic configuration file.
  oDynamic = new QLineEdit(toQ(text::trim(aTemp.cDynamicIni)), oPage);
  oDynamic->setObjectName(QStringLiteral("dynamicIniEdit"));
  QLabel* oDynamicLabel = label(oPage, "dynamicIniLabel", LOADMESS(181), oDynamic);
  oDynamicPick = pickButton(oPage, "dynamicIniPickButton", LOADMESS(181));
  auto* oDynamicRow = new QHBoxLayout;
  oDynamicRow->addWidget(oDynamicLabel);
  oDynamicRow->addWidget(oDynamic, 1);
  oDynamicRow->addWidget(oDynamicPick);

  // Timer and delays.
  oTimer = numberEdit(oPage, "timerEdit", text::numText(aTemp.nTimerSec));
  oTimerLabel = label(oPage, "timerLabel", LOADMESS(21), oTimer);
  oStartup = numberEdit(oPage, "startupDelayEdit", std::to_string(aTemp.nDelayStartup));
  oStartupLabel = label(oPage, "startupDelayLabel", LOADMESS(131), oStartup);
  oDelay = numberEdit(oPage, "mailDelayEdit", text::numText(aTemp.nDelayMsg));
  oDelayLabel = label(oPage, "mailDelayLabel",
                      italian() ? "Ritardo tra i messaggi (secondi)" : "Delay between messages (seconds)", oDelay);
  auto* oNumbers = new QGridLayout;
  oNumbers->addWidget(oTimerLabel, 0, 0);
  oNumbers->addWidget(oTimer, 0, 1);
  oNumbers->addWidget(oStartupLabel, 1, 0);
  oNumbers->addWidget(oStartup, 1, 1);
  oNumbers->addWidget(oDelayLabel, 2, 0);
  oNumbers->addWidget(oDelay, 2, 1);
  oNumbers->setColumnStretch(0, 1);

  // The mail method.
  auto* oMailBox = new QGroupBox(QStringLiteral("E-Mail"), oPage);
  oMailBox->setObjectName(QStringLiteral("mailMethodBox"));
  oOutlook = new QRadioButton(QStringLiteral("Outlook/MAPI"), oMailBox);
  oOutlook->setObjectName(QStringLiteral("mailClientRadio"));
  oMapi = new QRadioButton(QStringLiteral("MAPI"), oMailBox);
  oMapi->setObjectName(QStringLiteral("mapiRadio"));
  oSmtp = new QRadioButton(QStringLiteral("SMTP"), oMailBox);
  oSmtp->setObjectName(QStringLiteral("smtpRadio"));
  oSmtpSettings = new QPushButton(toQ(LOADMESS(138)), oMailBox);
  oSmtpSettings->setObjectName(QStringLiteral("smtpSettingsButton"));
  oSmtpSettings->setAutoDefault(false);
  auto* oMailLayout = new QHBoxLayout(oMailBox);
  oMailLayout->addWidget(oOutlook);
  oMailLayout->addWidget(oMapi);
  oMailLayout->addWidget(oSmtp);
  oMailLayout->addSpacing(12);
  oMailLayout->addWidget(oSmtpSettings);
  oMailLayout->addStretch(1);

  auto* oLayout = new QVBoxLayout(oPage);
  oLayout->addLayout(oFileRow);
  oLayout->addLayout(oDynamicRow);
  oLayout->addLayout(oNumbers);
  oLayout->addWidget(oMailBox);
  oLayout->addStretch(1);

  // Tab order as the page reads.
  QWidget* aOrder[] = {oGrid,        oModeArchive, oModeMarker, oArchive, oArchivePick, oDays, oCleanUp, oDynamic,
                       oDynamicPick, oTimer,       oStartup,    oDelay,   oOutlook,     oMapi, oSmtp,    oSmtpSettings};
  for (size_t i = 1; i < std::size(aOrder); ++i) QWidget::setTabOrder(aOrder[i - 1], aOrder[i]);

  ModeChanged();
  ShowMethod();
  connect(oModeArchive, &QRadioButton::toggled, this, [this] { ModeChanged(); });
  connect(oArchivePick, &QPushButton::clicked, this, [this] {
    oArchive->setText(toQ(QVRSELECTARCH(fromQ(oArchive->text()))));
    oArchive->setFocus();
  });
  connect(oCleanUp, &QPushButton::clicked, this, [this] { CleanUpNow(); });
  connect(oDynamicPick, &QPushButton::clicked, this,
          [this] { oDynamic->setText(toQ(config::GETDYNFILE(text::trim(fromQ(oDynamic->text()))))); });
  connect(oOutlook, &QRadioButton::clicked, this, [this] { MethodClicked(1); });
  connect(oMapi, &QRadioButton::clicked, this, [this] { MethodClicked(2); });
  connect(oSmtp, &QRadioButton::clicked, this, [this] { MethodClicked(3); });
  connect(oSmtpSettings, &QPushButton::clicked, this, [this] {
    mail::MAILERSETTINGS(aTemp.cMailMethod, aTemp.nMethod, true, config::lLogFile, &aTemp.lRequireTls);
    ShowMethod();
  });
  return oPage;
}

void TConfigDlg::FillRows() {
  const auto& aRows = config::aRows;
  oGrid->setRowCount(static_cast<int>(aRows.size()));
  for (size_t i = 0; i < aRows.size(); ++i) {
    const int n = static_cast<int>(i);
    oGrid->setItem(n, 0, textItem(aRows[i].cPath));
    oGrid->setItem(n, 1, textItem(aRows[i].cAddr));
    oGrid->setItem(n, 2, textItem(aRows[i].cSubj));
    oGrid->setItem(n, 3, textItem(aRows[i].cBody));
    oGrid->setItem(n, 4, flagItem(aRows[i].lShow));
    oGrid->setItem(n, 5, flagItem(aRows[i].lZip));
    oGrid->setItem(n, 6, flagItem(aRows[i].lMulti));
  }
  if (oGrid->currentRow() < 0 && oGrid->rowCount() > 0) oGrid->selectRow(0);
}

int TConfigDlg::CurrentRow() const {
  const int n = oGrid->currentRow();
  return n >= 0 && static_cast<size_t>(n) < config::aRows.size() ? n + 1 : 0;
}

void TConfigDlg::EditRow(int nRow) {
  if (nRow == 0) return;
  CONFMAILROW(nRow);
  FillRows();
  oGrid->selectRow(nRow - 1);
}

void TConfigDlg::ModeChanged() {
  // The archive fields serve the archive mode only. The group box itself stays enabled: a
  // disabled Qt group box would keep its fields disabled after switching back.
  const bool lArchive = oModeArchive->isChecked();
  for (QWidget* o : {static_cast<QWidget*>(oArchive), static_cast<QWidget*>(oDays), static_cast<QWidget*>(oArchivePick),
                     static_cast<QWidget*>(oCleanUp)})
    o->setEnabled(lArchive);
}

void TConfigDlg::MethodClicked(int nMethod) {
  aTemp.nMethod = nMethod;
  // Opens the SMTP settings when SMTP has none yet; falls back to Outlook when they stay empty.
  mail::MAILERSETTINGS(aTemp.cMailMethod, aTemp.nMethod, false, config::lLogFile, &aTemp.lRequireTls);
  ShowMethod();
}

void TConfigDlg::ShowMethod() {
  QRadioButton* o = aTemp.nMethod == 3 ? oSmtp : aTemp.nMethod == 2 ? oMapi : oOutlook;
  o->setChecked(true);
  oSmtpSettings->setEnabled(aTemp.nMethod == 3);
}

bool TConfigDlg::eventFilter(QObject* oWatched, QEvent* oEvent) {
  if (oWatched == oArchive && oEvent->type() == QEvent::FocusOut) {
    // Leaving the archive folder for another field of the page checks it, and the focus comes back
    // while it fails. Leaving it for OK (which checks it itself), Cancel, its picker, the mode
    // switch, another page or another window does not.
    const auto eReason = static_cast<QFocusEvent*>(oEvent)->reason();
    QWidget* oNext = QApplication::focusWidget();
    const bool lCheck = eReason != Qt::ActiveWindowFocusReason && eReason != Qt::PopupFocusReason && oNext &&
                        oOptionsPage->isAncestorOf(oNext) && oNext != oArchivePick && oNext != oModeArchive &&
                        oNext != oModeMarker && oArchive->isEnabled();
    if (lCheck && !CheckArchiveField()) QTimer::singleShot(0, oArchive, [this] { oArchive->setFocus(); });
  }
  return QDialog::eventFilter(oWatched, oEvent);
}

bool TConfigDlg::CheckArchiveField() {
  return CHECKARCHIVE(text::trim(fromQ(oArchive->text())));
}

bool TConfigDlg::ReadNumbers() {
  struct Field {
    QLineEdit* oEdit;
    QLabel* oLabel;
    bool lDecimals;
  };
  const Field aFields[] = {{oDays, oDaysLabel, false},
                           {oTimer, oTimerLabel, true},
                           {oStartup, oStartupLabel, false},
                           {oDelay, oDelayLabel, true}};
  for (const Field& o : aFields) {
    if (config::optionNumber(fromQ(o.oEdit->text()), o.lDecimals)) continue;
    oTabs->setCurrentWidget(oOptionsPage);
    o.oEdit->setFocus();
    o.oEdit->selectAll();
    prompt::MSGALERT(config::numberRefusal(fromQ(o.oLabel->text()), fromQ(o.oEdit->text()), o.lDecimals), LOADMESS(8));
    return false;
  }
  aTemp.nArchiveDelDays = static_cast<long>(*config::optionNumber(fromQ(oDays->text()), false));
  aTemp.nTimerSec = *config::optionNumber(fromQ(oTimer->text()), true);
  aTemp.nDelayStartup = static_cast<long>(*config::optionNumber(fromQ(oStartup->text()), false));
  aTemp.nDelayMsg = *config::optionNumber(fromQ(oDelay->text()), true);
  return true;
}

void TConfigDlg::CleanUpNow() {
  const std::optional<double> nDays = config::optionNumber(fromQ(oDays->text()), false);
  if (!nDays) {
    oDays->setFocus();
    prompt::MSGALERT(config::numberRefusal(fromQ(oDaysLabel->text()), fromQ(oDays->text()), false), LOADMESS(8));
    return;
  }
  DELARCHIVE(text::trim(fromQ(oArchive->text())), static_cast<int>(std::min(*nDays, 1e9)));
}

void TConfigDlg::accept() {
  if (!ReadNumbers()) return;
  aTemp.nModeChoice = oModeMarker->isChecked() ? 2 : 1;
  if (aTemp.nModeChoice == 1 && !CheckArchiveField()) {
    oTabs->setCurrentWidget(oOptionsPage);
    oArchive->setFocus();
    return;
  }
  aTemp.cArchiveRoot = fromQ(oArchive->text());
  aTemp.cDynamicIni = fromQ(oDynamic->text());
  // A failed write is told to the user inside; the values stay in force for the run either way.
  config::CONFDIAGOK(aTemp);
  QDialog::accept();
}

void TConfigDlg::reject() {
  config::aRows = aSaved;
  QDialog::reject();
}

}  // namespace pw::watch
