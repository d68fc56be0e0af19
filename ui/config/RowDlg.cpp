/*
 * Edits one entry of config::rows through a working copy, so the shared list stays unchanged until
 * the user confirms. editWatchRow opens the window, whose constructor fills m_temp from the row
 * before build makes the widgets from it. While it is open, the recipient pairs in m_temp follow
 * the grid edit by edit, whereas path, subject, body and check boxes are read only in accept.
 * accept hands the copy to storeRow, the one function here that writes to the list. Row and pair
 * numbers given to the plain functions are 1-based; grid lines and vector indexes are 0-based.
 */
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

using config::msg;
using config::plainMess;
using text::fromQ;
using text::toQ;

namespace {

// Leading blanks, tabs and line breaks and trailing blanks go: how an edited field is stored.
std::string trimEdit(const std::string& c) {
  // For a space, a tab, "Invoice" and two spaces, start is 2 and end is 8, so 8 + 1 - 2 = 7
  // characters are kept. The second search cannot fail, because the character at start is itself
  // not a blank. Only spaces are cut at the end, so a trailing line break stays.
  const size_t start = c.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  const size_t end = c.find_last_not_of(' ');
  return c.substr(start, end + 1 - start);
}

// Cuts spaces only: line breaks at the end of a body survive. Text made of nothing but spaces
// becomes empty.
std::string rtrimBlanks(const std::string& c) {
  const size_t end = c.find_last_not_of(' ');
  return end == std::string::npos ? "" : c.substr(0, end + 1);
}

// Both fields are padded with spaces rather than empty, so code that shows or tests a pair has to
// trim it first, as fillGrid does.
mail::AddrPair blankPair() {
  return {std::string(50, ' '), std::string(254, ' ')};
}

// The lower bound is tested before the cast, since a negative number turned into size_t would
// become a huge value.
bool validRow(int row) {
  return row >= 1 && static_cast<size_t>(row) <= config::rows.size();
}

}  // namespace

RowEditRecord rowEditRecord(const config::WatchRow& row) {
  RowEditRecord a;
  a.path = row.path;
  a.pairs = mail::parseAddressList(row.addr);
  a.subj = row.subj;
  a.body = bodyToEditText(row.body);
  a.show = row.show;
  a.zip = row.zip;
  a.multi = row.multi;
  return a;
}

void editWatchRow(int row) {
  if (!validRow(row)) return;
  // The active modal window becomes the parent, so the editor stays in front of the dialog it was
  // opened from. The result of exec is not needed, because accept has already stored the row by
  // the time it returns.
  RowDialog dlg(row, QApplication::activeModalWidget());
  dlg.exec();
}

void changeAddressPairs(int row, std::vector<mail::AddrPair>& pairs) {
  // A number beyond the end removes nothing. Removing the only pair empties the list, and the next
  // line then puts a blank pair in its place, so the grid has at least one line to type in.
  if (row > 0 && static_cast<size_t>(row) <= pairs.size()) pairs.erase(pairs.begin() + (row - 1));
  if (row == 0 || pairs.empty()) pairs.push_back(blankPair());
}

void storeRow(RowEditRecord& temp, int row) {
  if (!validRow(row)) return;
  const std::string addr = mail::addressListText(temp.pairs);
  // Has to come before show is copied into the row below. temp is changed as well, so the caller's
  // copy agrees with what was stored.
  if (addr.empty()) temp.show = true;  // nobody to send it to: the user must see it
  config::WatchRow& o = config::rows[static_cast<size_t>(row - 1)];
  o.path = trimEdit(temp.path);
  o.addr = addr;
  o.subj = trimEdit(temp.subj);
  o.body = editTextToBody(temp.body);
  o.show = temp.show;
  o.zip = temp.zip;
  o.multi = temp.multi;
}

