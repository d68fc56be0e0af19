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

TScriptedPrompter::TScriptedPrompter() {
  prompt::setPrompter(this);
}
TScriptedPrompter::~TScriptedPrompter() {
  prompt::setPrompter(nullptr);
}

void TScriptedPrompter::Message(prompt::Kind eKind, const std::string& cTitle, const std::string& cText) {
  const char* cWhat = eKind == prompt::Kind::Stop ? "stop" : eKind == prompt::Kind::Alert ? "alert" : "info";
  aCalls.push_back({cWhat, cTitle, cText});
}

bool TScriptedPrompter::YesNo(const std::string& cTitle, const std::string& cText) {
  aCalls.push_back({"yesno", cTitle, cText});
  if (aYesNo.empty()) return false;
  bool l = aYesNo.front();
  aYesNo.pop_front();
  return l;
}

static std::string nextPath(std::deque<std::string>& a) {
  if (a.empty()) return "";
  std::string c = a.front();
  a.pop_front();
  return c;
}

std::string TScriptedPrompter::OpenFile(const std::string& cTitle, const std::string& /*cFilter*/,
                                        const std::string& cProposed) {
  aCalls.push_back({"open", cTitle, cProposed});
  return nextPath(aPaths);
}

std::string TScriptedPrompter::SaveFile(const std::string& cTitle, const std::string& /*cFilter*/,
                                        const std::string& cProposed) {
  aCalls.push_back({"save", cTitle, cProposed});
  return nextPath(aPaths);
}

std::string TScriptedPrompter::Folder(const std::string& cTitle, const std::string& cStart) {
  aCalls.push_back({"folder", cTitle, cStart});
  return nextPath(aPaths);
}

bool TScriptedPrompter::Input(const std::string& cTitle, const std::string& cLabel, std::string& cValue) {
  aCalls.push_back({"input", cTitle, cLabel});
  if (aInputs.empty()) return false;
  cValue = aInputs.front();
  aInputs.pop_front();
  return true;
}

TTempDir::TTempDir() {
  oDir.setAutoRemove(true);
}

std::string TTempDir::path() const {
  return oDir.path().toStdString() + "/";
}

std::string TTempDir::write(const std::string& cName, const std::string& cContent) const {
  std::string cPath = path() + cName;
  writeFile(cPath, cContent);
  return cPath;
}

std::string TTempDir::read(const std::string& cName) const {
  return readFile(path() + cName);
}

bool TTempDir::exists(const std::string& cName) const {
  return std::ifstream(path() + cName).good();
}

TFileSizeLimit::TFileSizeLimit(long nBytes) {
  rlimit oLimit{};
  if (::getrlimit(RLIMIT_FSIZE, &oLimit) != 0) return;
  nOldCur = static_cast<long>(oLimit.rlim_cur);
  bOldSignal = std::signal(SIGXFSZ, SIG_IGN);
  oLimit.rlim_cur = static_cast<rlim_t>(nBytes);
  lActive = ::setrlimit(RLIMIT_FSIZE, &oLimit) == 0;
}

TFileSizeLimit::~TFileSizeLimit() {
  rlimit oLimit{};
  if (::getrlimit(RLIMIT_FSIZE, &oLimit) == 0) {
    oLimit.rlim_cur = static_cast<rlim_t>(nOldCur);
    ::setrlimit(RLIMIT_FSIZE, &oLimit);
  }
  std::signal(SIGXFSZ, bOldSignal);
}

mode_t fileMode(const std::string& cPath) {
  struct stat st {};
  ::stat(cPath.c_str(), &st);
  return st.st_mode & 07777;
}

ino_t fileInode(const std::string& cPath) {
  struct stat st {};
  ::stat(cPath.c_str(), &st);
  return st.st_ino;
}

std::string readFile(const std::string& cPath) {
  std::ifstream f(cPath, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& cPath, const std::string& cContent) {
  std::ofstream f(cPath, std::ios::binary | std::ios::trunc);
  f << cContent;
}

TEnvGuard::TEnvGuard(std::initializer_list<const char*> aNames) {
  for (const char* cName : aNames) Save(cName);
}

TEnvGuard::~TEnvGuard() {
  for (auto it = aSaved.rbegin(); it != aSaved.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void TEnvGuard::Save(const char* cName) {
  for (const auto& o : aSaved)
    if (o.first == cName) return;
  const char* cOld = std::getenv(cName);
  aSaved.emplace_back(cName, cOld ? std::optional<std::string>(cOld) : std::nullopt);
}

void TEnvGuard::Set(const char* cName, const std::string& cValue) {
  Save(cName);
  ::setenv(cName, cValue.c_str(), 1);
}

void TEnvGuard::Unset(const char* cName) {
  Save(cName);
  ::unsetenv(cName);
}

void TIsolatedHome::SetUp() {
  oDir = std::make_unique<QTemporaryDir>();
  ASSERT_TRUE(oDir->isValid()) << "no temporary folder for the private XDG folders";
  const std::string c = oDir->path().toStdString();
  for (const char* cSub : {"data", "config", "run"}) QDir().mkpath(QString::fromStdString(c + "/" + cSub));
  QFile::setPermissions(QString::fromStdString(c + "/run"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  oEnv = std::make_unique<TEnvGuard>();
  oEnv->Set("XDG_DATA_HOME", c + "/data");
  oEnv->Set("XDG_CONFIG_HOME", c + "/config");
  oEnv->Set("XDG_RUNTIME_DIR", c + "/run");
}

void TIsolatedHome::TearDown() {
  oEnv.reset();  // the caller's folders back before ours go
  oDir.reset();
}

QCoreApplication& coreApp() {
  static int argc = 1;
  static char cName[] = "postwarden-test";
  static char* argv[] = {cName, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);  // lives as long as the program
  return *QCoreApplication::instance();
}

}  // namespace pw::test
