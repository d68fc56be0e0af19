// Draws the program's pictures: the three tray icons (FileIcon, Suspend, Sending) as PNG at 16, 22,
// 24, 32, 48 and 64 pixels plus a scalable SVG each, and the backgrounds of the notice (MsgTray,
// 300 x 150) and of the About window (LogSShot, 500 x 275), each at 1x and 2x.
//
// Small icons are drawn per size on whole pixels (not scaled down from one big picture), so the
// edges stay sharp at 16 and 22 pixels. Every icon has a dark outline and white inner lines, so it
// reads on a light panel and on a dark one.
//
// Not part of the build. To redraw, from the tree's root:
//   g++ -std=c++20 -fPIC resources/icons/mkicons.cpp -o /tmp/mkicons $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen /tmp/mkicons resources

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cmath>
#include <cstdio>

namespace {

const QColor kOutline(0x16, 0x3a, 0x6b);
const QColor kBlue(0x3d, 0x7f, 0xe0);
const QColor kGrey(0x8a, 0x94, 0xa3);
const QColor kGreyOutline(0x3c, 0x44, 0x50);
const QColor kAmber(0xf0, 0xa0, 0x20);
const QColor kGreen(0x2e, 0xa0, 0x43);
const QColor kBadgeOutline(0x20, 0x20, 0x20);

enum class Kind { Normal, Suspend, Sending };

int px(double n, double f) {
  return static_cast<int>(std::lround(n * f));
}

// The envelope: body, outline on whole pixels, white flap.
void drawEnvelope(QPainter& p, int n, const QRect& oBox, bool lGrey) {
  const double nLine = n <= 24 ? 1.0 : n / 24.0;
  p.setPen(Qt::NoPen);
  p.setBrush(lGrey ? kGrey : kBlue);
  p.drawRect(oBox);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(lGrey ? kGreyOutline : kOutline, nLine, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  const double h = nLine / 2;
  p.drawRect(QRectF(oBox).adjusted(h, h, -h, -h));
  // The flap: from the upper corners to the middle, white, inside the outline.
  QPen oFlap(Qt::white, nLine, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(oFlap);
  const double x0 = oBox.left() + nLine + 0.5, x1 = oBox.right() + 1 - nLine - 0.5;
  const double y0 = oBox.top() + nLine + 0.5;
  const double ym = oBox.top() + oBox.height() * 0.55;
  QPainterPath oPath;
  oPath.moveTo(x0, y0);
  oPath.lineTo((x0 + x1) / 2, ym);
  oPath.lineTo(x1, y0);
  p.drawPath(oPath);
}

void drawBadge(QPainter& p, int n, Kind e) {
  const int d = px(n, 0.56) | 1;  // odd: the glyph centres on a pixel
  const QRectF oCircle(n - d + 0.5, n - d + 0.5, d - 1, d - 1);
  p.setPen(QPen(kBadgeOutline, n <= 24 ? 1.0 : n / 24.0));
  p.setBrush(e == Kind::Suspend ? kAmber : kGreen);
  p.drawEllipse(oCircle);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const double cx = n - d / 2.0, cy = n - d / 2.0;
  if (e == Kind::Suspend) {
    // Two bars of pause, whole pixels.
    const int w = std::max(1, px(d, 0.18)), h = std::max(3, px(d, 0.5));
    const int gap = std::max(1, px(d, 0.14));
    const int top = static_cast<int>(std::lround(cy - h / 2.0));
    const int left = static_cast<int>(std::lround(cx - gap / 2.0)) - w;
    p.drawRect(left, top, w, h);
    p.drawRect(left + w + gap, top, w, h);
  } else {
    // An arrow pointing right: on its way.
    const double r = d * 0.3;
    QPainterPath o;
    o.moveTo(cx - r * 0.8, cy - r);
    o.lineTo(cx + r, cy);
    o.lineTo(cx - r * 0.8, cy + r);
    o.closeSubpath();
    p.drawPath(o);
  }
}

QImage drawIcon(int n, Kind e) {
  QImage o(n, n, QImage::Format_ARGB32_Premultiplied);
  o.fill(Qt::transparent);
  QPainter p(&o);
  p.setRenderHint(QPainter::Antialiasing);
  const int m = std::max(1, px(n, 0.04));
  const QRect oBox(m, px(n, 0.19), n - 2 * m, n - px(n, 0.19) - px(n, 0.16));
  drawEnvelope(p, n, oBox, e == Kind::Suspend);
  if (e != Kind::Normal) drawBadge(p, n, e);
  return o;
}

// The same picture as SVG on a 32-unit grid.
QString svgIcon(Kind e) {
  const QString cFill = e == Kind::Suspend ? kGrey.name() : kBlue.name();
  const QString cLine = e == Kind::Suspend ? kGreyOutline.name() : kOutline.name();
  QString c;
  QTextStream s(&c);
  s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">\n";
  s << "  <rect x=\"1.67\" y=\"6.67\" width=\"28.67\" height=\"19.67\" fill=\"" << cFill << "\" stroke=\"" << cLine
    << "\" stroke-width=\"1.33\"/>\n";
  s << "  <path d=\"M3.8 8.8 L16 16.6 L28.2 8.8\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"1.33\" "
       "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n";
  if (e == Kind::Suspend) {
    s << "  <circle cx=\"23\" cy=\"23\" r=\"8.5\" fill=\"" << kAmber.name() << "\" stroke=\"" << kBadgeOutline.name()
      << "\" stroke-width=\"1.33\"/>\n";
    s << "  <rect x=\"19.5\" y=\"18.5\" width=\"3\" height=\"9\" fill=\"#ffffff\"/>\n";
    s << "  <rect x=\"23.5\" y=\"18.5\" width=\"3\" height=\"9\" fill=\"#ffffff\"/>\n";
  } else if (e == Kind::Sending) {
    s << "  <circle cx=\"23\" cy=\"23\" r=\"8.5\" fill=\"" << kGreen.name() << "\" stroke=\"" << kBadgeOutline.name()
      << "\" stroke-width=\"1.33\"/>\n";
    s << "  <path d=\"M18.9 17.9 L28.1 23 L18.9 28.1 Z\" fill=\"#ffffff\"/>\n";
  }
  s << "</svg>\n";
  return c;
}

void fillBackground(QPainter& p, const QRect& r, int nHeader) {
  QLinearGradient g(0, 0, 0, r.height());
  g.setColorAt(0, QColor(0xff, 0xff, 0xff));
  g.setColorAt(1, QColor(0xdc, 0xe8, 0xf8));
  p.fillRect(r, g);
  if (nHeader > 0) {
    QLinearGradient h(0, 0, r.width(), 0);
    h.setColorAt(0, QColor(0x2f, 0x6f, 0xd0));
    h.setColorAt(1, QColor(0x6a, 0x9e, 0xe8));
    p.fillRect(QRect(0, 0, r.width(), nHeader), h);
  }
  p.setPen(QPen(QColor(0x5a, 0x7d, 0xb3), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5));
}

// The notice: a blue band with the icon and the name above a light field for the text.
QImage drawNotice(int f) {
  QImage o(300 * f, 150 * f, QImage::Format_ARGB32_Premultiplied);
  o.setDevicePixelRatio(f);
  QPainter p(&o);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  fillBackground(p, QRect(0, 0, 300, 150), 40);
  p.drawImage(QRect(10, 6, 28, 28), drawIcon(28 * f, Kind::Normal));
  QFont oFont(QStringLiteral("DejaVu Sans"));
  oFont.setPixelSize(16);
  oFont.setBold(true);
  p.setFont(oFont);
  p.setPen(Qt::white);
  p.drawText(QRect(46, 0, 240, 40), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Postwarden"));
  return o;
}

// The About window: the name large on the left, a big envelope with its arrow on the right; room
// at the top left for the version and along the bottom for the hint.
QImage drawLogo(int f) {
  QImage o(500 * f, 275 * f, QImage::Format_ARGB32_Premultiplied);
  o.setDevicePixelRatio(f);
  QPainter p(&o);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  fillBackground(p, QRect(0, 0, 500, 275), 0);
  // A soft band behind the picture.
  QLinearGradient g(0, 60, 0, 220);
  g.setColorAt(0, QColor(0x2f, 0x6f, 0xd0, 40));
  g.setColorAt(1, QColor(0x2f, 0x6f, 0xd0, 10));
  p.fillRect(QRect(1, 70, 498, 140), g);
  p.drawImage(QRect(334, 68, 140, 140), drawIcon(140 * f, Kind::Sending));
  QFont oName(QStringLiteral("DejaVu Sans"));
  oName.setPixelSize(38);
  oName.setBold(true);
  p.setFont(oName);
  p.setPen(QColor(0x1a, 0x3f, 0x7a));
  p.drawText(QRect(28, 100, 300, 60), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Postwarden"));
  p.setPen(QPen(QColor(0x2f, 0x6f, 0xd0), 3));
  p.drawLine(QPointF(30, 166), QPointF(290, 166));
  return o;
}

bool save(const QImage& o, const QString& cPath) {
  if (o.save(cPath, "PNG")) return true;
  std::fprintf(stderr, "cannot write %s\n", qPrintable(cPath));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication oApp(argc, argv);
  const QString cRoot = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("resources");
  bool lOk = true;
  const struct {
    const char* cName;
    Kind e;
  } aIcons[] = {{"FileIcon", Kind::Normal}, {"Suspend", Kind::Suspend}, {"Sending", Kind::Sending}};
  for (const auto& o : aIcons) {
    const QString cBase = cRoot + QStringLiteral("/icons/") + QLatin1String(o.cName);
    for (const int n : {16, 22, 24, 32, 48, 64})
      lOk &= save(drawIcon(n, o.e), cBase + QStringLiteral("-%1.png").arg(n));
    lOk &= save(drawIcon(32, o.e), cBase + QStringLiteral(".png"));
    QFile f(cBase + QStringLiteral(".svg"));
    lOk &= f.open(QIODevice::WriteOnly) && f.write(svgIcon(o.e).toUtf8()) > 0;
  }
  for (const int f : {1, 2}) {
    const QString cSuffix = f == 1 ? QString() : QStringLiteral("@2x");
    lOk &= save(drawNotice(f), cRoot + QStringLiteral("/icons/MsgTray") + cSuffix + QStringLiteral(".png"));
    lOk &= save(drawLogo(f), cRoot + QStringLiteral("/icons/LogSShot") + cSuffix + QStringLiteral(".png"));
  }
  return lOk ? 0 : 1;
}
