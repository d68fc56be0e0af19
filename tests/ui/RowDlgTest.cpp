// The watch-row editor: its rules (recipients, Show forced on, trimming, the path builder) and the
// window driven through its controls.

#include "config/Cfg.h"
#include "base/App.h"
#include "tests/support/Support.h"
#include "ui/config/RowDlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace app = pw::app;
namespace config = pw::config;
namespace watch = pw::watch;
using pw::mail::AddrPair;
using pw::test::ScriptedPrompter;
using pw::test::TempDir;

namespace {

// A widget the dialog names itself: ours are lowerCamel; Qt names its own parts "qt_..." or
// "ScrollLeftButton", or not at all.
bool ours(const QWidget* o) {
  const QString c = o->objectName();
  // The empty test must come first because front() needs a character to read. The "qt_" test is
  // separate since those names also begin with a lower-case letter.
  return !c.isEmpty() && c.front().isLower() && !c.startsWith(QLatin1String("qt_"));
}

// A blank name is 50 spaces and a blank address 254. The grid's records are padded to these
// widths, so comparisons with them must match the full length.
const std::string kName(50, ' ');
const std::string kAddr(254, ' ');

// Also records the value an input box offers.
class OfferRecorder : public ScriptedPrompter {
 public:
  std::vector<std::string> m_offered;
  bool input(const std::string& title, const std::string& label, std::string& value) override {
    // Recorded before the base class runs, because value also carries the answer back and may be
    // overwritten there.
    m_offered.push_back(value);
    return ScriptedPrompter::input(title, label, value);
  }
};

class RowDlg : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt allows one application object at a time, so one is made only if none exists. TearDown
    // destroys just the one made here, after the dialogs local to the test body are gone.
    if (!QApplication::instance()) m_app = std::make_unique<QApplication>(m_argc, m_argv);
    m_savedMsgDir = app::msgDir;
    app::msgDir = m_msgDir.path();  // no catalogue: the built-in English texts
    // The rows are global and the tests replace them freely, so the saved copy keeps one test's
    // rows from reaching the next.
    m_savedRows = config::rows;
  }
  void TearDown() override {
    config::rows = m_savedRows;
    app::msgDir = m_savedMsgDir;
    m_app.reset();
  }
  bool italianCatalogue() {
    // The copy lands in the folder app::msgDir points to, under the name of the catalogue.
    // QFile::copy() returns false when the source is missing or the target exists, and the caller
    // skips on that.
    return QFile::copy(QStringLiteral(PW_BUILD_DIR "/Italiano.msg"),
                       QString::fromStdString(m_msgDir.path() + "messages.dat"));
  }
  template <class T>
  static T* ctl(QWidget* dlg, const char* name) {
    T* o = dlg->findChild<T*>(QLatin1String(name));
    EXPECT_NE(o, nullptr) << name;
    return o;
  }

  TempDir m_msgDir;

 private:
  // QApplication keeps references to argc and argv, so they must outlive it. Members are destroyed
  // in reverse order, which is why these stand before m_app.
  int m_argc = 1;
  char m_name[8] = "test_ui";
  char* m_argv[2] = {m_name, nullptr};
  std::unique_ptr<QApplication> m_app;
  std::string m_savedMsgDir;
  std::vector<config::WatchRow> m_savedRows;
};

config::WatchRow row(const std::string& path, const std::string& addr, bool show) {
  config::WatchRow o;
  o.path = path;
  o.addr = addr;
  o.subj = "Subject [FILENP]";
  o.body = "Hello[CR]World";
  o.show = show;
  return o;
}

// ---- the rules ----

