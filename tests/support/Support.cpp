/*
 * Gives tests scripted prompts, file helpers and process-wide changes that undo themselves. The
 * prompter logs each call and, where an answer is due, pops it from a queue; the guards note the
 * old state before a change and write it back in their destructors, so scope decides how long a
 * change lasts. IsolatedHome uses an EnvGuard to point the XDG variables into a temporary folder
 * between SetUp and TearDown. Environment, size limit and signal handling belong to the whole
 * process, so other threads see the changes too.
 */
#include "tests/support/Support.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sstream>

namespace pw::test {

ScriptedPrompter::ScriptedPrompter() {
  prompt::setPrompter(this);
}
ScriptedPrompter::~ScriptedPrompter() {
  prompt::setPrompter(nullptr);
}

void ScriptedPrompter::message(prompt::Kind kind, const std::string& title, const std::string& text) {
  const char* what = kind == prompt::Kind::Stop ? "stop" : kind == prompt::Kind::Alert ? "alert" : "info";
  m_calls.push_back({what, title, text});
}

bool ScriptedPrompter::yesNo(const std::string& title, const std::string& text) {
  m_calls.push_back({"yesno", title, text});
  if (m_yesNo.empty()) return false;
  bool l = m_yesNo.front();
  m_yesNo.pop_front();
  return l;
}

// Open, save and folder prompts share one queue, so answers must be queued in the order the
// prompts appear, whatever their kind.
static std::string nextPath(std::deque<std::string>& a) {
  if (a.empty()) return "";
  std::string c = a.front();
  a.pop_front();
  return c;
}

std::string ScriptedPrompter::openFile(const std::string& title, const std::string& /*cFilter*/,
                                       const std::string& proposed) {
  m_calls.push_back({"open", title, proposed});
  return nextPath(m_paths);
}

std::string ScriptedPrompter::saveFile(const std::string& title, const std::string& /*cFilter*/,
                                       const std::string& proposed) {
  m_calls.push_back({"save", title, proposed});
  return nextPath(m_paths);
}

std::string ScriptedPrompter::folder(const std::string& title, const std::string& start) {
  m_calls.push_back({"folder", title, start});
  return nextPath(m_paths);
}

bool ScriptedPrompter::input(const std::string& title, const std::string& label, std::string& value) {
  m_calls.push_back({"input", title, label});
  // With no answer queued, value keeps what the caller put in it.
  if (m_inputs.empty()) return false;
  value = m_inputs.front();
  m_inputs.pop_front();
  return true;
}

TempDir::TempDir() {
  m_dir.setAutoRemove(true);
}

std::string TempDir::path() const {
  return m_dir.path().toStdString() + "/";
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string file = path() + name;
  writeFile(file, content);
  return file;
}

std::string TempDir::read(const std::string& name) const {
  return readFile(path() + name);
}

bool TempDir::exists(const std::string& name) const {
  return std::ifstream(path() + name).good();
}

FileSizeLimit::FileSizeLimit(long bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  // An unlimited RLIM_INFINITY becomes -1 as a long on Linux and turns back into the same value
  // when the destructor casts it to rlim_t.
  m_oldCur = static_cast<long>(limit.rlim_cur);
  m_onOldSignal = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered; the hard one stays, so the destructor can raise it again
  // without privileges.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  m_active = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
    limit.rlim_cur = static_cast<rlim_t>(m_oldCur);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Comes after the limit is lifted, so no write can meet the low limit with the signal's old
  // handling back in force.
  std::signal(SIGXFSZ, m_onOldSignal);
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type bits but keeps setuid, setgid and sticky: 0100644 gives 0644. A failed
  // stat leaves the zeroed struct, hence 0.
  return st.st_mode & 07777;
}

ino_t fileInode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

EnvGuard::EnvGuard(std::initializer_list<const char*> names) {
  for (const char* name : names) save(name);
}

EnvGuard::~EnvGuard() {
  for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void EnvGuard::save(const char* name) {
  // Later saves of a name are ignored: with TEMP at /a, setting /b and then /c still restores /a.
  for (const auto& o : m_saved)
    if (o.first == name) return;
  const char* old = std::getenv(name);
  // Copied at once, since a later setenv may invalidate the pointer. nullopt means the variable
  // was absent, which differs from set but empty.
  m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvGuard::set(const char* name, const std::string& value) {
  save(name);
  ::setenv(name, value.c_str(), 1);
}

void EnvGuard::unset(const char* name) {
  save(name);
  ::unsetenv(name);
}

void IsolatedHome::SetUp() {
  m_dir = std::make_unique<QTemporaryDir>();
  // A failed assertion returns from SetUp here, leaving m_env null; TearDown's resets accept that.
  ASSERT_TRUE(m_dir->isValid()) << "no temporary folder for the private XDG folders";
  const std::string c = m_dir->path().toStdString();
  for (const char* sub : {"data", "config", "run"}) QDir().mkpath(QString::fromStdString(c + "/" + sub));
  QFile::setPermissions(QString::fromStdString(c + "/run"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  m_env = std::make_unique<EnvGuard>();
  m_env->set("XDG_DATA_HOME", c + "/data");
  m_env->set("XDG_CONFIG_HOME", c + "/config");
  m_env->set("XDG_RUNTIME_DIR", c + "/run");
}

void IsolatedHome::TearDown() {
  m_env.reset();  // the caller's folders back before ours go
  m_dir.reset();
}

QCoreApplication& coreApp() {
  // Static because QCoreApplication keeps referring to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "postwarden-test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);  // lives as long as the program
  return *QCoreApplication::instance();
}

}  // namespace pw::test
