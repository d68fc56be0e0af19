#pragma once
// The built-in browser window for the local manual; web addresses go to the desktop's browser.

#include <QWidget>

#include <functional>
#include <string>

class QTextBrowser;

namespace pw::diag {

// Shows url: a web address (http, https) in the desktop's browser, then bOnClose runs; a local
// HTML file in a BrowserDialog window, and bOnClose runs when the user closes it. An empty address
// does nothing; title defaults to the main window's title.
void showWebPage(const std::string& url, const std::string& title, std::function<void()> onOnClose = {});

// The window that shows a local HTML file (the manual), with a print and a close button. Not
// modal; it deletes itself when closed.
class BrowserDialog : public QWidget {
 public:
  BrowserDialog(const std::string& file, const std::string& title, std::function<void()> onOnClose);
  QTextBrowser* browser() const { return m_browser; }
  // The print dialog, then the page on the chosen printer; a failed print is ignored.
  void printPage();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QTextBrowser* m_browser = nullptr;
  std::function<void()> m_onOnClose;
};

}  // namespace pw::diag
