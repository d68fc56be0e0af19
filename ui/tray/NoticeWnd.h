#pragma once
// The sliding notice: a small borderless window that rises from the bottom-right corner of the
// screen's work area, stays above other windows without taking the focus, and closes on a left
// click or when its time is up. Not modal: MSGTRAY returns at once and the window lives by itself.

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QTimer;

namespace pw::ui {

class TNoticeWnd : public QWidget {
 public:
  TNoticeWnd(const std::string& cMsg, const std::string& cTitle, const std::string& cBitmap, int nWidth, int nHeight,
             int nTextTop);
  std::function<void()> bClick;  // after the window closed because the user clicked it
  std::function<bool()> bValid;  // asked whenever it is about to close; false keeps it open

  // One step of the slide (the timer's action): rises 10 pixels per step until fully up, closes
  // once nSecs × 20 steps have run. Public so a test can step it without any clock.
  void Tick();
  int Ticks() const { return nCounter; }
  // Where the window ends when fully up (its top) and its column.
  int TopEnd() const { return nTopEnd; }
  int LeftEdge() const { return nLeft; }
  QTimer* Timer() const { return oTimer; }

 protected:
  void mousePressEvent(QMouseEvent* oEvent) override;
  void closeEvent(QCloseEvent* oEvent) override;
  void paintEvent(QPaintEvent* oEvent) override;

 private:
  friend void MSGTRAYTIMER(TNoticeWnd* oNotice, int nSecs, int nTopEnd, int nLeft, int nHeight);
  QPixmap oBack;
  QLabel* oLabel = nullptr;
  QTimer* oTimer = nullptr;
  int nCounter = 0;
  int nSecs = 10;
  int nTopEnd = 0;
  int nLeft = 0;
  int nRise = 0;  // the height it rises by
};

// Milliseconds between two steps of a notice's slide; the described 50 ms. Tests shorten it.
inline int nNoticeTickMs = 50;

// Shows a notice. cTitle empty: the first line of cMsg (the text before the first CR LF). A text
// too long for nHeight makes the window taller rather than cut it.
TNoticeWnd* MSGTRAY(const std::string& cMsg, std::function<void()> bClick = {}, std::function<bool()> bValid = {},
                    const std::string& cTitle = "", int nSecs = 10, const std::string& cBitmap = "MsgTray",
                    int nWidth = 300, int nHeight = 150, int nTextTop = 50);
// Starts the slide-and-close timer of a notice; MSGTRAY calls it once.
void MSGTRAYTIMER(TNoticeWnd* oNotice, int nSecs, int nTopEnd, int nLeft, int nHeight);

// The background pictures by resource name (":/bitmaps/<name>.png"); a null pixmap when missing.
QPixmap bitmapOf(const std::string& cBitmap);

}  // namespace pw::ui
