/*
 * Puts up one picture window in two roles, splash or About box, with the sign of the seconds
 * deciding which. The constructor loads the picture and lays two labels over it, and painting
 * draws the picture beneath them. Closing, whether by click, Escape or timer, also deletes the
 * window, so it must live on the heap and a kept pointer dangles afterwards.
 */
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

AboutWindow::AboutWindow(const std::string& bitmap, bool splash)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint |
                           (splash ? Qt::WindowFlags() : Qt::WindowFlags(Qt::WindowStaysOnTopHint))) {
  setObjectName(splash ? QStringLiteral("SplashWnd") : QStringLiteral("AboutWnd"));
  setAttribute(Qt::WA_DeleteOnClose);
  // The splash must not take the focus from what the user was doing at start-up.
  if (splash) setAttribute(Qt::WA_ShowWithoutActivating);
  const QString title = QStringLiteral("Postwarden - ") + toQ(config::msg(config::Msg::About));
  setWindowTitle(title);
  setAccessibleName(title);
  m_back = bitmapOf(bitmap);
  QFont windowFont(QStringLiteral("MS Sans Serif"));
  windowFont.setPixelSize(16);
  windowFont.setBold(true);
  setFont(windowFont);

  // The version number: the release text up to its first blank ("2.6 -2-" shows "2.6").
  const std::string& version = app::version;
  // Without a blank, find gives npos and substr keeps the whole text.
  auto* versionLabel = new QLabel(toQ(version.substr(0, version.find(' '))), this);
  versionLabel->setObjectName(QStringLiteral("lblVersion"));
  QFont big(QStringLiteral("Arial"));
  big.setPixelSize(26);
  big.setBold(true);
  big.setItalic(true);
  versionLabel->setFont(big);
  QPalette blue = versionLabel->palette();
  blue.setColor(QPalette::WindowText, QColor(0, 0, 255));
  versionLabel->setPalette(blue);

  auto* hint = new QLabel(toQ(config::msg(config::Msg::ClickToClose)), this);
  hint->setObjectName(QStringLiteral("lblHint"));
  hint->setAlignment(Qt::AlignHCenter);
  hint->setWordWrap(true);
  QFont small(QStringLiteral("Arial"));
  small.setPixelSize(12);
  hint->setFont(small);
  QPalette black = hint->palette();
  black.setColor(QPalette::WindowText, Qt::black);
  hint->setPalette(black);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 18, 16, 10);
  layout->addWidget(versionLabel, 0, Qt::AlignLeft | Qt::AlignTop);
  // The stretch takes up the spare height, holding the version at the top and the hint at the
  // bottom.
  layout->addStretch(1);
  layout->addWidget(hint);
  setFixedSize(500, 275);
}

// Clicks on the labels count too: a plain-text QLabel leaves the press to its parent.
void AboutWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) close();
}

void AboutWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape)
    close();
  else
    QWidget::keyPressEvent(event);
}

void AboutWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The picture is scaled to the window's fixed size; a missing one leaves a plain background,
  // with the labels still readable.
  if (!m_back.isNull())
    painter.drawPixmap(rect(), m_back);
  else
    painter.fillRect(rect(), palette().window());
}

void closeSplashAfter(AboutWindow* logo, double secs) {
  // A second call restarts the same timer, so the latest time replaces the earlier one.
  if (!logo->m_timer) {
    logo->m_timer = new QTimer(logo);  // ends with the window
    logo->m_timer->setSingleShot(true);
    QObject::connect(logo->m_timer, &QTimer::timeout, logo, &QWidget::close);
  }
  // Fractions below a millisecond are cut off: 2.5 seconds gives 2500.
  logo->m_timer->start(static_cast<int>(secs * 1000));
}

AboutWindow* showSplash(const std::string& bitmap, double secs) {
  auto* o = new AboutWindow(bitmap, secs > 0);
  const QScreen* screen = QGuiApplication::primaryScreen();
  // The constructor has already fixed the size, so the centre is right before showing: on a 1920 x
  // 1080 screen at 0,0 that is (959,539) - (249,137) = (710,402).
  if (screen) o->move(screen->geometry().center() - o->rect().center());
  o->show();
  if (secs > 0) {
    closeSplashAfter(o, secs);
  } else {
    o->raise();
    o->activateWindow();  // so Escape reaches it
  }
  return o;
}

}  // namespace pw::ui
