#pragma once
// Small text helpers shared by every subsystem. Texts are UTF-8 bytes in std::string; a QString
// appears only at a Qt call, through toQ/fromQ, so every crossing is visible.

#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace pw::text {

QString toQ(std::string_view c);
std::string fromQ(const QString& s);

// ASCII case folding, the one rule for every comparison "without regard to case" (file names,
// keywords, INI names, wildcard patterns): other bytes, UTF-8 included, compare as they are.
constexpr char foldAscii(char ch) {
  return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}
std::string upper(std::string_view c);  // ASCII letters only
std::string lower(std::string_view c);  // ASCII letters only
bool startsWith(std::string_view c, std::string_view prefix);
bool startsWithNoCase(std::string_view c, std::string_view prefix);
bool equalsNoCase(std::string_view a, std::string_view b);
// Position of needle in hay without regard to ASCII case, npos when absent.
size_t findTextNoCase(std::string_view hay, std::string_view needle);

// Base64 with the standard alphabet and padding, on one line (RFC 4648 4).
std::string base64(std::string_view c);
// A number of 0..99 as two digits ("07").
std::string twoDigits(int n);

std::string trim(std::string_view c);  // blanks and tabs at both ends
std::string ltrim(std::string_view c);
std::string rtrim(std::string_view c);
bool isBlank(std::string_view c);  // empty or only blanks and tabs

// Numeric value of a text: leading blanks, an optional sign, digits, an optional point and
// digits; 0 when there is none ("1.5" -> 1.5, "12 s" -> 12, "abc" -> 0).
double toNumber(std::string_view c);

// A number as text with a fixed count of decimals ("30.00").
std::string decimalText(double n, int decimals);
// A number with only the decimals it carries ("1.5", "2").
std::string numText(double n);

// Replaces every occurrence of what by with.
// Every piece between the delimiters, empty ones and a last empty one included: "1,,2," -> {"1", "",
// "2", ""}; "" -> {""}.
std::vector<std::string> split(std::string_view c, char delim);
std::string replaceAll(std::string c, std::string_view what, std::string_view with);

}  // namespace pw::text
