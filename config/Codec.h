#pragma once
// The text scrambler of the catalogues and of the stored mail password, and the percent-hex form
// that lets scrambled bytes sit inside an INI value. The scrambler hides text from casual
// reading; it is not encryption.

#include <string>

namespace pw::config {

// The 20-byte key, each byte 32..255. The program and its shipped catalogues share it.
const std::string& scrambleKey();

std::string scramble(const std::string& text);
std::string unscramble(const std::string& scrambled, bool check = false);
// Six characters: the decimal byte sum right-aligned, or "******" above 999999.
std::string checksumField(const std::string& text);
// Whether field is the checksum field of text: the field counts by its numeric value (leading
// blanks, then the number; whatever follows it is ignored; non-numeric text reads as 0);
// "******" matches any sum above 999999.
bool checksumMatches(const std::string& text, const std::string& field);

std::string toHex(const std::string& text, bool url = false);
std::string fromHex(const std::string& hex);

// The stored SMTP password: toHex(scramble(password)) when written; read back as scrambled
// when its first and fourth characters are "%", else taken as plain text.
std::string encodeStoredPassword(const std::string& password);
std::string decodeStoredPassword(const std::string& stored);

}  // namespace pw::config
