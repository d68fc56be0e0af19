// The Qt prompter on a platform where nobody can click: every prompt goes to standard error with
// its title and text and takes its safe default answer instead of waiting forever.

#include "tests/support/Support.h"
#include "ui/QtPrompter.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Captures what the code under test writes to standard error, until Text() or the end of its
// scope (so a failed assertion never leaves standard error pointing at the capture file).
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    nSaved = ::dup(2);
    oFile.reset(std::tmpfile());
    ::dup2(::fileno(oFile.get()), 2);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    std::string c;
    std::rewind(oFile.get());
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, oFile.get())) > 0) c.append(buf, n);
    return c;
  }

 private:
  void Restore() {
    if (nSaved < 0) return;
    std::fflush(stderr);
    ::dup2(nSaved, 2);
    ::close(nSaved);
    nSaved = -1;
  }
  struct TFileCloser {
    void operator()(std::FILE* o) const { std::fclose(o); }
  };
  int nSaved = -1;
  std::unique_ptr<std::FILE, TFileCloser> oFile{nullptr};
};

}  // namespace

TEST(QtPrompter, HeadlessAnswersSafelyAndSaysSo) {
  pw::test::TEnvGuard oEnv;
  oEnv.Set("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char cName[] = "test_ui";
  char* argv[] = {cName};
  QApplication oApp(argc, argv);
  pw::ui::TQtPrompter o;
  ASSERT_TRUE(pw::ui::TQtPrompter::headless());

  StderrCapture oCap;
  o.Message(pw::prompt::Kind::Stop, "Postwarden", "MESSAGES.DAT: File not found or corrupted");
  const bool lYes = o.YesNo("Alert", "Delete 3 files?");
  const std::string cOpen = o.OpenFile("Configuration -> Import", "Configuration (INI) (*.ini)", "/tmp/x.ini");
  const std::string cFolder = o.Folder("Please select the folder to monitor", "/tmp");
  std::string cValue = "default";
  const bool lInput = o.Input("Dynamic configuration:", "Path", cValue);
  const std::string cErr = oCap.Text();

  EXPECT_FALSE(lYes);
  EXPECT_EQ(cOpen, "");
  EXPECT_EQ(cFolder, "");
  EXPECT_FALSE(lInput);
  EXPECT_EQ(cValue, "default");
  EXPECT_NE(cErr.find("stop: Postwarden: MESSAGES.DAT: File not found or corrupted"), std::string::npos) << cErr;
  EXPECT_NE(cErr.find("Delete 3 files?"), std::string::npos);
  EXPECT_NE(cErr.find("Configuration -> Import"), std::string::npos);
  EXPECT_NE(cErr.find("Please select the folder to monitor"), std::string::npos);
}
