/*
 * Shows a local HTML page in a window of its own, or hands a web address to the desktop.
 * showWebPage chooses by the prefix of the address. Both ways end in the caller's callback:
 * straight away for a web address, and for a local file from the event loop once its window has
 * closed. The window has no parent and frees itself on close, so nothing here keeps a pointer to
 * it.
 */
#include "ui/diag/BrowserDlg.h"

#include "config/Msg.h"
#include "base/App.h"
#include "base/Prompt.h"
#include "base/Text.h"
#include "diag/Update.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QKeySequence>
#include <QPrintDialog>
#include <QPrinter>
#include <QShortcut>
#include <QStyle>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

namespace pw::diag {

using text::toQ;

namespace {

bool isWebAddress(const std::string& c) {
  return text::startsWithNoCase(c, "http://") || text::startsWithNoCase(c, "https://");
}

// A tool-bar text without its mnemonic marker ("&Print" -> "Print"), for the accessible name.
QString plain(const std::string& c) {
  // Every "&" is removed, not just the first.
  return toQ(text::replaceAll(c, "&", ""));
}

}  // namespace

BrowserDialog::BrowserDialog(const std::string& file, const std::string& title, std::function<void()> onOnClose)
    : m_onOnClose(std::move(onOnClose)) {
  setObjectName(QStringLiteral("BrowserDlg"));
  // Closing deletes the object, so a BrowserDialog must be created with new, never on the stack.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(toQ(title));

  auto* bar = new QToolBar(this);
  bar->setObjectName(QStringLiteral("toolBar"));
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  bar->setIconSize(QSize(24, 24));
  QAction* print =
      bar->addAction(QIcon::fromTheme(QStringLiteral("document-print")), toQ(config::msg(config::Msg::Print)));
  print->setObjectName(QStringLiteral("printButton"));
  print->setToolTip(plain(config::msg(config::Msg::Print)));
  QAction* close =
      bar->addAction(style()->standardIcon(QStyle::SP_DialogCloseButton), toQ(config::msg(config::Msg::Close)));
  close->setObjectName(QStringLiteral("closeButton"));
  close->setToolTip(plain(config::msg(config::Msg::Close)));
  for (QAction* o : {print, close}) {
    QWidget* button = bar->widgetForAction(o);
    // The action and its button need different names to be found apart: the action "printButton"
    // gets the button "printButtonButton".
    button->setObjectName(o->objectName() + QStringLiteral("Button"));
    button->setAccessibleName(o->toolTip());
  }
  connect(print, &QAction::triggered, this, [this] { printPage(); });
  connect(close, &QAction::triggered, this, &QWidget::close);
  // A plain QWidget, unlike a QDialog, does not react to Escape by itself.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);

  m_browser = new QTextBrowser(this);
  m_browser->setObjectName(QStringLiteral("browserView"));
  m_browser->setAccessibleName(toQ(title));
  // Links inside the manual stay in the window; links to the web go to the desktop's browser.
  m_browser->setOpenExternalLinks(true);
  m_browser->setSource(QUrl::fromLocalFile(toQ(file)));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(bar);
  layout->addWidget(m_browser, 1);
  setTabOrder(bar, m_browser);
  resize(900, 700);
}

void BrowserDialog::printPage() {
  // Declared before the dialog, which keeps a pointer to it and writes the user's settings into
  // it.
  QPrinter printer;
  QPrintDialog dialog(&printer, this);
  if (dialog.exec() == QDialog::Accepted) m_browser->print(&printer);
}

// Taking the callback out of the member means a second close event cannot run it again. The timer
// hangs on qApp because this window is about to be deleted, and a timer tied to it would be
// dropped with it.
void BrowserDialog::closeEvent(QCloseEvent* event) {
  event->accept();
  // After the window is gone: the callback may ask a question of its own.
  if (m_onOnClose) QTimer::singleShot(0, qApp, std::exchange(m_onOnClose, {}));
}

void showWebPage(const std::string& url, const std::string& title, std::function<void()> onOnClose) {
  if (text::isBlank(url)) return;
  const std::string shown = title.empty() ? "Postwarden rel. " + app::version : title;
  if (isWebAddress(url)) {
    const QUrl qurl(toQ(url));
    // A missing connection is only reported, with scheme and host but no path; the address is
    // opened afterwards all the same.
    if (!networkUp())
      prompt::information(config::msg(config::Msg::ConnectingTo) + " " + text::fromQ(qurl.scheme()) + "://" +
                              text::fromQ(qurl.host()) + " ...\n\n" + config::msg(config::Msg::CheckConnection),
                          shown);
    QDesktopServices::openUrl(qurl);
    if (onOnClose) onOnClose();
    return;
  }
  std::string file = url;
  if (text::startsWithNoCase(file, "file://")) file = text::fromQ(QUrl(toQ(file)).toLocalFile());
  auto* wnd = new BrowserDialog(file, shown, std::move(onOnClose));
  wnd->showMaximized();
  wnd->raise();
  wnd->activateWindow();
}

}  // namespace pw::diag
