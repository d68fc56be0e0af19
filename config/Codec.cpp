#include "config/Codec.h"

#include "base/Text.h"

#include <cstdint>

namespace pw::config {

namespace {

// Pairs beyond this position are stored unkeyed (the 20-byte key repeated eight times).
constexpr size_t nKeyedPairs = 160;

// Markers of the scrambled pairs: 0xCE = |value - key|, 0xCD = value + key.
constexpr unsigned char nMarkPlain = 0xCE;
constexpr unsigned char nMarkPlus = 0xCD;

// When p + k overflows, |p - k| is stored instead; the differences whose stored byte would be a
// NUL, tab, LF or CR are written as value byte 1 with a marker of their own, which decodes as
// |1 - k| + nAdjust.
struct SpecialPair {
  int d;
  unsigned char nMark;
  int nAdjust;
};
constexpr SpecialPair aSpecial[] = {{-10, 0xD5, -9}, {-13, 0xD4, -12}, {-9, 0xD3, -8}, {9, 0xD2, 10},
                                    {10, 0xD1, 11},  {13, 0xD0, 14},   {0, 0xCF, 1}};

int keyAt(size_t nPos) {  // nPos counts from 0
  if (nPos >= nKeyedPairs) return 0;
  const std::string& cKey = QVRCRIKEY();
  return static_cast<unsigned char>(cKey[nPos % cKey.size()]);
}

uint64_t byteSum(const std::string& c) {
  uint64_t n = 0;
  for (char ch : c) n += static_cast<unsigned char>(ch);
  return n;
}

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

bool isUrlSafe(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' ||
         ch == '_';
}

}  // namespace

const std::string& QVRCRIKEY() {
  // Part of the catalogue file format: every shipped *.msg file is scrambled with these bytes.
  static const std::string cKey = "\x6B\xD2\x3F\x91\x58\xE7\x24\xB6\x7D\xA3\x41\xF0\x66\x9C\x2B\xC8\x53\xEE\x87\x39";
  return cKey;
}

std::string checksumField(const std::string& cText) {
  uint64_t nSum = byteSum(cText);
  if (nSum > 999999) return "******";
  std::string c = std::to_string(nSum);
  return std::string(6 - c.size(), ' ') + c;
}

bool checksumMatches(const std::string& cText, const std::string& cField) {
  uint64_t nSum = byteSum(cText);
  // The asterisk field stands for any sum too large for six digits; reading it as 0 would make
  // every long text fail its own check.
  if (cField == "******") return nSum > 999999;
  // The field counts by its numeric value, as any number in the program's files: "   597",
  // "597   " and " 597x" all read 597, asterisks and other text read 0.
  return static_cast<double>(nSum) == text::VAL(cField);
}

std::string PWDCRIPT(const std::string& cText) {
  const std::string cFull = cText + checksumField(cText);
  std::string cOut;
  cOut.reserve(cFull.size() * 2);
  for (size_t i = 0; i < cFull.size(); ++i) {
    const int p = static_cast<unsigned char>(cFull[i]);
    const int k = keyAt(i);
    int nValue;
    unsigned char nMark;
    if (p + k <= 255) {
      nValue = p + k;
      nMark = nMarkPlain;
    } else {
      const int d = p - k;
      nValue = d > 0 ? d : -d;
      nMark = d > 0 ? nMarkPlus : nMarkPlain;
      for (const SpecialPair& o : aSpecial) {
        if (o.d == d) {
          nValue = 1;
          nMark = o.nMark;
          break;
        }
      }
    }
    cOut += static_cast<char>(nValue);
    cOut += static_cast<char>(nMark);
  }
  return cOut;
}

std::string PWDDECRIPT(const std::string& cScrambled, bool lCheck) {
  std::string cOut;
  const size_t nPairs = cScrambled.size() / 2;
  cOut.reserve(nPairs);
  for (size_t i = 0; i < nPairs; ++i) {
    const int c = static_cast<unsigned char>(cScrambled[2 * i]);
    const unsigned char m = static_cast<unsigned char>(cScrambled[2 * i + 1]);
    const int k = keyAt(i);
    const int nDist = c > k ? c - k : k - c;
    int n = m == nMarkPlus ? c + k : nDist;
    for (const SpecialPair& o : aSpecial) {
      if (o.nMark == m) {
        n = nDist + o.nAdjust;
        break;
      }
    }
    cOut += static_cast<char>(((n % 256) + 256) % 256);  // only damaged input leaves 0..255
  }
  if (lCheck) {
    const size_t nText = cOut.size() >= 6 ? cOut.size() - 6 : 0;
    const std::string cField = cOut.substr(nText);
    cOut.resize(nText);
    if (!checksumMatches(cOut, cField)) return "";
  }
  return cOut;
}

std::string CSTR2HEX(const std::string& cText, bool lUrl) {
  static const char cDigits[] = "0123456789ABCDEF";
  std::string cOut;
  cOut.reserve(cText.size() * 3);
  for (char ch : cText) {
    const unsigned char n = static_cast<unsigned char>(ch);
    if (lUrl && isUrlSafe(n)) {
      cOut += ch;
    } else {
      cOut += '%';
      cOut += cDigits[n >> 4];
      cOut += cDigits[n & 0x0F];
    }
  }
  return cOut;
}

std::string CHEX2STR(const std::string& cHex) {
  std::string cOut;
  cOut.reserve(cHex.size());
  size_t i = 0;
  while (i < cHex.size()) {
    if (cHex[i] == '%' && i + 2 < cHex.size()) {
      const int nHi = hexDigit(cHex[i + 1]);
      const int nLo = hexDigit(cHex[i + 2]);
      if (nHi >= 0 && nLo >= 0) {
        cOut += static_cast<char>(nHi * 16 + nLo);
        i += 3;
        continue;
      }
    }
    cOut += cHex[i++];
  }
  return cOut;
}

std::string encodeStoredPassword(const std::string& cPassword) {
  return CSTR2HEX(PWDCRIPT(cPassword));
}

std::string decodeStoredPassword(const std::string& cStored) {
  if (cStored.size() >= 4 && cStored[0] == '%' && cStored[3] == '%') return PWDDECRIPT(CHEX2STR(cStored), true);
  return cStored;  // typed by hand into the INI file
}

}  // namespace pw::config
