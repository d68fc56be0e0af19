#pragma once
// The archive clean-up window: the old archived files in a grid, with a tool bar to delete them
// all (after one confirmation) or to close. Not modal: the scan goes on while it is open, and
// several can be open at once; the list is taken when it opens and never refreshed.

#include "base/Sys.h"

#include <QMainWindow>

#include <string>
#include <vector>

class QLabel;
class QTableWidget;

namespace pw::watch {

class CleanupDlg : public QMainWindow {
 public:
  CleanupDlg(std::vector<sys::DirEntry> list, int days, QWidget* parent = nullptr);

 private:
  void deleteFiles();
  void alignFooter();

  std::vector<sys::DirEntry> m_list;
  std::string m_title;
  QTableWidget* m_grid = nullptr;
  QLabel* m_footFile = nullptr;
  QLabel* m_footDate = nullptr;
};

// A file name as the grid shows it: control characters (a newline in a name) drawn as their
// visible symbols, so that every name takes one line and cannot pass for two.
QString visibleName(const std::string& name);

// Opens a clean-up window that deletes itself when closed, and returns it.
CleanupDlg* openCleanupDlg(const std::vector<sys::DirEntry>& list, int days);

}  // namespace pw::watch
