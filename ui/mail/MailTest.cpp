#include "ui/mail/MailTest.h"

#include "watch/TestFile.h"

namespace pw::ui {

// The rules live in the core (watch/TestFile), where they are tested without a display; the boxes
// go through the prompter in force, the Qt one on the desktop.
void runMailTest() {
  watch::runMailTest();
}

}  // namespace pw::ui