TEST_F(RowDlg, RowOkWritesTheTrimmedRowAndForcesShowWithoutRecipients) {
  config::rows = {row("/a/*", "", false), row("/b/*", "", false)};
  watch::RowEditRecord temp = watch::rowEditRecord(config::rows[1]);
  // In the edit record [CR] has become a real line break and the body is padded to 1000
  // characters, so only the first 12 are compared with the text.
  EXPECT_EQ(temp.body.substr(0, 12), "Hello\r\nWorld");
  EXPECT_EQ(temp.body.size(), 1000u);
  temp.path = " \t\r\n/new/in/*.pdf  ";
  temp.subj = "  Report [DATE]  ";
  // Pairs that hold nothing but spaces count as no recipients, so the stored address is empty and
  // show is switched on although it is set to false below.
  temp.pairs = {{kName, kAddr}, {kName, kAddr}};  // all blank
  temp.show = false;
  temp.zip = true;
  // The row number counts from 1: 2 means config::rows[1].
  watch::storeRow(temp, 2);
  // The expected row also shows the way back: the padding is gone and the line break is [CR]
  // again.
  EXPECT_EQ(config::rows[1],
            (config::WatchRow{"/new/in/*.pdf", "", "Report [DATE]", "Hello[CR]World", true, true, false}));
  // storeRow() changes the caller's record too, so the record and the stored row agree on show.
  EXPECT_TRUE(temp.show);
  EXPECT_EQ(config::rows[0], row("/a/*", "", false));  // only the row edited changes

  // With recipients Show stays as chosen; a pair without a name gets the address as its name.
  temp.pairs = {{kName, "a@b.c" + std::string(249, ' ')}, {"Bob", "bob@x.org"}, {"No address", kAddr}};
  temp.show = false;
  watch::storeRow(temp, 2);
  EXPECT_EQ(config::rows[1].addr, "a@b.c <a@b.c>; Bob <bob@x.org>");
  EXPECT_FALSE(config::rows[1].show);
}

TEST_F(RowDlg, AddressRowsNeverLeaveTheGridEmpty) {
  std::vector<AddrPair> a = {{"One", "1@x"}};
  // A positive number removes that pair, counted from 1; 0 appends a blank one, as the last call
  // below shows.
  watch::changeAddressPairs(1, a);  // the only pair goes: a blank one takes its place
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].name, kName);
  EXPECT_EQ(a[0].email, kAddr);
  a = {{"One", "1@x"}, {"Two", "2@x"}, {"Three", "3@x"}};
  watch::changeAddressPairs(2, a);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].name, "Three");
  watch::changeAddressPairs(0, a);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].email, kAddr);
}

struct WildCase {
  std::vector<std::string> folders;  // "" = cancel
  std::vector<std::string> inputs;   // none = cancel
  const char* result;
};

class RowDlgWild : public RowDlg, public testing::WithParamInterface<WildCase> {};

