#include "ui/tray/NoticeWnd.h"

#include "base/Text.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace pw::ui {

using text::toQ;

namespace {

constexpr int kStep = 10;         // pixels risen per step
constexpr int kStepsPerSec = 20;  // steps of 50 ms in one second
constexpr int kMargin = 12;       // room at the sides and below the text

// Draws the picture over the whole window without stretching its drawing: it stays as drawn at
// the top left, and a taller or wider window repeats the picture's last plain row and column
// (just inside its border) to fill the room.
void drawBackground(QPainter& painter, const QRect& target, const QPixmap& picture) {
  const double f = picture.devicePixelRatio();
  const int w = static_cast<int>(picture.width() / f), h = static_cast<int>(picture.height() / f);
  if (target.size() == QSize(w, h) || w < 24 || h < 24) {
    painter.drawPixmap(target, picture);
    return;
  }
  const int edge = 20;  // the border and what lies just inside it, drawn as it is
  const int srcX[] = {0, w - edge - 1, w - edge, w};
  const int srcY[] = {0, h - edge - 1, h - edge, h};
  const int wide = std::max(target.width(), w), high = std::max(target.height(), h);
  const int dstX[] = {0, w - edge - 1, wide - edge, wide};
  const int dstY[] = {0, h - edge - 1, high - edge, high};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const QRectF src(srcX[i] * f, srcY[j] * f, (srcX[i + 1] - srcX[i]) * f, (srcY[j + 1] - srcY[j]) * f);
      const QRectF dst(dstX[i], dstY[j], dstX[i + 1] - dstX[i], dstY[j + 1] - dstY[j]);
      painter.drawPixmap(dst, picture, src);
    }
}

}  // namespace

QPixmap bitmapOf(const std::string& bitmap) {
  const QString base = QStringLiteral(":/bitmaps/") + toQ(bitmap);
  // On a scaled screen the picture drawn at twice the size stays sharp.
  if (qGuiApp && qGuiApp->devicePixelRatio() > 1) {
    QPixmap o(base + QStringLiteral("@2x.png"));
    o.setDevicePixelRatio(2);
    if (!o.isNull()) return o;
  }
  return QPixmap(base + QStringLiteral(".png"));
}

NoticeWindow::NoticeWindow(const std::string& msg, const std::string& title, const std::string& bitmap, int width,
                           int height, int textTop)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
  setObjectName(QStringLiteral("NoticeWnd"));
  setAttribute(Qt::WA_DeleteOnClose);
  // A notice never takes the focus from what the user is typing into.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle(toQ(title));
  setAccessibleName(toQ(title));
  m_back = bitmapOf(bitmap);

  m_label = new QLabel(toQ(text::replaceAll(msg, "\r\n", "\n")), this);
  m_label->setObjectName(QStringLiteral("lblNotice"));
  m_label->setTextFormat(Qt::PlainText);  // file names are shown as they are, never as markup
  m_label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  m_label->setWordWrap(true);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(12);
  font.setBold(true);
  m_label->setFont(font);
  QPalette palette = m_label->palette();
  palette.setColor(QPalette::WindowText, QColor(0, 0, 128));  // navy
  m_label->setPalette(palette);

  const int textWidth = width - 2 * kMargin;
  const int textHeight = m_label->heightForWidth(textWidth);
  const int full = std::max(height, textTop + textHeight + kMargin);
  m_label->setGeometry(kMargin, textTop, textWidth, full - textTop - kMargin / 2);
  setFixedSize(width, full);
}

void NoticeWindow::tick() {
  ++m_counter;
  // Rises kStep pixels per step; the last step lands exactly on the end position.
  if ((m_counter - 1) * kStep < m_rise) move(m_left, m_topEnd + std::max(0, m_rise - m_counter * kStep));
  if (m_counter / kStepsPerSec >= m_secs) close();
}

void NoticeWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  std::function<void()> b = m_onClick;  // the window is gone (deleted later) once closed
  if (close() && b) b();
}

void NoticeWindow::closeEvent(QCloseEvent* event) {
  if (m_onValid && !m_onValid()) {
    event->ignore();
    return;
  }
  if (m_timer) m_timer->stop();
  event->accept();
}

void NoticeWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!m_back.isNull())
    drawBackground(painter, rect(), m_back);
  else
    painter.fillRect(rect(), palette().window());
}

void startNoticeTimer(NoticeWindow* notice, int secs, int topEnd, int left, int height) {
  notice->m_secs = secs;
  notice->m_topEnd = topEnd;
  notice->m_left = left;
  notice->m_rise = height;
  notice->m_counter = 0;
  if (!notice->m_timer) {
    notice->m_timer = new QTimer(notice);  // ends with the window
    QObject::connect(notice->m_timer, &QTimer::timeout, notice, [notice] { notice->tick(); });
  }
  notice->m_timer->start(noticeTickMs);
}

NoticeWindow* trayNotice(const std::string& msg, std::function<void()> onClick, std::function<bool()> onValid,
                         const std::string& title, int secs, const std::string& bitmap, int width, int height,
                         int textTop) {
  const std::string shownTitle = title.empty() ? msg.substr(0, msg.find("\r\n")) : title;
  auto* o = new NoticeWindow(msg, shownTitle, bitmap, width, height, textTop);
  o->m_onClick = std::move(onClick);
  o->m_onValid = std::move(onValid);
  // The corner of the work area: the panel's edge, wherever the desktop puts its panels.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
  const int x = area.x() + area.width();
  const int y = area.y() + area.height();
  const int left = x - width - 5;
  const int full = o->height();
  o->move(left, y);  // just below the work area: it rises into view
  o->show();
  startNoticeTimer(o, secs, y - full, left, full);
  return o;
}

}  // namespace pw::ui
