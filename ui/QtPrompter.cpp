/*
 * Turns prompts into modal Qt dialogs and waits for the user's answer, or hands the same arguments
 * to m_headless when headless() finds a platform without a user. Every prompt makes that test
 * first, before a widget is created. Text crosses between the program's strings and Qt's through
 * toQ and fromQ.
 */
#include "ui/QtPrompter.h"

#include "base/Text.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QInputDialog>

namespace pw::ui {

using text::fromQ;
using text::toQ;

bool QtPrompter::headless() {
  const QString c = QGuiApplication::platformName();
  return c == QLatin1String("offscreen") || c == QLatin1String("minimal");
}

std::unique_ptr<QMessageBox> QtPrompter::box(QMessageBox::Icon icon, const std::string& title, const std::string& text,
                                             QMessageBox::StandardButtons buttons) {
  auto o = std::make_unique<QMessageBox>(icon, toQ(title), toQ(text), buttons);
  o->setTextFormat(Qt::PlainText);
  return o;
}

void QtPrompter::message(prompt::Kind kind, const std::string& title, const std::string& text) {
  if (headless()) return m_headless.message(kind, title, text);
  // A kind other than Stop or Alert keeps the information icon.
  QMessageBox::Icon icon = QMessageBox::Information;
  if (kind == prompt::Kind::Stop)
    icon = QMessageBox::Critical;
  else if (kind == prompt::Kind::Alert)
    icon = QMessageBox::Warning;
  box(icon, title, text, QMessageBox::Ok)->exec();
}

bool QtPrompter::yesNo(const std::string& title, const std::string& text) {
  if (headless()) return m_headless.yesNo(title, text);
  const std::unique_ptr<QMessageBox> o = box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
  // With No as the default, a stray Enter refuses; Escape or closing the box also gives No.
  o->setDefaultButton(QMessageBox::No);
  return o->exec() == QMessageBox::Yes;
}

std::string QtPrompter::openFile(const std::string& title, const std::string& filter, const std::string& proposed) {
  if (headless()) return m_headless.openFile(title, filter, proposed);
  // Cancelling makes Qt return a null string, so the caller gets an empty path.
  return fromQ(QFileDialog::getOpenFileName(nullptr, toQ(title), toQ(proposed), toQ(filter)));
}

std::string QtPrompter::saveFile(const std::string& title, const std::string& filter, const std::string& proposed) {
  if (headless()) return m_headless.saveFile(title, filter, proposed);
  return fromQ(QFileDialog::getSaveFileName(nullptr, toQ(title), toQ(proposed), toQ(filter)));
}

std::string QtPrompter::folder(const std::string& title, const std::string& start) {
  if (headless()) return m_headless.folder(title, start);
  return fromQ(QFileDialog::getExistingDirectory(nullptr, toQ(title), toQ(start)));
}

bool QtPrompter::input(const std::string& title, const std::string& label, std::string& value) {
  if (headless()) return m_headless.input(title, label, value);
  bool ok = false;
  QString c = QInputDialog::getText(nullptr, toQ(title), toQ(label), QLineEdit::Normal, toQ(value), &ok);
  // After Cancel Qt returns a null string, which looks like an emptied field; ok tells them apart,
  // and value keeps its old text.
  if (ok) value = fromQ(c);
  return ok;
}

}  // namespace pw::ui