std::string chooseWatchPattern(const std::string& current) {
  const std::string folder = sys::folderOf(current);
  // Relies on folder being the leading part of current; what follows it is the file pattern.
  const std::string file = current.substr(folder.size());
  std::string ext;
  const size_t dot = file.rfind('.');
  // The extension is what follows the last dot, in upper case: a pattern ending in "*.pdf" offers
  // "PDF". A name without a dot, or ending in one, offers an empty answer.
  if (dot != std::string::npos && dot + 1 < file.size()) ext = text::upper(text::trim(file.substr(dot + 1)));

  std::string chosen = prompt::prompter().folder(msg(config::Msg::SelectWatchedFolder), folder);
  if (chosen.empty()) return current;
  if (chosen.back() != '/') chosen += '/';

  std::string answer = ext;
  if (!prompt::prompter().input(msg(config::Msg::SelectAnOption), msg(config::Msg::SelectFileType), answer))
    return current;
  const std::string type = text::trim(answer);
  return chosen + (type.empty() || type[0] == '*' ? std::string("*") : "*." + type);
}

// ---- the window ----

RowDialog::RowDialog(int rowIn, QWidget* parent) : QDialog(parent), m_row(rowIn) {
  // m_temp must be complete before build runs, as the widgets take their first contents from it.
  if (validRow(m_row)) m_temp = rowEditRecord(config::rows[static_cast<size_t>(m_row - 1)]);
  if (m_temp.pairs.empty()) m_temp.pairs.push_back(blankPair());
  build();
}

