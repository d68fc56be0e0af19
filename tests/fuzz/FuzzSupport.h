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

inline std::string_view input(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property every input must keep; a broken one aborts, so the fuzzer saves the input.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// A folder of this run in $TMPDIR (else /tmp), removed with what the targets wrote into it when
// the run ends; ends with "/". The name is kept in a plain array: the handler that removes the
// folder runs after the strings of the program are gone.
inline const std::string& workFolder() {
  static char name[4096];
  static const std::string c = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string bodyTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/pw-fuzz-XXXXXX";
    if (bodyTemplate.size() + 32 > sizeof name || !::mkdtemp(bodyTemplate.data())) std::abort();
    std::snprintf(name, sizeof name, "%s", bodyTemplate.c_str());
    std::atexit([] {
      char file[sizeof name + 32];
      for (const char* entry : {"Postwarden.ini", "messages.dat"}) {
        std::snprintf(file, sizeof file, "%s/%s", name, entry);
        ::unlink(file);
      }
      ::rmdir(name);
    });
    return bodyTemplate + "/";
  }();
  return c;
}

// Writes the bytes as the file name of the work folder; returns its path.
inline std::string writeInput(const std::string& name, std::string_view c) {
  const std::string path = workFolder() + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!c.empty() && std::fwrite(c.data(), 1, c.size(), f) != c.size()) std::abort();
  std::fclose(f);
  return path;
}

// The input cut in two at its first NUL byte (or the whole input and "").
inline std::pair<std::string_view, std::string_view> splitAtNul(std::string_view c) {
  const size_t n = c.find('\0');
  if (n == std::string_view::npos) return {c, {}};
  return {c.substr(0, n), c.substr(n + 1)};
}

}  // namespace pw::fuzz