TEST_P(RowDlgWild, PathBuiltFromFolderAndType) {
  OfferRecorder prompts;
  prompts.m_paths.assign(GetParam().folders.begin(), GetParam().folders.end());
  prompts.m_inputs.assign(GetParam().inputs.begin(), GetParam().inputs.end());
  // The current pattern supplies both starting points: its folder "/in/box/" for the folder
  // question and its extension, offered in capitals as "TXT", for the type question. It is also
  // the result when either question is cancelled.
  EXPECT_EQ(watch::chooseWatchPattern("/in/box/*.txt"), GetParam().result);
  ASSERT_GE(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "folder");
  EXPECT_EQ(prompts.m_calls[0].title, "Please select the folder to monitor");
  EXPECT_EQ(prompts.m_calls[0].text, "/in/box/");
  // Cancelling the folder ends the matter, so the second question is checked only when it was
  // asked.
  if (prompts.m_calls.size() > 1) {
    EXPECT_EQ(prompts.m_calls[1].title, "Select an option");
    EXPECT_EQ(prompts.m_offered, std::vector<std::string>{"TXT"});
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, RowDlgWild,
                         testing::Values(WildCase{{"/docs"}, {"pdf"}, "/docs/*.pdf"},
                                         WildCase{{"/docs/"}, {"  pdf "}, "/docs/*.pdf"},
                                         WildCase{{"/docs"}, {"*"}, "/docs/*"},
                                         WildCase{{"/docs"}, {"*.pdf"}, "/docs/*"},
                                         WildCase{{"/docs"}, {"   "}, "/docs/*"},
                                         WildCase{{"/docs"}, {}, "/in/box/*.txt"},  // type question cancelled
                                         WildCase{{""}, {"pdf"}, "/in/box/*.txt"}));

// ---- the window ----

TEST_F(RowDlg, OkNeedsAPath) {
  config::rows = {row("", "", true)};
  watch::RowDialog dlg(1);
  dlg.show();
  auto* ok = ctl<QPushButton>(&dlg, "okButton");
  auto* path = ctl<QLineEdit>(&dlg, "folderEdit");
  EXPECT_FALSE(ok->isEnabled());
  path->setText(QStringLiteral("/x/*.pdf"));
  EXPECT_TRUE(ok->isEnabled());
  // Blanks and tabs alone count as no path, in line with the trimming that storeRow() does.
  path->setText(QStringLiteral("  \t "));
  EXPECT_FALSE(ok->isEnabled());
  // Enter on the default button does nothing while OK is off.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(&dlg, &enter);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(config::rows[0].path, "");
}

TEST_F(RowDlg, EditsReachTheRowOnOkOnly) {
  const config::WatchRow before = row("/in/*.pdf", "Ann <ann@x.org>", false);
  ScriptedPrompter prompts;
  // The same edits are made twice, first dropped with Cancel and then confirmed with OK, so that
  // the button is the only difference between the passes.
  for (const bool ok : {false, true}) {
    config::rows = {before};
    watch::RowDialog dlg(1);
    dlg.show();
    auto* grid = ctl<QTableWidget>(&dlg, "recipientsTable");
    ASSERT_EQ(grid->rowCount(), 1);
    EXPECT_EQ(grid->item(0, 1)->text(), QStringLiteral("ann@x.org"));
    // The editor shows the break as a plain \n, while the edit record uses \r\n and the stored row
    // [CR].
    EXPECT_EQ(ctl<QPlainTextEdit>(&dlg, "bodyEdit")->toPlainText(), QStringLiteral("Hello\nWorld"));
    ctl<QPushButton>(&dlg, "addRecipientButton")->click();  // a second recipient, typed into the grid
    ASSERT_EQ(grid->rowCount(), 2);
    grid->item(1, 0)->setText(QStringLiteral("Bob"));
    grid->item(1, 1)->setText(QStringLiteral("  bob@y.org "));
    ctl<QPlainTextEdit>(&dlg, "bodyEdit")->setPlainText(QStringLiteral("Line 1\n\nLine 3"));
    ctl<QCheckBox>(&dlg, "multiCheck")->setChecked(true);
    ctl<QPushButton>(&dlg, ok ? "okButton" : "cancelButton")->click();
    if (!ok) {
      EXPECT_EQ(config::rows[0], before);
      continue;
    }
    EXPECT_EQ(config::rows[0].addr, "Ann <ann@x.org>; Bob <bob@y.org>");
    // The empty line in the middle must survive, so two breaks in a row become two markers.
    EXPECT_EQ(config::rows[0].body, "Line 1[CR][CR]Line 3");
    EXPECT_TRUE(config::rows[0].multi);
    // There are recipients, so the unticked box is respected.
    EXPECT_FALSE(config::rows[0].show);
  }
}

TEST_F(RowDlg, NoRecipientsForcesShowOn) {
  config::rows = {row("/in/*.pdf", "Ann <ann@x.org>", false)};
  watch::RowDialog dlg(1);
  dlg.show();
  auto* grid = ctl<QTableWidget>(&dlg, "recipientsTable");
  // The delete button works on the grid's current row, so one has to be selected first.
  grid->setCurrentCell(0, 1);
  ctl<QPushButton>(&dlg, "deleteRecipientButton")->click();  // the only recipient goes; a blank line stays
  ASSERT_EQ(grid->rowCount(), 1);
  EXPECT_EQ(grid->item(0, 1)->text().trimmed(), QString());
  // Removing the last recipient does not touch the box on screen. Show is forced on only when OK
  // stores the row.
  EXPECT_FALSE(ctl<QCheckBox>(&dlg, "showCheck")->isChecked());
  ctl<QPushButton>(&dlg, "okButton")->click();
  EXPECT_EQ(config::rows[0].addr, "");
  EXPECT_TRUE(config::rows[0].show);
}

TEST_F(RowDlg, CellBeingTypedIsKeptWhenEnterConfirms) {
  config::rows = {row("/in/*.pdf", "", true)};
  watch::RowDialog dlg(1);
  dlg.show();
  // focusWidget() returns null unless a window of the application is active, and the key events
  // below are sent to whatever it returns.
  QApplication::setActiveWindow(&dlg);
  auto* grid = ctl<QTableWidget>(&dlg, "recipientsTable");
  grid->setFocus();
  grid->setCurrentCell(0, 1);
  // Typing on a cell starts editing it at once.
  for (const QChar ch : QStringLiteral("c@d.eu")) {
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    // The target is looked up again for each character: the first goes to the grid, which opens an
    // editor that takes the focus, and the rest go to that editor.
    QApplication::sendEvent(QApplication::focusWidget(), &key);
  }
  ASSERT_NE(QApplication::focusWidget(), grid);  // the cell's editor has the focus
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(QApplication::focusWidget(), &enter);
  // No events are processed between the two Enters, so work the grid may have queued for closing
  // its editor has not run when the dialog gets the second one. The typed text must reach the row
  // all the same.
  QApplication::sendEvent(&dlg, &enter);
  QApplication::processEvents();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(config::rows[0].addr, "c@d.eu <c@d.eu>");
}

TEST_F(RowDlg, PathButtonAndTemplateHelp) {
  config::rows = {row("/in/*.txt", "", true)};
  // The queued answers serve the folder question and then the type question, both raised by one
  // click on the path button. The help box is therefore the third call, at index 2.
  ScriptedPrompter prompts;
  prompts.m_paths = {"/docs"};
  prompts.m_inputs = {"pdf"};
  watch::RowDialog dlg(1);
  dlg.show();
  ctl<QPushButton>(&dlg, "folderPickButton")->click();
  EXPECT_EQ(ctl<QLineEdit>(&dlg, "folderEdit")->text(), QStringLiteral("/docs/*.pdf"));
  ctl<QPushButton>(&dlg, "bodyHelpButton")->click();
  ASSERT_EQ(prompts.m_calls.size(), 3u);
  EXPECT_EQ(prompts.m_calls[2].what, "info");
  EXPECT_EQ(prompts.m_calls[2].title, "Information");
  // rfind() with position 0 can match only at the very start, so a result of 0 means "begins
  // with".
  EXPECT_EQ(prompts.m_calls[2].text.rfind("The mail subject and body can contain the variables below:\r\n\r\n", 0), 0u);
  EXPECT_NE(prompts.m_calls[2].text.find("[AFILENP] = Name of the archived file(s), without path"), std::string::npos);
}

TEST_F(RowDlg, LongBodyComesBackWhole) {
  config::WatchRow o = row("/in/*", "", true);
  // The text is 1204 characters with its marker, well over the 1000 the edit record pads to. That
  // size must act as a minimum and not as a limit, or opening the editor and pressing OK would
  // shorten the body.
  o.body = std::string(600, 'a') + "[CR]" + std::string(600, 'b');
  config::rows = {o};
  watch::RowDialog dlg(1);
  dlg.show();
  ctl<QPushButton>(&dlg, "okButton")->click();
  EXPECT_EQ(config::rows[0], o);
}

TEST_F(RowDlg, TabOrderFollowsTheLayout) {
  config::rows = {row("/in/*", "", true)};
  watch::RowDialog dlg(1);
  dlg.show();
  std::vector<std::string> chain;
  QWidget* first = ctl<QWidget>(&dlg, "folderEdit");
  QWidget* o = first;
  // Qt's focus chain is a ring, so the walk ends when it is back at the start. It also passes
  // labels and Qt's internal parts, which the test inside filters out along with widgets that Tab
  // cannot reach.
  do {
    if (ours(o) && (o->focusPolicy() & Qt::TabFocus)) chain.push_back(o->objectName().toStdString());
    o = o->nextInFocusChain();
  } while (o != first);
  EXPECT_EQ(chain,
            (std::vector<std::string>{"folderEdit", "folderPickButton", "zipCheck", "multiCheck", "recipientsTable",
                                      "addRecipientButton", "deleteRecipientButton", "subjectEdit", "bodyEdit",
                                      "bodyHelpButton", "showCheck", "okButton", "cancelButton"}));
}

// Labels and buttons show their whole text and every control has a name, in English and Italian;
// with PW_SHOTS_DIR set the editor is saved as a picture to look at.
TEST_F(RowDlg, NothingClippedAndEveryControlNamed) {
  // English has to come first: once the Italian catalogue is copied into the folder it stays there
  // for the rest of the test. The copy is made before the dialog is built, so its texts come from
  // it.
  for (const bool italian : {false, true}) {
    // The skip leaves the whole test, but by then the English pass has already run.
    if (italian && !italianCatalogue()) GTEST_SKIP() << "Italiano.msg not built";
    config::rows = {row("/home/user/Inbox/*.pdf", "Ann <ann@x.org>; Bob <bob@y.org>", true)};
    watch::RowDialog dlg(1);
    dlg.show();
    QApplication::processEvents();
    for (QWidget* o : dlg.findChildren<QWidget*>()) {
      if (!o->isVisible() || !ours(o)) continue;
      // A push button may be narrower than the style's usual minimum, as long as its text fits.
      if (auto* push = qobject_cast<QPushButton*>(o)) {
        // The & that marks a shortcut letter is not drawn, so it is removed before measuring; a
        // text 40 pixels wide needs a button of at least 48.
        EXPECT_GE(o->width(), o->fontMetrics().horizontalAdvance(push->text().remove(QLatin1Char('&'))) + 8)
            << o->objectName().toStdString();
      } else if (qobject_cast<QLabel*>(o) || qobject_cast<QAbstractButton*>(o)) {
        EXPECT_GE(o->width(), o->minimumSizeHint().width()) << o->objectName().toStdString();
      }
      if (o->focusPolicy() != Qt::NoFocus && !qobject_cast<QLabel*>(o)) {
        const auto* button = qobject_cast<QAbstractButton*>(o);
        // A control is named by its accessible name, by its own text if it is a button, or by a
        // label whose buddy it is. One of the three is enough.
        bool named = !o->accessibleName().isEmpty() || (button && !button->text().isEmpty());
        for (const QLabel* l : dlg.findChildren<QLabel*>()) named = named || l->buddy() == o;
        EXPECT_TRUE(named) << o->objectName().toStdString() << " has no name";
      }
    }
    if (italian) {
      // Shows that the catalogue is really in use; otherwise this pass would quietly measure the
      // English texts again.
      EXPECT_EQ(ctl<QPushButton>(&dlg, "cancelButton")->text(), QStringLiteral("Annulla"));
    }
    if (const char* dir = std::getenv("PW_SHOTS_DIR"))
      dlg.grab().save(QString::fromUtf8(dir) +
                      (italian ? QStringLiteral("/row-it.png") : QStringLiteral("/row-en.png")));
  }
}

}  // namespace
