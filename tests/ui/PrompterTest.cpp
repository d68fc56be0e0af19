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
    m_saved = ::dup(2);
    m_file.reset(std::tmpfile());
    ::dup2(::fileno(m_file.get()), 2);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::string c;
    std::rewind(m_file.get());
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, m_file.get())) > 0) c.append(buf, n);
    return c;
  }

 private:
  void restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_saved = -1;
  }
  struct FileCloser {
    void operator()(std::FILE* o) const { std::fclose(o); }
  };
  int m_saved = -1;
  std::unique_ptr<std::FILE, FileCloser> m_file{nullptr};
};

}  // namespace

TEST(QtPrompter, HeadlessAnswersSafelyAndSaysSo) {
  pw::test::EnvGuard env;
  env.set("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "test_ui";
  char* argv[] = {name};
  QApplication app(argc, argv);
  pw::ui::QtPrompter o;
  ASSERT_TRUE(pw::ui::QtPrompter::headless());

  StderrCapture cap;
  o.message(pw::prompt::Kind::Stop, "Postwarden", "MESSAGES.DAT: File not found or corrupted");
  const bool yes = o.yesNo("Alert", "Delete 3 files?");
  const std::string open = o.openFile("Configuration -> Import", "Configuration (INI) (*.ini)", "/tmp/x.ini");
  const std::string folder = o.folder("Please select the folder to monitor", "/tmp");
  std::string value = "default";
  const bool input = o.input("Dynamic configuration:", "Path", value);
  const std::string err = cap.text();

  EXPECT_FALSE(yes);
  EXPECT_EQ(open, "");
  EXPECT_EQ(folder, "");
  EXPECT_FALSE(input);
  EXPECT_EQ(value, "default");
  EXPECT_NE(err.find("stop: Postwarden: MESSAGES.DAT: File not found or corrupted"), std::string::npos) << err;
  EXPECT_NE(err.find("Delete 3 files?"), std::string::npos);
  EXPECT_NE(err.find("Configuration -> Import"), std::string::npos);
  EXPECT_NE(err.find("Please select the folder to monitor"), std::string::npos);
}
