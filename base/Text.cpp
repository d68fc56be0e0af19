/*
 * Turns UTF-8 byte strings into other texts, numbers or pieces, and compares them without regard
 * to ASCII case. Nothing is shared between calls, and the results are new strings or plain values,
 * so calls may come in any order. The comparisons without case rest on equalsNoCase, which folds
 * byte by byte and so leaves multi-byte characters intact. The trimming functions and the number
 * parser agree on what a blank is: space and tab, not line ends.
 */
#include "base/Text.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pw::text {

QString toQ(std::string_view c) {
  return QString::fromUtf8(c.data(), static_cast<qsizetype>(c.size()));
}

std::string fromQ(const QString& s) {
  return s.toStdString();
}

std::string upper(std::string_view c) {
  std::string r(c);
  for (char& ch : r)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return r;
}

std::string lower(std::string_view c) {
  std::string r(c);
  for (char& ch : r) ch = foldAscii(ch);
  return r;
}

bool startsWith(std::string_view c, std::string_view prefix) {
  // substr stops at the end of c, so a text shorter than the prefix compares unequal.
  return c.substr(0, prefix.size()) == prefix;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  return true;
}

bool startsWithNoCase(std::string_view c, std::string_view prefix) {
  return c.size() >= prefix.size() && equalsNoCase(c.substr(0, prefix.size()), prefix);
}

size_t findTextNoCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  // An empty needle matches at once and gives 0.
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (equalsNoCase(hay.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

std::string base64(std::string_view c) {
  // fromRawData only borrows the bytes of c; toBase64 builds its own array before the statement
  // ends.
  const QByteArray a =
      QByteArray::fromRawData(c.data(), static_cast<qsizetype>(c.size())).toBase64(QByteArray::Base64Encoding);
  return std::string(a.constData(), static_cast<size_t>(a.size()));
}

std::string twoDigits(int n) {
  char buf[16];
  // The width is a minimum: 7 gives "07", 123 stays "123".
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

static bool isBlankChar(char ch) {
  return ch == ' ' || ch == '\t';
}

std::string ltrim(std::string_view c) {
  size_t i = 0;
  while (i < c.size() && isBlankChar(c[i])) ++i;
  return std::string(c.substr(i));
}

std::string rtrim(std::string_view c) {
  size_t n = c.size();
  while (n > 0 && isBlankChar(c[n - 1])) --n;
  return std::string(c.substr(0, n));
}

std::string trim(std::string_view c) {
  return ltrim(rtrim(c));
}

bool isBlank(std::string_view c) {
  for (char ch : c)
    if (!isBlankChar(ch)) return false;
  return true;
}

// Parsing ends at the first character that does not fit, so "1e3" gives 1.
double toNumber(std::string_view c) {
  size_t i = 0;
  while (i < c.size() && isBlankChar(c[i])) ++i;
  double sign = 1;
  if (i < c.size() && (c[i] == '-' || c[i] == '+')) {
    if (c[i] == '-') sign = -1;
    ++i;
  }
  double n = 0;
  while (i < c.size() && c[i] >= '0' && c[i] <= '9') n = n * 10 + (c[i++] - '0');
  if (i < c.size() && c[i] == '.') {
    ++i;
    double scale = 0.1;
    while (i < c.size() && c[i] >= '0' && c[i] <= '9') {
      // For "-12.5", n is 12 here and gains 5 * 0.1; the sign is applied last.
      n += (c[i++] - '0') * scale;
      scale /= 10;
    }
  }
  return sign * n;
}

std::string decimalText(double n, int decimals) {
  // Enough room for any double written in fixed notation (up to 309 digits before the point).
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 20), n);
  return buf;
}

std::string numText(double n) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.10f", n);
  std::string c = buf;
  // The point stops the trimming: 100 goes from "100.0000000000" to "100.", then "100".
  c.erase(c.find_last_not_of('0') + 1);
  if (!c.empty() && c.back() == '.') c.pop_back();
  // Tiny negative numbers round to "-0.0000000000" and would otherwise keep their sign.
  if (c == "-0") c = "0";
  return c;
}

std::vector<std::string> split(std::string_view c, char delim) {
  std::vector<std::string> a;
  size_t start = 0;
  for (size_t n; (n = c.find(delim, start)) != std::string_view::npos; start = n + 1)
    a.emplace_back(c.substr(start, n - start));
  // After a trailing delimiter start equals c.size(), which substr accepts, giving the last empty
  // piece.
  a.emplace_back(c.substr(start));
  return a;
}

std::string replaceAll(std::string c, std::string_view what, std::string_view with) {
  // An empty what would be found at every position and the loop would never end.
  if (what.empty()) return c;
  size_t pos = 0;
  while ((pos = c.find(what, pos)) != std::string::npos) {
    c.replace(pos, what.size(), with);
    // Skipping the inserted text keeps "a" to "aa" from matching its own output forever.
    pos += with.size();
  }
  return c;
}

}  // namespace pw::text
