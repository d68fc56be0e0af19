#include "ui/diag/ReportDlg.h"

#include "config/Msg.h"
#include "base/Text.h"
#include "ui/QtPrompter.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace pw::diag {

using text::toQ;

namespace {
QString plain(int nMsg) {
  QString c = toQ(config::LOADMESS(nMsg));
  return c.remove(QLatin1Char('&'));
}
}  // namespace

TReportDlg::TReportDlg(const std::string& cTitle, const std::string& cText, const std::string& cFile, QWidget* oParent)
    : QDialog(oParent) {
  setObjectName(QStringLiteral("ReportDlg"));
  setWindowTitle(toQ(cTitle));
  resize(720, 520);

  auto* oIntro = new QLabel(toQ(config::LOADMESS(261)), this);
  oIntro->setObjectName(QStringLiteral("introLabel"));
  oIntro->setWordWrap(true);
  auto* oText = new QPlainTextEdit(this);
  oText->setObjectName(QStringLiteral("textView"));
  oText->setReadOnly(true);
  oText->setLineWrapMode(QPlainTextEdit::NoWrap);
  oText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  QString cShown = toQ(cText);
  cShown.remove(QLatin1Char('\r'));
  oText->setPlainText(cShown);
  oText->setAccessibleName(toQ(cTitle));
  oIntro->setBuddy(oText);

  auto* oFileLabel = new QLabel(toQ(config::LOADMESS(264)), this);
  oFileLabel->setObjectName(QStringLiteral("fileLabel"));
  auto* oFile = new QLineEdit(toQ(cFile), this);
  oFile->setObjectName(QStringLiteral("fileEdit"));
  oFile->setReadOnly(true);
  oFile->setAccessibleName(plain(264));
  oFileLabel->setBuddy(oFile);
  auto* oFileRow = new QHBoxLayout;
  oFileRow->addWidget(oFileLabel);
  oFileRow->addWidget(oFile, 1);

  auto* oSave = new QPushButton(toQ(config::LOADMESS(262)), this);
  oSave->setObjectName(QStringLiteral("saveButton"));
  oSave->setDefault(true);
  auto* oClose = new QPushButton(toQ(config::LOADMESS(263)), this);
  oClose->setObjectName(QStringLiteral("closeButton"));
  connect(oSave, &QPushButton::clicked, this, &QDialog::accept);
  connect(oClose, &QPushButton::clicked, this, &QDialog::reject);
  auto* oButtons = new QHBoxLayout;
  oButtons->addStretch(1);
  oButtons->addWidget(oSave);
  oButtons->addWidget(oClose);

  auto* oMain = new QVBoxLayout(this);
  oMain->addWidget(oIntro);
  oMain->addWidget(oText, 1);
  oMain->addLayout(oFileRow);
  oMain->addLayout(oButtons);
  setTabOrder(oText, oFile);
  setTabOrder(oFile, oSave);
  setTabOrder(oSave, oClose);
}

bool TReportDlg::Show(const std::string& cTitle, const std::string& cText, const std::string& cFile) {
  if (ui::TQtPrompter::headless()) return true;
  TReportDlg oDlg(cTitle, cText, cFile);
  return oDlg.exec() == QDialog::Accepted;
}

}  // namespace pw::diag
