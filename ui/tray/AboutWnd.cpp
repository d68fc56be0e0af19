#include "ui/tray/AboutWnd.h"

#include "config/Msg.h"
#include "base/App.h"
#include "base/Text.h"
#include "ui/tray/NoticeWnd.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace pw::ui {

using text::toQ;

TAboutWnd::TAboutWnd(const std::string& cBitmap, bool lSplash)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint |
                           (lSplash ? Qt::WindowFlags() : Qt::WindowFlags(Qt::WindowStaysOnTopHint))) {
  setObjectName(lSplash ? QStringLiteral("SplashWnd") : QStringLiteral("AboutWnd"));
  setAttribute(Qt::WA_DeleteOnClose);
  // The splash must not take the focus from what the user was doing at start-up.
  if (lSplash) setAttribute(Qt::WA_ShowWithoutActivating);
  const QString cTitle = QStringLiteral("Postwarden - ") + toQ(config::LOADMESS(6));
  setWindowTitle(cTitle);
  setAccessibleName(cTitle);
  oBack = bitmapOf(cBitmap);
  QFont oWindowFont(QStringLiteral("MS Sans Serif"));
  oWindowFont.setPixelSize(16);
  oWindowFont.setBold(true);
  setFont(oWindowFont);

  // The version number: the release text up to its first blank ("2.6 -2-" shows "2.6").
  const std::string& cVersion = app::cVersion;
  auto* oVersion = new QLabel(toQ(cVersion.substr(0, cVersion.find(' '))), this);
  oVersion->setObjectName(QStringLiteral("lblVersion"));
  QFont oBig(QStringLiteral("Arial"));
  oBig.setPixelSize(26);
  oBig.setBold(true);
  oBig.setItalic(true);
  oVersion->setFont(oBig);
  QPalette oBlue = oVersion->palette();
  oBlue.setColor(QPalette::WindowText, QColor(0, 0, 255));
  oVersion->setPalette(oBlue);

  auto* oHint = new QLabel(toQ(config::LOADMESS(39)), this);
  oHint->setObjectName(QStringLiteral("lblHint"));
  oHint->setAlignment(Qt::AlignHCenter);
  oHint->setWordWrap(true);
  QFont oSmall(QStringLiteral("Arial"));
  oSmall.setPixelSize(12);
  oHint->setFont(oSmall);
  QPalette oBlack = oHint->palette();
  oBlack.setColor(QPalette::WindowText, Qt::black);
  oHint->setPalette(oBlack);

  auto* oLayout = new QVBoxLayout(this);
  oLayout->setContentsMargins(28, 18, 16, 10);
  oLayout->addWidget(oVersion, 0, Qt::AlignLeft | Qt::AlignTop);
  oLayout->addStretch(1);
  oLayout->addWidget(oHint);
  setFixedSize(500, 275);
}

void TAboutWnd::mousePressEvent(QMouseEvent* oEvent) {
  if (oEvent->button() == Qt::LeftButton) close();
}

void TAboutWnd::keyPressEvent(QKeyEvent* oEvent) {
  if (oEvent->key() == Qt::Key_Escape)
    close();
  else
    QWidget::keyPressEvent(oEvent);
}

void TAboutWnd::paintEvent(QPaintEvent*) {
  QPainter oPainter(this);
  if (!oBack.isNull())
    oPainter.drawPixmap(rect(), oBack);
  else
    oPainter.fillRect(rect(), palette().window());
}

void LOGOTIMER(TAboutWnd* oLogo, double nSecs) {
  if (!oLogo->oTimer) {
    oLogo->oTimer = new QTimer(oLogo);  // ends with the window
    oLogo->oTimer->setSingleShot(true);
    QObject::connect(oLogo->oTimer, &QTimer::timeout, oLogo, &QWidget::close);
  }
  oLogo->oTimer->start(static_cast<int>(nSecs * 1000));
}

TAboutWnd* QVRLOGO(const std::string& cBitmap, double nSecs) {
  auto* o = new TAboutWnd(cBitmap, nSecs > 0);
  const QScreen* oScreen = QGuiApplication::primaryScreen();
  if (oScreen) o->move(oScreen->geometry().center() - o->rect().center());
  o->show();
  if (nSecs > 0) {
    LOGOTIMER(o, nSecs);
  } else {
    o->raise();
    o->activateWindow();  // so Escape reaches it
  }
  return o;
}

}  // namespace pw::ui
