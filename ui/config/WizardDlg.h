#pragma once
// The guided configuration wizard: five pages that set up the first watch row, the scan interval,
// what happens to sent files and the mail method, then save and start the mail test. Each page is
// a list of typed elements laid out by one generic page window.

#include <functional>
#include <string>
#include <vector>

namespace pw::ui {

// One element of a page; its type code says which fields count. Edited values are written back
// into the element when the page closes.
struct WizElement {
  char type = 0;                     // 0 a free slot; T t wide/narrow text; G field; C drop-down;
                                     // R radio group; B b picture; 1 folder button
  std::string text;                  // T t: text; B b: picture name; 1: caption; G C R: accessible name
  std::string value;                 // G C 1: the value edited
  int choice = 1;                    // R: the chosen item, 1-based
  std::vector<std::string> choices;  // C R
};

// Shows one page modally: 0 Close (or the window closed any other way), 1 Previous, 2 Next.
int showWizardPage(int pageNumber, int pages, const std::string& pageTitle, std::vector<WizElement>& elements,
                   const std::string& caption);

// Runs the wizard.
void runWizard();

// ---- test seams: installed by tests only, empty in the program ----
// The windows the wizard opens from its pages; tests put stand-ins here.
// The row editor for row row (1-based); while empty, watch::editWatchRow.
inline std::function<void(int row)> wizEditRowHook;
// The archive-folder chooser; while empty, watch::chooseArchiveFolder.
inline std::function<std::string(const std::string& current)> wizSelectArchHook;

}  // namespace pw::ui
