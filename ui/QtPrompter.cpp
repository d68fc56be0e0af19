#include "ui/QtPrompter.h"

#include "base/Text.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>

namespace pw::ui {

using text::fromQ;
using text::toQ;

bool TQtPrompter::headless() {
  const QString c = QGuiApplication::platformName();
  return c == QLatin1String("offscreen") || c == QLatin1String("minimal");
}

std::unique_ptr<QMessageBox> TQtPrompter::Box(QMessageBox::Icon eIcon, const std::string& cTitle,
                                              const std::string& cText, QMessageBox::StandardButtons nButtons) {
  auto o = std::make_unique<QMessageBox>(eIcon, toQ(cTitle), toQ(cText), nButtons);
  o->setTextFormat(Qt::PlainText);
  return o;
}

void TQtPrompter::Message(prompt::Kind eKind, const std::string& cTitle, const std::string& cText) {
  if (headless()) return oHeadless.Message(eKind, cTitle, cText);
  QMessageBox::Icon eIcon = QMessageBox::Information;
  if (eKind == prompt::Kind::Stop)
    eIcon = QMessageBox::Critical;
  else if (eKind == prompt::Kind::Alert)
    eIcon = QMessageBox::Warning;
  Box(eIcon, cTitle, cText, QMessageBox::Ok)->exec();
}

bool TQtPrompter::YesNo(const std::string& cTitle, const std::string& cText) {
  if (headless()) return oHeadless.YesNo(cTitle, cText);
  const std::unique_ptr<QMessageBox> o = Box(QMessageBox::Question, cTitle, cText, QMessageBox::Yes | QMessageBox::No);
  o->setDefaultButton(QMessageBox::No);
  return o->exec() == QMessageBox::Yes;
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
