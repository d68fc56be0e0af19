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
  return toQ(text::replaceAll(c, "&", ""));
}

}  // namespace

TBrowserDlg::TBrowserDlg(const std::string& cFile, const std::string& cTitle, std::function<void()> bOnClose)
    : bOnClose(std::move(bOnClose)) {
  setObjectName(QStringLiteral("BrowserDlg"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(toQ(cTitle));

  auto* oBar = new QToolBar(this);
  oBar->setObjectName(QStringLiteral("toolBar"));
  oBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  oBar->setIconSize(QSize(24, 24));
  QAction* oPrint = oBar->addAction(QIcon::fromTheme(QStringLiteral("document-print")), toQ(config::LOADMESS(51)));
  oPrint->setObjectName(QStringLiteral("printButton"));
  oPrint->setToolTip(plain(config::LOADMESS(51)));
  QAction* oClose = oBar->addAction(style()->standardIcon(QStyle::SP_DialogCloseButton), toQ(config::LOADMESS(7)));
  oClose->setObjectName(QStringLiteral("closeButton"));
  oClose->setToolTip(plain(config::LOADMESS(7)));
  for (QAction* o : {oPrint, oClose}) {
    QWidget* oButton = oBar->widgetForAction(o);
    oButton->setObjectName(o->objectName() + QStringLiteral("Button"));
    oButton->setAccessibleName(o->toolTip());
  }
  connect(oPrint, &QAction::triggered, this, [this] { ACTIVEPRINT(); });
  connect(oClose, &QAction::triggered, this, &QWidget::close);
  auto* oEscape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(oEscape, &QShortcut::activated, this, &QWidget::close);

  oBrowser = new QTextBrowser(this);
  oBrowser->setObjectName(QStringLiteral("browserView"));
  oBrowser->setAccessibleName(toQ(cTitle));
  // Links inside the manual stay in the window; links to the web go to the desktop's browser.
  oBrowser->setOpenExternalLinks(true);
  oBrowser->setSource(QUrl::fromLocalFile(toQ(cFile)));

  auto* oLayout = new QVBoxLayout(this);
  oLayout->setContentsMargins(0, 0, 0, 0);
  oLayout->setSpacing(0);
  oLayout->addWidget(oBar);
  oLayout->addWidget(oBrowser, 1);
  setTabOrder(oBar, oBrowser);
  resize(900, 700);
}

void TBrowserDlg::ACTIVEPRINT() {
  QPrinter oPrinter;
  QPrintDialog oDialog(&oPrinter, this);
  if (oDialog.exec() == QDialog::Accepted) oBrowser->print(&oPrinter);
}

void TBrowserDlg::closeEvent(QCloseEvent* oEvent) {
  oEvent->accept();
  // After the window is gone: the callback may ask a question of its own.
  if (bOnClose) QTimer::singleShot(0, qApp, std::exchange(bOnClose, {}));
}

void IENAVIGATE(const std::string& cUrl, const std::string& cTitle, std::function<void()> bOnClose) {
  if (text::isBlank(cUrl)) return;
  const std::string cShown = cTitle.empty() ? "Postwarden rel. " + app::cVersion : cTitle;
  if (isWebAddress(cUrl)) {
    const QUrl oUrl(toQ(cUrl));
    if (!INTERNETST())
      prompt::MSGINFO(config::LOADMESS(156) + " " + text::fromQ(oUrl.scheme()) + "://" + text::fromQ(oUrl.host()) +
                          " ...\n\n" + config::LOADMESS(168),
                      cShown);
    QDesktopServices::openUrl(oUrl);
    if (bOnClose) bOnClose();
    return;
  }
  std::string cFile = cUrl;
  if (text::startsWithNoCase(cFile, "file://")) cFile = text::fromQ(QUrl(toQ(cFile)).toLocalFile());
  auto* oWnd = new TBrowserDlg(cFile, cShown, std::move(bOnClose));
  oWnd->showMaximized();
  oWnd->raise();
  oWnd->activateWindow();
}

}  // namespace pw::diag
