#pragma once
// The About window and the start-up splash: one borderless picture with the version and a hint,
// closed by a left click (or Escape). The About window stays until closed and above other windows;
// the splash closes itself after its time.

#include <QPixmap>
#include <QWidget>

#include <string>

class QTimer;

namespace pw::ui {

class TAboutWnd : public QWidget {
 public:
  TAboutWnd(const std::string& cBitmap, bool lSplash);
  QTimer* Timer() const { return oTimer; }

 protected:
  void mousePressEvent(QMouseEvent* oEvent) override;
  void keyPressEvent(QKeyEvent* oEvent) override;
  void paintEvent(QPaintEvent* oEvent) override;

 private:
  friend void LOGOTIMER(TAboutWnd* oLogo, double nSecs);
  QPixmap oBack;
  QTimer* oTimer = nullptr;
};

// nSecs 0: the About window, until clicked; above 0: the splash, closing itself after nSecs
// seconds (fractions allowed). Returns the window, which deletes itself when closed.
TAboutWnd* QVRLOGO(const std::string& cBitmap = "LogSShot", double nSecs = 0);
// Closes oLogo after nSecs seconds; the timer belongs to the window and ends with it.
void LOGOTIMER(TAboutWnd* oLogo, double nSecs = 4);

}  // namespace pw::ui
