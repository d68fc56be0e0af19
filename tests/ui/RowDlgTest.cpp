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
using pw::test::TScriptedPrompter;
using pw::test::TTempDir;

namespace {

// A widget the dialog names itself: ours are lowerCamel; Qt names its own parts "qt_..." or
// "ScrollLeftButton", or not at all.
bool ours(const QWidget* o) {
  const QString c = o->objectName();
  return !c.isEmpty() && c.front().isLower() && !c.startsWith(QLatin1String("qt_"));
}

const std::string kName(50, ' ');
const std::string kAddr(254, ' ');

// Also records the value an input box offers.
class TOfferRecorder : public TScriptedPrompter {
 public:
  std::vector<std::string> aOffered;
  bool Input(const std::string& cTitle, const std::string& cLabel, std::string& cValue) override {
    aOffered.push_back(cValue);
    return TScriptedPrompter::Input(cTitle, cLabel, cValue);
  }
};

class RowDlg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QApplication::instance()) oApp = std::make_unique<QApplication>(nArgc, aArgv);
    cSavedMsgDir = app::cMsgDir;
    app::cMsgDir = oMsgDir.path();  // no catalogue: the built-in English texts
    aSavedRows = config::aRows;
  }
  void TearDown() override {
    config::aRows = aSavedRows;
    app::cMsgDir = cSavedMsgDir;
    oApp.reset();
  }
  bool italianCatalogue() {
    return QFile::copy(QStringLiteral(PW_BUILD_DIR "/Italiano.msg"),
                       QString::fromStdString(oMsgDir.path() + "messages.dat"));
  }
  template <class T>
  static T* ctl(QWidget* oDlg, const char* cName) {
    T* o = oDlg->findChild<T*>(QLatin1String(cName));
    EXPECT_NE(o, nullptr) << cName;
    return o;
  }

  TTempDir oMsgDir;

 private:
  int nArgc = 1;
  char cName[8] = "test_ui";
  char* aArgv[2] = {cName, nullptr};
  std::unique_ptr<QApplication> oApp;
  std::string cSavedMsgDir;
  std::vector<config::WatchRow> aSavedRows;
};

config::WatchRow row(const std::string& cPath, const std::string& cAddr, bool lShow) {
  config::WatchRow o;
  o.cPath = cPath;
  o.cAddr = cAddr;
  o.cSubj = "Subject [FILENP]";
  o.cBody = "Hello[CR]World";
  o.lShow = lShow;
  return o;
}

// ---- the rules ----

TEST_F(RowDlg, RowOkWritesTheTrimmedRowAndForcesShowWithoutRecipients) {
  config::aRows = {row("/a/*", "", false), row("/b/*", "", false)};
  watch::RowEditRecord aTemp = watch::rowEditRecord(config::aRows[1]);
  EXPECT_EQ(aTemp.cBody.substr(0, 12), "Hello\r\nWorld");
  EXPECT_EQ(aTemp.cBody.size(), 1000u);
  aTemp.cPath = " \t\r\n/new/in/*.pdf  ";
  aTemp.cSubj = "  Report [DATE]  ";
  aTemp.aPairs = {{kName, kAddr}, {kName, kAddr}};  // all blank
  aTemp.lShow = false;
  aTemp.lZip = true;
  watch::CONFROWOK(aTemp, 2);
  EXPECT_EQ(config::aRows[1],
            (config::WatchRow{"/new/in/*.pdf", "", "Report [DATE]", "Hello[CR]World", true, true, false}));
  EXPECT_TRUE(aTemp.lShow);
  EXPECT_EQ(config::aRows[0], row("/a/*", "", false));  // only the row edited changes

  // With recipients Show stays as chosen; a pair without a name gets the address as its name.
  aTemp.aPairs = {{kName, "a@b.c" + std::string(249, ' ')}, {"Bob", "bob@x.org"}, {"No address", kAddr}};
  aTemp.lShow = false;
  watch::CONFROWOK(aTemp, 2);
  EXPECT_EQ(config::aRows[1].cAddr, "a@b.c <a@b.c>; Bob <bob@x.org>");
  EXPECT_FALSE(config::aRows[1].lShow);
}

