#pragma once
// The About window and the start-up splash: one borderless picture with the version and a hint,
// closed by a left click (or Escape). The About window stays until closed and above other windows;
// the splash closes itself after its time.

#include <QPixmap>
#include <QWidget>

#include <string>

class QTimer;

namespace pw::ui {

class AboutWindow : public QWidget {
 public:
  AboutWindow(const std::string& bitmap, bool splash);
  QTimer* timer() const { return m_timer; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  friend void closeSplashAfter(AboutWindow* logo, double secs);
  QPixmap m_back;
  QTimer* m_timer = nullptr;
};

// secs 0: the About window, until clicked; above 0: the splash, closing itself after secs
// seconds (fractions allowed). Returns the window, which deletes itself when closed.
AboutWindow* showSplash(const std::string& bitmap = "LogSShot", double secs = 0);
// Closes logo after secs seconds; the timer belongs to the window and ends with it.
void closeSplashAfter(AboutWindow* logo, double secs = 4);

}  // namespace pw::ui
