#include "ui/config/RowDlg.h"

#include "config/Msg.h"
#include "base/App.h"
#include "base/Prompt.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "mail/AddressCheck.h"
#include "mail/Dispatch.h"
#include "watch/Templates.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

namespace pw::watch {

using config::LOADMESS;
using config::plainMess;
using text::fromQ;
using text::toQ;

namespace {

// Leading blanks, tabs and line breaks and trailing blanks go: how an edited field is stored.
std::string trimEdit(const std::string& c) {
  const size_t nStart = c.find_first_not_of(" \t\r\n");
  if (nStart == std::string::npos) return "";
  const size_t nEnd = c.find_last_not_of(' ');
  return c.substr(nStart, nEnd + 1 - nStart);
}

std::string rtrimBlanks(const std::string& c) {
  const size_t nEnd = c.find_last_not_of(' ');
  return nEnd == std::string::npos ? "" : c.substr(0, nEnd + 1);
}

mail::AddrPair blankPair() {
  return {std::string(50, ' '), std::string(254, ' ')};
}

bool validRow(int nRow) {
  return nRow >= 1 && static_cast<size_t>(nRow) <= config::aRows.size();
}

}  // namespace

RowEditRecord rowEditRecord(const config::WatchRow& oRow) {
  RowEditRecord a;
  a.cPath = oRow.cPath;
  a.aPairs = mail::CADDRTOAADDR(oRow.cAddr);
  a.cSubj = oRow.cSubj;
  a.cBody = CBODYTOCONF(oRow.cBody);
  a.lShow = oRow.lShow;
  a.lZip = oRow.lZip;
  a.lMulti = oRow.lMulti;
  return a;
}

void CONFMAILROW(int nRow) {
  if (!validRow(nRow)) return;
  TRowDlg oDlg(nRow, QApplication::activeModalWidget());
  oDlg.exec();
}

void CONFADDRROW(int nRow, std::vector<mail::AddrPair>& aPairs) {
  if (nRow > 0 && static_cast<size_t>(nRow) <= aPairs.size()) aPairs.erase(aPairs.begin() + (nRow - 1));
  if (nRow == 0 || aPairs.empty()) aPairs.push_back(blankPair());
}

void CONFROWOK(RowEditRecord& aTemp, int nRow) {
  if (!validRow(nRow)) return;
  const std::string cAddr = mail::AADDRTOCADDR(aTemp.aPairs);
  if (cAddr.empty()) aTemp.lShow = true;  // nobody to send it to: the user must see it
  config::WatchRow& o = config::aRows[static_cast<size_t>(nRow - 1)];
  o.cPath = trimEdit(aTemp.cPath);
  o.cAddr = cAddr;
  o.cSubj = trimEdit(aTemp.cSubj);
  o.cBody = CONFTOCBODY(aTemp.cBody);
  o.lShow = aTemp.lShow;
  o.lZip = aTemp.lZip;
  o.lMulti = aTemp.lMulti;
}

std::string QVRSELECTWILD(const std::string& cCurrent) {
  const std::string cFolder = sys::ESTRAIPATH(cCurrent);
  const std::string cFile = cCurrent.substr(cFolder.size());
  std::string cExt;
  const size_t nDot = cFile.rfind('.');
  if (nDot != std::string::npos && nDot + 1 < cFile.size()) cExt = text::upper(text::trim(cFile.substr(nDot + 1)));

  std::string cChosen = prompt::prompter().Folder(LOADMESS(179), cFolder);
  if (cChosen.empty()) return cCurrent;
  if (cChosen.back() != '/') cChosen += '/';

  std::string cAnswer = cExt;
  if (!prompt::prompter().Input(LOADMESS(12), LOADMESS(180), cAnswer)) return cCurrent;
  const std::string cType = text::trim(cAnswer);
  return cChosen + (cType.empty() || cType[0] == '*' ? std::string("*") : "*." + cType);
}

// ---- the window ----

TRowDlg::TRowDlg(int nRowIn, QWidget* oParent) : QDialog(oParent), nRow(nRowIn) {
  if (validRow(nRow)) aTemp = rowEditRecord(config::aRows[static_cast<size_t>(nRow - 1)]);
  if (aTemp.aPairs.empty()) aTemp.aPairs.push_back(blankPair());
  Build();
}

void TRowDlg::Build() {
  setObjectName(QStringLiteral("CONFROW"));
  setWindowTitle(toQ("Postwarden - " + LOADMESS(3)));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setSizeGripEnabled(true);

  auto* oLayout = new QGridLayout(this);
  const auto label = [this](const char* cName, const std::string& cText, QWidget* oBuddy) {
    auto* o = new QLabel(toQ(cText), this);
    o->setObjectName(QLatin1String(cName));
    o->setBuddy(oBuddy);
    return o;
  };
  const auto button = [this](const char* cName, const std::string& cText, const std::string& cTip) {
    auto* o = new QPushButton(toQ(cText), this);
    o->setObjectName(QLatin1String(cName));
    o->setToolTip(toQ(cTip));
    o->setAutoDefault(false);
    return o;
  };

  // Created in reading order, which is also the tab order.
  oPath = new QLineEdit(toQ(aTemp.cPath), this);
  oPath->setObjectName(QStringLiteral("folderEdit"));
  oPath->setMinimumWidth(oPath->fontMetrics().averageCharWidth() * 50);
  QLabel* oPathLabel = label("folderLabel", LOADMESS(127), oPath);
  oPick = button("folderPickButton", "...", LOADMESS(179));
  oPick->setAccessibleName(toQ(LOADMESS(179)));
  oPick->setFixedWidth(oPick->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 20);
  oZip = new QCheckBox(QStringLiteral("Zip"), this);
  oZip->setObjectName(QStringLiteral("zipCheck"));
  oZip->setChecked(aTemp.lZip);
  oMulti = new QCheckBox(QStringLiteral("Multi"), this);
  oMulti->setObjectName(QStringLiteral("multiCheck"));
  oMulti->setChecked(aTemp.lMulti);

  oGrid = new QTableWidget(0, 2, this);
  oGrid->setObjectName(QStringLiteral("recipientsTable"));
  QLabel* oToLabel = label("recipientsLabel", LOADMESS(79), oGrid);
  oGrid->setHorizontalHeaderLabels({toQ(plainMess(140)), toQ(plainMess(141))});
  oGrid->verticalHeader()->hide();
  oGrid->horizontalHeader()->setStretchLastSection(true);
  oGrid->setColumnWidth(0, 170);
  oGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  oGrid->setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::DoubleClicked |
                         QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  oGrid->setStyleSheet(QStringLiteral("QTableView { gridline-color: #d3d3d3; }"));
  oGrid->setTabKeyNavigation(false);  // Tab leaves the grid, as in every other field
  oGrid->setMinimumHeight(oGrid->fontMetrics().height() * 7);
  oAddPair = button("addRecipientButton", LOADMESS(231), LOADMESS(152));
  oDelPair = button("deleteRecipientButton", LOADMESS(232), LOADMESS(153));

  oSubj = new QLineEdit(toQ(aTemp.cSubj), this);
  oSubj->setObjectName(QStringLiteral("subjectEdit"));
  QLabel* oSubjLabel = label("subjectLabel", LOADMESS(148), oSubj);

  oBody = new QPlainTextEdit(this);
  oBody->setObjectName(QStringLiteral("bodyEdit"));
  // The edit form's padding is room for a fixed-width field; a Qt editor grows as the user types.
  oBody->setPlainText(toQ(text::replaceAll(rtrimBlanks(aTemp.cBody), "\r\n", "\n")));
  oBody->setTabChangesFocus(true);
  oBody->setMinimumHeight(oBody->fontMetrics().height() * 5);
  QLabel* oBodyLabel = label("bodyLabel", LOADMESS(149), oBody);
  oHelp = button("bodyHelpButton", LOADMESS(84), LOADMESS(84));

  oShow = new QCheckBox(toQ(LOADMESS(178)), this);
  oShow->setObjectName(QStringLiteral("showCheck"));
  oShow->setChecked(aTemp.lShow);

  oOk = new QPushButton(QStringLiteral("OK"), this);
  oOk->setObjectName(QStringLiteral("okButton"));
  oOk->setDefault(true);
  oCancel = new QPushButton(toQ(LOADMESS(10)), this);
  oCancel->setObjectName(QStringLiteral("cancelButton"));
  oCancel->setAutoDefault(false);

  // Row 0: path, picker, Zip, Multi.
  oLayout->addWidget(oPathLabel, 0, 0);
  auto* oPathRow = new QHBoxLayout;
  oPathRow->addWidget(oPath, 1);
  oPathRow->addWidget(oPick);
  oPathRow->addSpacing(8);
  oPathRow->addWidget(oZip);
  oPathRow->addWidget(oMulti);
  oLayout->addLayout(oPathRow, 0, 1);
  // Row 1: recipients, with their buttons under the label.
  auto* oToColumn = new QVBoxLayout;
  oToColumn->addWidget(oToLabel);
  oToColumn->addWidget(oAddPair);
  oToColumn->addWidget(oDelPair);
  oToColumn->addStretch(1);
  oLayout->addLayout(oToColumn, 1, 0);
  oLayout->addWidget(oGrid, 1, 1);
  // Rows 2 and 3: subject and body, the help under the body's label.
  oLayout->addWidget(oSubjLabel, 2, 0);
  oLayout->addWidget(oSubj, 2, 1);
  auto* oBodyColumn = new QVBoxLayout;
  oBodyColumn->addWidget(oBodyLabel);
  oBodyColumn->addWidget(oHelp);
  oBodyColumn->addStretch(1);
  oLayout->addLayout(oBodyColumn, 3, 0);
  oLayout->addWidget(oBody, 3, 1);
  oLayout->addWidget(oShow, 4, 0, 1, 2);
  auto* oButtons = new QHBoxLayout;
  oButtons->addStretch(1);
  oButtons->addWidget(oOk);
  oButtons->addWidget(oCancel);
  oButtons->addStretch(1);
  oLayout->addLayout(oButtons, 5, 0, 1, 2);
  oLayout->setRowStretch(1, 3);
  oLayout->setRowStretch(3, 2);
  oLayout->setColumnStretch(1, 1);

  QWidget::setTabOrder(oPath, oPick);
  QWidget::setTabOrder(oPick, oZip);
  QWidget::setTabOrder(oZip, oMulti);
  QWidget::setTabOrder(oMulti, oGrid);
  QWidget::setTabOrder(oGrid, oAddPair);
  QWidget::setTabOrder(oAddPair, oDelPair);
  QWidget::setTabOrder(oDelPair, oSubj);
  QWidget::setTabOrder(oSubj, oBody);
  QWidget::setTabOrder(oBody, oHelp);
  QWidget::setTabOrder(oHelp, oShow);
  QWidget::setTabOrder(oShow, oOk);
  QWidget::setTabOrder(oOk, oCancel);

  FillGrid();
  UpdateOk();

  connect(oPath, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
  connect(oPick, &QPushButton::clicked, this, [this] {
    oPath->setText(toQ(QVRSELECTWILD(fromQ(oPath->text()))));
    UpdateOk();
  });
  connect(oAddPair, &QPushButton::clicked, this, [this] {
    CommitGridEdit();
    CONFADDRROW(0, aTemp.aPairs);
    FillGrid();
    oGrid->setCurrentCell(oGrid->rowCount() - 1, 0);
    oGrid->setFocus();
  });
  connect(oDelPair, &QPushButton::clicked, this, [this] {
    CommitGridEdit();
    const int nLine = oGrid->currentRow();
    if (nLine < 0) return;
    CONFADDRROW(nLine + 1, aTemp.aPairs);
    FillGrid();
    oGrid->setCurrentCell(std::min(nLine, oGrid->rowCount() - 1), 0);
  });
  connect(oHelp, &QPushButton::clicked, this, [] { MSGBODYHELP(); });
  connect(oGrid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* o) { PairEdited(o); });
  connect(oCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(oOk, &QPushButton::clicked, this, &QDialog::accept);

  resize(sizeHint().expandedTo(QSize(fontMetrics().averageCharWidth() * 100, 0)));
  oGrid->setFocus();
}

void TRowDlg::FillGrid() {
  lFilling = true;
  oGrid->setRowCount(static_cast<int>(aTemp.aPairs.size()));
  for (size_t i = 0; i < aTemp.aPairs.size(); ++i) {
    const int n = static_cast<int>(i);
    oGrid->setItem(n, 0, new QTableWidgetItem(toQ(text::rtrim(aTemp.aPairs[i].cName))));
    oGrid->setItem(n, 1, new QTableWidgetItem(toQ(text::rtrim(aTemp.aPairs[i].cEmail))));
  }
  lFilling = false;
}

void TRowDlg::PairEdited(QTableWidgetItem* oItem) {
  if (lFilling || !oItem) return;
  const size_t nPair = static_cast<size_t>(oItem->row());
  if (nPair >= aTemp.aPairs.size()) return;
  const std::string c = fromQ(oItem->text());
  if (oItem->column() == 0) {
    aTemp.aPairs[nPair].cName = c;
    return;
  }
  // The address is repaired (the user is told when it changed or looks doubtful) and shown repaired.
  aTemp.aPairs[nPair].cEmail = mail::CHECKEMAIL(c);
  lFilling = true;
  oItem->setText(toQ(text::rtrim(aTemp.aPairs[nPair].cEmail)));
  lFilling = false;
}

void TRowDlg::CommitGridEdit() {
  // A cell still being edited (Enter pressed, or OK reached by keyboard) is stored first: taking
  // the focus from its editor commits it.
  QWidget* oFocus = QApplication::focusWidget();
  if (oFocus && oFocus != oGrid && oGrid->isAncestorOf(oFocus)) oGrid->setFocus();
}

void TRowDlg::UpdateOk() {
  oOk->setEnabled(!text::isBlank(fromQ(oPath->text())));
}

void TRowDlg::accept() {
  CommitGridEdit();
  if (text::isBlank(fromQ(oPath->text()))) return;  // a blank path cannot be confirmed
  aTemp.cPath = fromQ(oPath->text());
  aTemp.cSubj = fromQ(oSubj->text());
  aTemp.cBody = text::replaceAll(fromQ(oBody->toPlainText()), "\n", "\r\n");
  aTemp.lShow = oShow->isChecked();
  aTemp.lZip = oZip->isChecked();
  aTemp.lMulti = oMulti->isChecked();
  CONFROWOK(aTemp, nRow);
  QDialog::accept();
}

}  // namespace pw::watch