TEST_F(RowDlg, AddressRowsNeverLeaveTheGridEmpty) {
  std::vector<AddrPair> a = {{"One", "1@x"}};
  watch::CONFADDRROW(1, a);  // the only pair goes: a blank one takes its place
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].cName, kName);
  EXPECT_EQ(a[0].cEmail, kAddr);
  a = {{"One", "1@x"}, {"Two", "2@x"}, {"Three", "3@x"}};
  watch::CONFADDRROW(2, a);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].cName, "Three");
  watch::CONFADDRROW(0, a);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].cEmail, kAddr);
}

struct WildCase {
  std::vector<std::string> aFolders;  // "" = cancel
  std::vector<std::string> aInputs;   // none = cancel
  const char* cResult;
};

class RowDlgWild : public RowDlg, public testing::WithParamInterface<WildCase> {};

TEST_P(RowDlgWild, PathBuiltFromFolderAndType) {
  TOfferRecorder oPrompts;
  oPrompts.aPaths.assign(GetParam().aFolders.begin(), GetParam().aFolders.end());
  oPrompts.aInputs.assign(GetParam().aInputs.begin(), GetParam().aInputs.end());
  EXPECT_EQ(watch::QVRSELECTWILD("/in/box/*.txt"), GetParam().cResult);
  ASSERT_GE(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "folder");
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Please select the folder to monitor");
  EXPECT_EQ(oPrompts.aCalls[0].cText, "/in/box/");
  if (oPrompts.aCalls.size() > 1) {
    EXPECT_EQ(oPrompts.aCalls[1].cTitle, "Select an option");
    EXPECT_EQ(oPrompts.aOffered, std::vector<std::string>{"TXT"});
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
  config::aRows = {row("", "", true)};
  watch::TRowDlg oDlg(1);
  oDlg.show();
  auto* oOk = ctl<QPushButton>(&oDlg, "okButton");
  auto* oPath = ctl<QLineEdit>(&oDlg, "folderEdit");
  EXPECT_FALSE(oOk->isEnabled());
  oPath->setText(QStringLiteral("/x/*.pdf"));
  EXPECT_TRUE(oOk->isEnabled());
  oPath->setText(QStringLiteral("  \t "));
  EXPECT_FALSE(oOk->isEnabled());
  // Enter on the default button does nothing while OK is off.
  QKeyEvent oEnter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(&oDlg, &oEnter);
  EXPECT_TRUE(oDlg.isVisible());
  EXPECT_EQ(config::aRows[0].cPath, "");
}

TEST_F(RowDlg, EditsReachTheRowOnOkOnly) {
  const config::WatchRow oBefore = row("/in/*.pdf", "Ann <ann@x.org>", false);
  TScriptedPrompter oPrompts;
  for (const bool lOk : {false, true}) {
    config::aRows = {oBefore};
    watch::TRowDlg oDlg(1);
    oDlg.show();
    auto* oGrid = ctl<QTableWidget>(&oDlg, "recipientsTable");
    ASSERT_EQ(oGrid->rowCount(), 1);
    EXPECT_EQ(oGrid->item(0, 1)->text(), QStringLiteral("ann@x.org"));
    EXPECT_EQ(ctl<QPlainTextEdit>(&oDlg, "bodyEdit")->toPlainText(), QStringLiteral("Hello\nWorld"));
    ctl<QPushButton>(&oDlg, "addRecipientButton")->click();  // a second recipient, typed into the grid
    ASSERT_EQ(oGrid->rowCount(), 2);
    oGrid->item(1, 0)->setText(QStringLiteral("Bob"));
    oGrid->item(1, 1)->setText(QStringLiteral("  bob@y.org "));
    ctl<QPlainTextEdit>(&oDlg, "bodyEdit")->setPlainText(QStringLiteral("Line 1\n\nLine 3"));
    ctl<QCheckBox>(&oDlg, "multiCheck")->setChecked(true);
    ctl<QPushButton>(&oDlg, lOk ? "okButton" : "cancelButton")->click();
    if (!lOk) {
      EXPECT_EQ(config::aRows[0], oBefore);
      continue;
    }
    EXPECT_EQ(config::aRows[0].cAddr, "Ann <ann@x.org>; Bob <bob@y.org>");
    EXPECT_EQ(config::aRows[0].cBody, "Line 1[CR][CR]Line 3");
    EXPECT_TRUE(config::aRows[0].lMulti);
    EXPECT_FALSE(config::aRows[0].lShow);
  }
}

TEST_F(RowDlg, NoRecipientsForcesShowOn) {
  config::aRows = {row("/in/*.pdf", "Ann <ann@x.org>", false)};
  watch::TRowDlg oDlg(1);
  oDlg.show();
  auto* oGrid = ctl<QTableWidget>(&oDlg, "recipientsTable");
  oGrid->setCurrentCell(0, 1);
  ctl<QPushButton>(&oDlg, "deleteRecipientButton")->click();  // the only recipient goes; a blank line stays
  ASSERT_EQ(oGrid->rowCount(), 1);
  EXPECT_EQ(oGrid->item(0, 1)->text().trimmed(), QString());
  EXPECT_FALSE(ctl<QCheckBox>(&oDlg, "showCheck")->isChecked());
  ctl<QPushButton>(&oDlg, "okButton")->click();
  EXPECT_EQ(config::aRows[0].cAddr, "");
  EXPECT_TRUE(config::aRows[0].lShow);
}

TEST_F(RowDlg, CellBeingTypedIsKeptWhenEnterConfirms) {
  config::aRows = {row("/in/*.pdf", "", true)};
  watch::TRowDlg oDlg(1);
  oDlg.show();
  QApplication::setActiveWindow(&oDlg);
  auto* oGrid = ctl<QTableWidget>(&oDlg, "recipientsTable");
  oGrid->setFocus();
  oGrid->setCurrentCell(0, 1);
  // Typing on a cell starts editing it at once.
  for (const QChar ch : QStringLiteral("c@d.eu")) {
    QKeyEvent oKey(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(QApplication::focusWidget(), &oKey);
  }
  ASSERT_NE(QApplication::focusWidget(), oGrid);  // the cell's editor has the focus
  QKeyEvent oEnter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(QApplication::focusWidget(), &oEnter);
  QApplication::sendEvent(&oDlg, &oEnter);
  QApplication::processEvents();
  EXPECT_FALSE(oDlg.isVisible());
  EXPECT_EQ(config::aRows[0].cAddr, "c@d.eu <c@d.eu>");
}

TEST_F(RowDlg, PathButtonAndTemplateHelp) {
  config::aRows = {row("/in/*.txt", "", true)};
  TScriptedPrompter oPrompts;
  oPrompts.aPaths = {"/docs"};
  oPrompts.aInputs = {"pdf"};
  watch::TRowDlg oDlg(1);
  oDlg.show();
  ctl<QPushButton>(&oDlg, "folderPickButton")->click();
  EXPECT_EQ(ctl<QLineEdit>(&oDlg, "folderEdit")->text(), QStringLiteral("/docs/*.pdf"));
  ctl<QPushButton>(&oDlg, "bodyHelpButton")->click();
  ASSERT_EQ(oPrompts.aCalls.size(), 3u);
  EXPECT_EQ(oPrompts.aCalls[2].cWhat, "info");
  EXPECT_EQ(oPrompts.aCalls[2].cTitle, "Information");
  EXPECT_EQ(oPrompts.aCalls[2].cText.rfind("The mail subject and body can contain the variables below:\r\n\r\n", 0),
            0u);
  EXPECT_NE(oPrompts.aCalls[2].cText.find("[AFILENP] = Name of the archived file(s), without path"), std::string::npos);
}

TEST_F(RowDlg, LongBodyComesBackWhole) {
  config::WatchRow o = row("/in/*", "", true);
  o.cBody = std::string(600, 'a') + "[CR]" + std::string(600, 'b');
  config::aRows = {o};
  watch::TRowDlg oDlg(1);
  oDlg.show();
  ctl<QPushButton>(&oDlg, "okButton")->click();
  EXPECT_EQ(config::aRows[0], o);
}

TEST_F(RowDlg, TabOrderFollowsTheLayout) {
  config::aRows = {row("/in/*", "", true)};
  watch::TRowDlg oDlg(1);
  oDlg.show();
  std::vector<std::string> aChain;
  QWidget* oFirst = ctl<QWidget>(&oDlg, "folderEdit");
  QWidget* o = oFirst;
  do {
    if (ours(o) && (o->focusPolicy() & Qt::TabFocus)) aChain.push_back(o->objectName().toStdString());
    o = o->nextInFocusChain();
  } while (o != oFirst);
  EXPECT_EQ(aChain,
            (std::vector<std::string>{"folderEdit", "folderPickButton", "zipCheck", "multiCheck", "recipientsTable",
                                      "addRecipientButton", "deleteRecipientButton", "subjectEdit", "bodyEdit",
                                      "bodyHelpButton", "showCheck", "okButton", "cancelButton"}));
}

// Labels and buttons show their whole text and every control has a name, in English and Italian;
// with PW_SHOTS_DIR set the editor is saved as a picture to look at.
TEST_F(RowDlg, NothingClippedAndEveryControlNamed) {
  for (const bool lItalian : {false, true}) {
    if (lItalian && !italianCatalogue()) GTEST_SKIP() << "Italiano.msg not built";
    config::aRows = {row("/home/user/Inbox/*.pdf", "Ann <ann@x.org>; Bob <bob@y.org>", true)};
    watch::TRowDlg oDlg(1);
    oDlg.show();
    QApplication::processEvents();
    for (QWidget* o : oDlg.findChildren<QWidget*>()) {
      if (!o->isVisible() || !ours(o)) continue;
      // A push button may be narrower than the style's usual minimum, as long as its text fits.
      if (auto* oPush = qobject_cast<QPushButton*>(o)) {
        EXPECT_GE(o->width(), o->fontMetrics().horizontalAdvance(oPush->text().remove(QLatin1Char('&'))) + 8)
            << o->objectName().toStdString();
      } else if (qobject_cast<QLabel*>(o) || qobject_cast<QAbstractButton*>(o)) {
        EXPECT_GE(o->width(), o->minimumSizeHint().width()) << o->objectName().toStdString();
      }
      if (o->focusPolicy() != Qt::NoFocus && !qobject_cast<QLabel*>(o)) {
        const auto* oButton = qobject_cast<QAbstractButton*>(o);
        bool lNamed = !o->accessibleName().isEmpty() || (oButton && !oButton->text().isEmpty());
        for (const QLabel* l : oDlg.findChildren<QLabel*>()) lNamed = lNamed || l->buddy() == o;
        EXPECT_TRUE(lNamed) << o->objectName().toStdString() << " has no name";
      }
    }
    if (lItalian) {
      EXPECT_EQ(ctl<QPushButton>(&oDlg, "cancelButton")->text(), QStringLiteral("Annulla"));
    }
    if (const char* cDir = std::getenv("PW_SHOTS_DIR"))
      oDlg.grab().save(QString::fromUtf8(cDir) +
                       (lItalian ? QStringLiteral("/row-it.png") : QStringLiteral("/row-en.png")));
  }
}

}  // namespace
