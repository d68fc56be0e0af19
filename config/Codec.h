#pragma once
// The text scrambler of the catalogues and of the stored mail password, and the percent-hex form
// that lets scrambled bytes sit inside an INI value. The scrambler hides text from casual
// reading; it is not encryption.

#include <string>

namespace pw::config {

// The 20-byte key, each byte 32..255. The program and its shipped catalogues share it.
const std::string& QVRCRIKEY();

std::string PWDCRIPT(const std::string& cText);
std::string PWDDECRIPT(const std::string& cScrambled, bool lCheck = false);
// Six characters: the decimal byte sum right-aligned, or "******" above 999999.
std::string checksumField(const std::string& cText);
// Whether cField is the checksum field of cText: the field counts by its numeric value (leading
// blanks, then the number; whatever follows it is ignored; non-numeric text reads as 0);
// "******" matches any sum above 999999.
bool checksumMatches(const std::string& cText, const std::string& cField);

std::string CSTR2HEX(const std::string& cText, bool lUrl = false);
std::string CHEX2STR(const std::string& cHex);

// The stored SMTP password: CSTR2HEX(PWDCRIPT(password)) when written; read back as scrambled
// when its first and fourth characters are "%", else taken as plain text.
std::string encodeStoredPassword(const std::string& cPassword);
std::string decodeStoredPassword(const std::string& cStored);

}  // namespace pw::config
