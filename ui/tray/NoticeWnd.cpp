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
void drawBackground(QPainter& oPainter, const QRect& oTarget, const QPixmap& oPicture) {
  const double f = oPicture.devicePixelRatio();
  const int nW = static_cast<int>(oPicture.width() / f), nH = static_cast<int>(oPicture.height() / f);
  if (oTarget.size() == QSize(nW, nH) || nW < 24 || nH < 24) {
    oPainter.drawPixmap(oTarget, oPicture);
    return;
  }
  const int nEdge = 20;  // the border and what lies just inside it, drawn as it is
  const int aSrcX[] = {0, nW - nEdge - 1, nW - nEdge, nW};
  const int aSrcY[] = {0, nH - nEdge - 1, nH - nEdge, nH};
  const int nWide = std::max(oTarget.width(), nW), nHigh = std::max(oTarget.height(), nH);
  const int aDstX[] = {0, nW - nEdge - 1, nWide - nEdge, nWide};
  const int aDstY[] = {0, nH - nEdge - 1, nHigh - nEdge, nHigh};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const QRectF oSrc(aSrcX[i] * f, aSrcY[j] * f, (aSrcX[i + 1] - aSrcX[i]) * f, (aSrcY[j + 1] - aSrcY[j]) * f);
      const QRectF oDst(aDstX[i], aDstY[j], aDstX[i + 1] - aDstX[i], aDstY[j + 1] - aDstY[j]);
      oPainter.drawPixmap(oDst, oPicture, oSrc);
    }
}

}  // namespace

QPixmap bitmapOf(const std::string& cBitmap) {
  const QString cBase = QStringLiteral(":/bitmaps/") + toQ(cBitmap);
  // On a scaled screen the picture drawn at twice the size stays sharp.
  if (qGuiApp && qGuiApp->devicePixelRatio() > 1) {
    QPixmap o(cBase + QStringLiteral("@2x.png"));
    o.setDevicePixelRatio(2);
    if (!o.isNull()) return o;
  }
  return QPixmap(cBase + QStringLiteral(".png"));
}

TNoticeWnd::TNoticeWnd(const std::string& cMsg, const std::string& cTitle, const std::string& cBitmap, int nWidth,
                       int nHeight, int nTextTop)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
  setObjectName(QStringLiteral("NoticeWnd"));
  setAttribute(Qt::WA_DeleteOnClose);
  // A notice never takes the focus from what the user is typing into.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle(toQ(cTitle));
  setAccessibleName(toQ(cTitle));
  oBack = bitmapOf(cBitmap);

  oLabel = new QLabel(toQ(text::replaceAll(cMsg, "\r\n", "\n")), this);
  oLabel->setObjectName(QStringLiteral("lblNotice"));
  oLabel->setTextFormat(Qt::PlainText);  // file names are shown as they are, never as markup
  oLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  oLabel->setWordWrap(true);
  QFont oFont(QStringLiteral("Arial"));
  oFont.setPixelSize(12);
  oFont.setBold(true);
  oLabel->setFont(oFont);
  QPalette oPalette = oLabel->palette();
  oPalette.setColor(QPalette::WindowText, QColor(0, 0, 128));  // navy
  oLabel->setPalette(oPalette);

  const int nTextWidth = nWidth - 2 * kMargin;
  const int nTextHeight = oLabel->heightForWidth(nTextWidth);
  const int nFull = std::max(nHeight, nTextTop + nTextHeight + kMargin);
  oLabel->setGeometry(kMargin, nTextTop, nTextWidth, nFull - nTextTop - kMargin / 2);
  setFixedSize(nWidth, nFull);
}

void TNoticeWnd::Tick() {
  ++nCounter;
  // Rises kStep pixels per step; the last step lands exactly on the end position.
  if ((nCounter - 1) * kStep < nRise) move(nLeft, nTopEnd + std::max(0, nRise - nCounter * kStep));
  if (nCounter / kStepsPerSec >= nSecs) close();
}

void TNoticeWnd::mousePressEvent(QMouseEvent* oEvent) {
  if (oEvent->button() != Qt::LeftButton) return;
  std::function<void()> b = bClick;  // the window is gone (deleted later) once closed
  if (close() && b) b();
}

void TNoticeWnd::closeEvent(QCloseEvent* oEvent) {
  if (bValid && !bValid()) {
    oEvent->ignore();
    return;
  }
  if (oTimer) oTimer->stop();
  oEvent->accept();
}

void TNoticeWnd::paintEvent(QPaintEvent*) {
  QPainter oPainter(this);
  if (!oBack.isNull())
    drawBackground(oPainter, rect(), oBack);
  else
    oPainter.fillRect(rect(), palette().window());
}

void MSGTRAYTIMER(TNoticeWnd* oNotice, int nSecs, int nTopEnd, int nLeft, int nHeight) {
  oNotice->nSecs = nSecs;
  oNotice->nTopEnd = nTopEnd;
  oNotice->nLeft = nLeft;
  oNotice->nRise = nHeight;
  oNotice->nCounter = 0;
  if (!oNotice->oTimer) {
    oNotice->oTimer = new QTimer(oNotice);  // ends with the window
    QObject::connect(oNotice->oTimer, &QTimer::timeout, oNotice, [oNotice] { oNotice->Tick(); });
  }
  oNotice->oTimer->start(nNoticeTickMs);
}

TNoticeWnd* MSGTRAY(const std::string& cMsg, std::function<void()> bClick, std::function<bool()> bValid,
                    const std::string& cTitle, int nSecs, const std::string& cBitmap, int nWidth, int nHeight,
                    int nTextTop) {
  const std::string cShownTitle = cTitle.empty() ? cMsg.substr(0, cMsg.find("\r\n")) : cTitle;
  auto* o = new TNoticeWnd(cMsg, cShownTitle, cBitmap, nWidth, nHeight, nTextTop);
  o->bClick = std::move(bClick);
  o->bValid = std::move(bValid);
  // The corner of the work area: the panel's edge, wherever the desktop puts its panels.
  const QScreen* oScreen = QGuiApplication::primaryScreen();
  const QRect oArea = oScreen ? oScreen->availableGeometry() : QRect(0, 0, 800, 600);
  const int nX = oArea.x() + oArea.width();
  const int nY = oArea.y() + oArea.height();
  const int nLeft = nX - nWidth - 5;
  const int nFull = o->height();
  o->move(nLeft, nY);  // just below the work area: it rises into view
  o->show();
  MSGTRAYTIMER(o, nSecs, nY - nFull, nLeft, nFull);
  return o;
}

}  // namespace pw::ui
