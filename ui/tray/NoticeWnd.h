#pragma once
// The sliding notice: a small borderless window that rises from the bottom-right corner of the
// screen's work area, stays above other windows without taking the focus, and closes on a left
// click or when its time is up. Not modal: trayNotice returns at once and the window lives by itself.

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QTimer;

namespace pw::ui {

class NoticeWindow : public QWidget {
 public:
  NoticeWindow(const std::string& msg, const std::string& title, const std::string& bitmap, int width, int height,
               int textTop);
  std::function<void()> m_onClick;  // after the window closed because the user clicked it
  std::function<bool()> m_onValid;  // asked whenever it is about to close; false keeps it open

  // One step of the slide (the timer's action): rises 10 pixels per step until fully up, closes
  // once nSecs × 20 steps have run. Public so a test can step it without any clock.
  void tick();
  int ticks() const { return m_counter; }
  // Where the window ends when fully up (its top) and its column.
  int topEnd() const { return m_topEnd; }
  int leftEdge() const { return m_left; }
  QTimer* timer() const { return m_timer; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  friend void startNoticeTimer(NoticeWindow* notice, int secs, int topEnd, int left, int height);
  QPixmap m_back;
  QLabel* m_label = nullptr;
  QTimer* m_timer = nullptr;
  int m_counter = 0;
  int m_secs = 10;
  int m_topEnd = 0;
  int m_left = 0;
  int m_rise = 0;  // the height it rises by
};

// Milliseconds between two steps of a notice's slide; the described 50 ms. Tests shorten it.
inline int noticeTickMs = 50;

// Shows a notice. title empty: the first line of msg (the text before the first CR LF). A text
// too long for height makes the window taller rather than cut it.
NoticeWindow* trayNotice(const std::string& msg, std::function<void()> onClick = {}, std::function<bool()> onValid = {},
                         const std::string& title = "", int secs = 10, const std::string& bitmap = "MsgTray",
                         int width = 300, int height = 150, int textTop = 50);
// Starts the slide-and-close timer of a notice; trayNotice calls it once.
void startNoticeTimer(NoticeWindow* notice, int secs, int topEnd, int left, int height);

// The background pictures by resource name (":/bitmaps/<name>.png"); a null pixmap when missing.
QPixmap bitmapOf(const std::string& bitmap);

}  // namespace pw::ui
