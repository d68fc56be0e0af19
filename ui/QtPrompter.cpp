#include "ui/QtPrompter.h"

#include "base/Text.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>

namespace pw::ui {

using text::fromQ;
using text::toQ;

bool TQtPrompter::headless() {
  const QString c = QGuiApplication::platformName();
  return c == QLatin1String("offscreen") || c == QLatin1String("minimal");
}

void TQtPrompter::Message(prompt::Kind eKind, const std::string& cTitle, const std::string& cText) {
  if (headless()) return oHeadless.Message(eKind, cTitle, cText);
  switch (eKind) {
    case prompt::Kind::Stop:
      QMessageBox::critical(nullptr, toQ(cTitle), toQ(cText));
      break;
    case prompt::Kind::Alert:
      QMessageBox::warning(nullptr, toQ(cTitle), toQ(cText));
      break;
    case prompt::Kind::Info:
      QMessageBox::information(nullptr, toQ(cTitle), toQ(cText));
      break;
  }
}

bool TQtPrompter::YesNo(const std::string& cTitle, const std::string& cText) {
  if (headless()) return oHeadless.YesNo(cTitle, cText);
  return QMessageBox::question(nullptr, toQ(cTitle), toQ(cText), QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

std::string TQtPrompter::OpenFile(const std::string& cTitle, const std::string& cFilter, const std::string& cProposed) {
  if (headless()) return oHeadless.OpenFile(cTitle, cFilter, cProposed);
  return fromQ(QFileDialog::getOpenFileName(nullptr, toQ(cTitle), toQ(cProposed), toQ(cFilter)));
}

std::string TQtPrompter::SaveFile(const std::string& cTitle, const std::string& cFilter, const std::string& cProposed) {
  if (headless()) return oHeadless.SaveFile(cTitle, cFilter, cProposed);
  return fromQ(QFileDialog::getSaveFileName(nullptr, toQ(cTitle), toQ(cProposed), toQ(cFilter)));
}

std::string TQtPrompter::Folder(const std::string& cTitle, const std::string& cStart) {
  if (headless()) return oHeadless.Folder(cTitle, cStart);
  return fromQ(QFileDialog::getExistingDirectory(nullptr, toQ(cTitle), toQ(cStart)));
}

bool TQtPrompter::Input(const std::string& cTitle, const std::string& cLabel, std::string& cValue) {
  if (headless()) return oHeadless.Input(cTitle, cLabel, cValue);
  bool lOk = false;
  QString c = QInputDialog::getText(nullptr, toQ(cTitle), toQ(cLabel), QLineEdit::Normal, toQ(cValue), &lOk);
  if (lOk) cValue = fromQ(c);
  return lOk;
}

}  // namespace pw::ui