void RowDialog::build() {
  setObjectName(QStringLiteral("CONFROW"));
  setWindowTitle(toQ("Postwarden - " + msg(config::Msg::Configuration)));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setSizeGripEnabled(true);

  auto* layout = new QGridLayout(this);
  const auto label = [this](const char* name, const std::string& text, QWidget* buddy) {
    auto* o = new QLabel(toQ(text), this);
    o->setObjectName(QLatin1String(name));
    o->setBuddy(buddy);
    return o;
  };
  const auto button = [this](const char* name, const std::string& text, const std::string& tip) {
    auto* o = new QPushButton(toQ(text), this);
    o->setObjectName(QLatin1String(name));
    o->setToolTip(toQ(tip));
    // Push buttons in a dialog are auto-default unless told otherwise, and would then take the
    // Enter key from OK when focused.
    o->setAutoDefault(false);
    return o;
  };

  // Created in reading order, which is also the tab order.
  m_path = new QLineEdit(toQ(m_temp.path), this);
  m_path->setObjectName(QStringLiteral("folderEdit"));
  m_path->setMinimumWidth(m_path->fontMetrics().averageCharWidth() * 50);
  QLabel* pathLabel = label("folderLabel", msg(config::Msg::Path), m_path);
  m_pick = button("folderPickButton", "...", msg(config::Msg::SelectWatchedFolder));
  m_pick->setAccessibleName(toQ(msg(config::Msg::SelectWatchedFolder)));
  m_pick->setFixedWidth(m_pick->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 20);
  m_zip = new QCheckBox(QStringLiteral("Zip"), this);
  m_zip->setObjectName(QStringLiteral("zipCheck"));
  m_zip->setChecked(m_temp.zip);
  m_multi = new QCheckBox(QStringLiteral("Multi"), this);
  m_multi->setObjectName(QStringLiteral("multiCheck"));
  m_multi->setChecked(m_temp.multi);

  m_grid = new QTableWidget(0, 2, this);
  m_grid->setObjectName(QStringLiteral("recipientsTable"));
  QLabel* toLabel = label("recipientsLabel", msg(config::Msg::To), m_grid);
  m_grid->setHorizontalHeaderLabels({toQ(plainMess(config::Msg::Name)), toQ(plainMess(config::Msg::EmailAddress))});
  m_grid->verticalHeader()->hide();
  m_grid->horizontalHeader()->setStretchLastSection(true);
  m_grid->setColumnWidth(0, 170);
  m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
  m_grid->setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::DoubleClicked |
                          QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  m_grid->setStyleSheet(QStringLiteral("QTableView { gridline-color: #d3d3d3; }"));
  m_grid->setTabKeyNavigation(false);  // Tab leaves the grid, as in every other field
  m_grid->setMinimumHeight(m_grid->fontMetrics().height() * 7);
  m_addPair = button("addRecipientButton", msg(config::Msg::New), msg(config::Msg::AddRow));
  m_delPair = button("deleteRecipientButton", msg(config::Msg::Delete), msg(config::Msg::DeleteSelectedRow));

  m_subj = new QLineEdit(toQ(m_temp.subj), this);
  m_subj->setObjectName(QStringLiteral("subjectEdit"));
  QLabel* subjLabel = label("subjectLabel", msg(config::Msg::Subject), m_subj);

  m_body = new QPlainTextEdit(this);
  m_body->setObjectName(QStringLiteral("bodyEdit"));
  // The edit form's padding is room for a fixed-width field; a Qt editor grows as the user types.
  m_body->setPlainText(toQ(text::replaceAll(rtrimBlanks(m_temp.body), "\r\n", "\n")));
  m_body->setTabChangesFocus(true);
  m_body->setMinimumHeight(m_body->fontMetrics().height() * 5);
  QLabel* bodyLabel = label("bodyLabel", msg(config::Msg::Body), m_body);
  m_help = button("bodyHelpButton", msg(config::Msg::Help), msg(config::Msg::Help));

  m_show = new QCheckBox(toQ(msg(config::Msg::ShowBeforeSending)), this);
  m_show->setObjectName(QStringLiteral("showCheck"));
  m_show->setChecked(m_temp.show);

  m_ok = new QPushButton(QStringLiteral("OK"), this);
  m_ok->setObjectName(QStringLiteral("okButton"));
  m_ok->setDefault(true);
  m_cancel = new QPushButton(toQ(msg(config::Msg::Cancel)), this);
  m_cancel->setObjectName(QStringLiteral("cancelButton"));
  m_cancel->setAutoDefault(false);

  // Row 0: path, picker, Zip, Multi.
  layout->addWidget(pathLabel, 0, 0);
  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(m_path, 1);
  pathRow->addWidget(m_pick);
  pathRow->addSpacing(8);
  pathRow->addWidget(m_zip);
  pathRow->addWidget(m_multi);
  layout->addLayout(pathRow, 0, 1);
  // Row 1: recipients, with their buttons under the label.
  auto* toColumn = new QVBoxLayout;
  toColumn->addWidget(toLabel);
  toColumn->addWidget(m_addPair);
  toColumn->addWidget(m_delPair);
  toColumn->addStretch(1);
  layout->addLayout(toColumn, 1, 0);
  layout->addWidget(m_grid, 1, 1);
  // Rows 2 and 3: subject and body, the help under the body's label.
  layout->addWidget(subjLabel, 2, 0);
  layout->addWidget(m_subj, 2, 1);
  auto* bodyColumn = new QVBoxLayout;
  bodyColumn->addWidget(bodyLabel);
  bodyColumn->addWidget(m_help);
  bodyColumn->addStretch(1);
  layout->addLayout(bodyColumn, 3, 0);
  layout->addWidget(m_body, 3, 1);
  layout->addWidget(m_show, 4, 0, 1, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_ok);
  buttons->addWidget(m_cancel);
  buttons->addStretch(1);
  layout->addLayout(buttons, 5, 0, 1, 2);
  // Spare height goes to the recipients and the body in the ratio 3 to 2; the other lines keep
  // their natural height.
  layout->setRowStretch(1, 3);
  layout->setRowStretch(3, 2);
  layout->setColumnStretch(1, 1);

  // Each call puts the second widget directly after the first, so the chain has to be built from
  // front to back. A new field needs a link on both sides.
  QWidget::setTabOrder(m_path, m_pick);
  QWidget::setTabOrder(m_pick, m_zip);
  QWidget::setTabOrder(m_zip, m_multi);
  QWidget::setTabOrder(m_multi, m_grid);
  QWidget::setTabOrder(m_grid, m_addPair);
  QWidget::setTabOrder(m_addPair, m_delPair);
  QWidget::setTabOrder(m_delPair, m_subj);
  QWidget::setTabOrder(m_subj, m_body);
  QWidget::setTabOrder(m_body, m_help);
  QWidget::setTabOrder(m_help, m_show);
  QWidget::setTabOrder(m_show, m_ok);
  QWidget::setTabOrder(m_ok, m_cancel);

  // Both calls need widgets created above, the grid for one and the path field and OK button for
  // the other.
  fillGrid();
  updateOk();

  connect(m_path, &QLineEdit::textChanged, this, [this] { updateOk(); });
  connect(m_pick, &QPushButton::clicked, this, [this] {
    m_path->setText(toQ(chooseWatchPattern(fromQ(m_path->text()))));
    updateOk();
  });
  connect(m_addPair, &QPushButton::clicked, this, [this] {
    // Stores the open cell before fillGrid replaces the items, otherwise the text being typed
    // would be lost.
    commitGridEdit();
    changeAddressPairs(0, m_temp.pairs);
    fillGrid();
    m_grid->setCurrentCell(m_grid->rowCount() - 1, 0);
    m_grid->setFocus();
  });
  connect(m_delPair, &QPushButton::clicked, this, [this] {
    commitGridEdit();
    const int line = m_grid->currentRow();
    if (line < 0) return;
    changeAddressPairs(line + 1, m_temp.pairs);
    fillGrid();
    m_grid->setCurrentCell(std::min(line, m_grid->rowCount() - 1), 0);
  });
  connect(m_help, &QPushButton::clicked, this, [] { showBodyHelp(); });
  connect(m_grid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* o) { pairEdited(o); });
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  // accept is virtual, so the click runs RowDialog::accept even though the base class is named
  // here.
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);

  resize(sizeHint().expandedTo(QSize(fontMetrics().averageCharWidth() * 100, 0)));
  m_grid->setFocus();
}

