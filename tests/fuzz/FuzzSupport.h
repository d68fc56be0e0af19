#pragma once
// What the fuzz targets share: the input as text, a failed property that stops the run (a crash
// the fuzzer keeps as a reproducer), and a private folder for the parsers that read files.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <stdlib.h>
#include <unistd.h>

namespace pw::fuzz {

inline std::string_view input(const unsigned char* pData, size_t nSize) {
  return {reinterpret_cast<const char*>(pData), nSize};
}

// A property every input must keep; a broken one aborts, so the fuzzer saves the input.
inline void require(bool lHolds, const char* cWhat) {
  if (lHolds) return;
  std::fprintf(stderr, "property broken: %s\n", cWhat);
  std::abort();
}

// A folder of this run in $TMPDIR (else /tmp), removed with what the targets wrote into it when
// the run ends; ends with "/". The name is kept in a plain array: the handler that removes the
// folder runs after the strings of the program are gone.
inline const std::string& workFolder() {
  static char cName[4096];
  static const std::string c = [] {
    const char* pTmp = std::getenv("TMPDIR");
    std::string cTemplate = std::string(pTmp && *pTmp ? pTmp : "/tmp") + "/pw-fuzz-XXXXXX";
    if (cTemplate.size() + 32 > sizeof cName || !::mkdtemp(cTemplate.data())) std::abort();
    std::snprintf(cName, sizeof cName, "%s", cTemplate.c_str());
    std::atexit([] {
      char cFile[sizeof cName + 32];
      for (const char* cEntry : {"Postwarden.ini", "messages.dat"}) {
        std::snprintf(cFile, sizeof cFile, "%s/%s", cName, cEntry);
        ::unlink(cFile);
      }
      ::rmdir(cName);
    });
    return cTemplate + "/";
  }();
  return c;
}

// Writes the bytes as the file cName of the work folder; returns its path.
inline std::string writeInput(const std::string& cName, std::string_view c) {
  const std::string cPath = workFolder() + cName;
  std::FILE* f = std::fopen(cPath.c_str(), "wb");
  if (!f) std::abort();
  if (!c.empty() && std::fwrite(c.data(), 1, c.size(), f) != c.size()) std::abort();
  std::fclose(f);
  return cPath;
}

// The input cut in two at its first NUL byte (or the whole input and "").
inline std::pair<std::string_view, std::string_view> splitAtNul(std::string_view c) {
  const size_t n = c.find('\0');
  if (n == std::string_view::npos) return {c, {}};
  return {c.substr(0, n), c.substr(n + 1)};
}

}  // namespace pw::fuzz
