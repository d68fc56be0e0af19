// pw_mkcatalog <in.txt> <out.msg>
//
// Turns a plain catalogue (UTF-8, line n = message n, an empty line = no text) into the scrambled
// catalogue the program reads: each text scrambled with its checksum, every line ended by CR LF.
// A text must fit the part of the scrambled form that is free of line breaks (154 bytes) and may
// not hold a CR, LF or tab itself; otherwise nothing is written and the exit code is 1. The last
// line is the check line (see config/Msg.h): the line count and a CRC-32 of everything before it,
// so the program notices a line end lost or gained, which the per-line checksums cannot.

#include "config/Codec.h"
#include "config/Msg.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr size_t maxText = 154;

int fail(const std::string& message) {
  std::fprintf(stderr, "pw_mkcatalog: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: pw_mkcatalog <in.txt> <out.msg>");
  const std::string in = argv[1];
  const std::string out = argv[2];

  std::ifstream fIn(in, std::ios::binary);
  if (!fIn.is_open()) return fail(in + ": cannot be read");
  std::string source((std::istreambuf_iterator<char>(fIn)), std::istreambuf_iterator<char>());
  if (fIn.bad()) return fail(in + ": cannot be read");
  if (source.compare(0, 3, "\xEF\xBB\xBF") == 0) source.erase(0, 3);  // editors' byte order mark

  std::string result;
  size_t start = 0;
  int line = 0;
  while (start < source.size()) {
    size_t end = source.find('\n', start);
    if (end == std::string::npos) end = source.size();
    std::string text = source.substr(start, end - start);
    start = end + 1;
    ++line;
    if (!text.empty() && text.back() == '\r') text.pop_back();  // accept either line end

    const std::string where = in + ":" + std::to_string(line) + ": ";
    if (text.find_first_of("\r\n\t") != std::string::npos) return fail(where + "text holds a CR, LF or tab");
    if (text.size() > maxText)
      return fail(where + "text is " + std::to_string(text.size()) + " bytes, at most " + std::to_string(maxText) +
                  " fit on one catalogue line");
    if (text.compare(0, 18, "[catalogue check] ") == 0) return fail(where + "text would read as the check line");
    if (!text.empty()) result += pw::config::scramble(text);
    result += "\r\n";
  }
  result += pw::config::catalogueCheckLine(result, line) + "\r\n";

  std::ofstream fOut(out, std::ios::binary | std::ios::trunc);
  fOut << result;
  fOut.close();
  if (!fOut) {
    std::remove(out.c_str());  // never leave half a catalogue for the build to pick up
    return fail(out + ": cannot be written");
  }
  return 0;
}
