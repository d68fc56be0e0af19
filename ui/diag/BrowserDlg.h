#pragma once
// The built-in browser window for the local manual; web addresses go to the desktop's browser.

#include <QWidget>

#include <functional>
#include <string>

class QTextBrowser;

namespace pw::diag {

// Shows cUrl: a web address (http, https) in the desktop's browser, then bOnClose runs; a local
// HTML file in a TBrowserDlg window, and bOnClose runs when the user closes it. An empty address
// does nothing; cTitle defaults to the main window's title.
void IENAVIGATE(const std::string& cUrl, const std::string& cTitle, std::function<void()> bOnClose = {});

// The window that shows a local HTML file (the manual), with a print and a close button. Not
// modal; it deletes itself when closed.
class TBrowserDlg : public QWidget {
 public:
  TBrowserDlg(const std::string& cFile, const std::string& cTitle, std::function<void()> bOnClose);
  QTextBrowser* Browser() const { return oBrowser; }
  // The print dialog, then the page on the chosen printer; a failed print is ignored.
  void ACTIVEPRINT();

 protected:
  void closeEvent(QCloseEvent* oEvent) override;

 private:
  QTextBrowser* oBrowser = nullptr;
  std::function<void()> bOnClose;
};

}  // namespace pw::diag