void RowDialog::fillGrid() {
  // setItem raises itemChanged, which would send each address through pairEdited and its check as
  // if the user had typed it. The flag holds that off until the grid is full.
  m_filling = true;
  m_grid->setRowCount(static_cast<int>(m_temp.pairs.size()));
  for (size_t i = 0; i < m_temp.pairs.size(); ++i) {
    const int n = static_cast<int>(i);
    m_grid->setItem(n, 0, new QTableWidgetItem(toQ(text::rtrim(m_temp.pairs[i].name))));
    m_grid->setItem(n, 1, new QTableWidgetItem(toQ(text::rtrim(m_temp.pairs[i].email))));
  }
  m_filling = false;
}

// Keeps m_temp.pairs in step with the grid, where line n shows pair n. Names are taken as typed;
// only addresses are checked.
void RowDialog::pairEdited(QTableWidgetItem* item) {
  if (m_filling || !item) return;
  const size_t pair = static_cast<size_t>(item->row());
  if (pair >= m_temp.pairs.size()) return;
  const std::string c = fromQ(item->text());
  if (item->column() == 0) {
    m_temp.pairs[pair].name = c;
    return;
  }
  // The address is repaired (the user is told when it changed or looks doubtful) and shown repaired.
  m_temp.pairs[pair].email = mail::checkAddress(c);
  // setText raises itemChanged again; without the flag the repaired address would be checked a
  // second time from within this call.
  m_filling = true;
  item->setText(toQ(text::rtrim(m_temp.pairs[pair].email)));
  m_filling = false;
}

void RowDialog::commitGridEdit() {
  // A cell still being edited (Enter pressed, or OK reached by keyboard) is stored first: taking
  // the focus from its editor commits it.
  QWidget* focus = QApplication::focusWidget();
  // The commit arrives through itemChanged and pairEdited before setFocus returns, so callers can
  // use m_temp.pairs straight away.
  if (focus && focus != m_grid && m_grid->isAncestorOf(focus)) m_grid->setFocus();
}

void RowDialog::updateOk() {
  m_ok->setEnabled(!text::isBlank(fromQ(m_path->text())));
}

void RowDialog::accept() {
  // Comes first because the pairs are not collected below: they are already in m_temp, apart from
  // a cell still open.
  commitGridEdit();
  if (text::isBlank(fromQ(m_path->text()))) return;  // a blank path cannot be confirmed
  m_temp.path = fromQ(m_path->text());
  m_temp.subj = fromQ(m_subj->text());
  // The editor works with bare line feeds, so the CR LF pairs removed when the body was loaded are
  // put back here.
  m_temp.body = text::replaceAll(fromQ(m_body->toPlainText()), "\n", "\r\n");
  m_temp.show = m_show->isChecked();
  m_temp.zip = m_zip->isChecked();
  m_temp.multi = m_multi->isChecked();
  // The row is written before the dialog closes, so it is up to date when exec returns to
  // editWatchRow.
  storeRow(m_temp, m_row);
  QDialog::accept();
}

}  // namespace pw::watch
