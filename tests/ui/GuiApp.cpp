#include "tests/ui/GuiApp.h"

static void initResources() {
  Q_INIT_RESOURCE(resources);
}

namespace pw::test {

QApplication* guiApp() {
  auto* o = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!o) {
    static int argc = 1;
    static char arg0[] = "test_ui";
    static char* argv[] = {arg0, nullptr};
    o = new QApplication(argc, argv);  // lives as long as the test program
  }
  initResources();
  return o;
}

}  // namespace pw::test
