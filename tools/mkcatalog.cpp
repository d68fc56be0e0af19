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

constexpr size_t nMaxText = 154;

int fail(const std::string& cMessage) {
  std::fprintf(stderr, "pw_mkcatalog: %s\n", cMessage.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: pw_mkcatalog <in.txt> <out.msg>");
  const std::string cIn = argv[1];
  const std::string cOut = argv[2];

  std::ifstream fIn(cIn, std::ios::binary);
  if (!fIn.is_open()) return fail(cIn + ": cannot be read");
  std::string cSource((std::istreambuf_iterator<char>(fIn)), std::istreambuf_iterator<char>());
  if (fIn.bad()) return fail(cIn + ": cannot be read");
  if (cSource.compare(0, 3, "\xEF\xBB\xBF") == 0) cSource.erase(0, 3);  // editors' byte order mark

  std::string cResult;
  size_t nStart = 0;
  int nLine = 0;
  while (nStart < cSource.size()) {
    size_t nEnd = cSource.find('\n', nStart);
    if (nEnd == std::string::npos) nEnd = cSource.size();
    std::string cText = cSource.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    ++nLine;
    if (!cText.empty() && cText.back() == '\r') cText.pop_back();  // accept either line end

    const std::string cWhere = cIn + ":" + std::to_string(nLine) + ": ";
    if (cText.find_first_of("\r\n\t") != std::string::npos) return fail(cWhere + "text holds a CR, LF or tab");
    if (cText.size() > nMaxText)
      return fail(cWhere + "text is " + std::to_string(cText.size()) + " bytes, at most " + std::to_string(nMaxText) +
                  " fit on one catalogue line");
    if (cText.compare(0, 18, "[catalogue check] ") == 0) return fail(cWhere + "text would read as the check line");
    if (!cText.empty()) cResult += pw::config::PWDCRIPT(cText);
    cResult += "\r\n";
  }
  cResult += pw::config::catalogueCheckLine(cResult, nLine) + "\r\n";

  std::ofstream fOut(cOut, std::ios::binary | std::ios::trunc);
  fOut << cResult;
  fOut.close();
  if (!fOut) {
    std::remove(cOut.c_str());  // never leave half a catalogue for the build to pick up
    return fail(cOut + ": cannot be written");
  }
  return 0;
}
