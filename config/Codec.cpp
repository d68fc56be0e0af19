#include "config/Codec.h"

#include "base/Text.h"

#include <cstdint>

namespace pw::config {

namespace {

// Pairs beyond this position are stored unkeyed (the 20-byte key repeated eight times).
constexpr size_t keyedPairs = 160;

// Markers of the scrambled pairs: 0xCE = |value - key|, 0xCD = value + key.
constexpr unsigned char markPlain = 0xCE;
constexpr unsigned char markPlus = 0xCD;

// When p + k overflows, |p - k| is stored instead; the differences whose stored byte would be a
// NUL, tab, LF or CR are written as value byte 1 with a marker of their own, which decodes as
// |1 - k| + adjust.
struct SpecialPair {
  int d;
  unsigned char mark;
  int adjust;
};
constexpr SpecialPair special[] = {{-10, 0xD5, -9}, {-13, 0xD4, -12}, {-9, 0xD3, -8}, {9, 0xD2, 10},
                                   {10, 0xD1, 11},  {13, 0xD0, 14},   {0, 0xCF, 1}};

int keyAt(size_t pos) {  // pos counts from 0
  if (pos >= keyedPairs) return 0;
  const std::string& key = scrambleKey();
  return static_cast<unsigned char>(key[pos % key.size()]);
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

const std::string& scrambleKey() {
  // Part of the catalogue file format: every shipped *.msg file is scrambled with these bytes.
  static const std::string key = "\x6B\xD2\x3F\x91\x58\xE7\x24\xB6\x7D\xA3\x41\xF0\x66\x9C\x2B\xC8\x53\xEE\x87\x39";
  return key;
}

std::string checksumField(const std::string& text) {
  uint64_t sum = byteSum(text);
  if (sum > 999999) return "******";
  std::string c = std::to_string(sum);
  return std::string(6 - c.size(), ' ') + c;
}

bool checksumMatches(const std::string& text, const std::string& field) {
  uint64_t sum = byteSum(text);
  // The asterisk field stands for any sum too large for six digits; reading it as 0 would make
  // every long text fail its own check.
  if (field == "******") return sum > 999999;
  // The field counts by its numeric value, as any number in the program's files: "   597",
  // "597   " and " 597x" all read 597, asterisks and other text read 0.
  return static_cast<double>(sum) == text::toNumber(field);
}

std::string scramble(const std::string& text) {
  const std::string full = text + checksumField(text);
  std::string out;
  out.reserve(full.size() * 2);
  for (size_t i = 0; i < full.size(); ++i) {
    const int p = static_cast<unsigned char>(full[i]);
    const int k = keyAt(i);
    int value;
    unsigned char mark;
    if (p + k <= 255) {
      value = p + k;
      mark = markPlain;
    } else {
      const int d = p - k;
      value = d > 0 ? d : -d;
      mark = d > 0 ? markPlus : markPlain;
      for (const SpecialPair& o : special) {
        if (o.d == d) {
          value = 1;
          mark = o.mark;
          break;
        }
      }
    }
    out += static_cast<char>(value);
    out += static_cast<char>(mark);
  }
  return out;
}

std::string unscramble(const std::string& scrambled, bool check) {
  std::string out;
  const size_t pairs = scrambled.size() / 2;
  out.reserve(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    const int c = static_cast<unsigned char>(scrambled[2 * i]);
    const unsigned char m = static_cast<unsigned char>(scrambled[2 * i + 1]);
    const int k = keyAt(i);
    const int dist = c > k ? c - k : k - c;
    int n = m == markPlus ? c + k : dist;
    for (const SpecialPair& o : special) {
      if (o.mark == m) {
        n = dist + o.adjust;
        break;
      }
    }
    out += static_cast<char>(((n % 256) + 256) % 256);  // only damaged input leaves 0..255
  }
  if (check) {
    const size_t text = out.size() >= 6 ? out.size() - 6 : 0;
    const std::string field = out.substr(text);
    out.resize(text);
    if (!checksumMatches(out, field)) return "";
  }
  return out;
}

std::string toHex(const std::string& text, bool url) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const unsigned char n = static_cast<unsigned char>(ch);
    if (url && isUrlSafe(n)) {
      out += ch;
    } else {
      out += '%';
      out += digits[n >> 4];
      out += digits[n & 0x0F];
    }
  }
  return out;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size());
  size_t i = 0;
  while (i < hex.size()) {
    if (hex[i] == '%' && i + 2 < hex.size()) {
      const int hi = hexDigit(hex[i + 1]);
      const int lo = hexDigit(hex[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    out += hex[i++];
  }
  return out;
}

std::string encodeStoredPassword(const std::string& password) {
  return toHex(scramble(password));
}

std::string decodeStoredPassword(const std::string& stored) {
  if (stored.size() >= 4 && stored[0] == '%' && stored[3] == '%') return unscramble(fromHex(stored), true);
  return stored;  // typed by hand into the INI file
}

}  // namespace pw::config
