// The shared text helpers that compare without regard to case, and Base64.

#include "base/Text.h"

#include <gtest/gtest.h>

#include <string>

using namespace pw;

namespace {
constexpr size_t npos = std::string_view::npos;
}  // namespace

TEST(Text, FindTextNoCase) {
  struct {
    const char* hay;
    const char* needle;
    size_t expected;
  } cases[] = {
      {"Restart loomward now", "LOOMWARD", 8},
      {"xLoOmWaRdx", "loomward", 1},
      {"ab AB", "Ab", 0},  // the first occurrence
      {"abcD", "d", 3},    // at the very end
      {"aaab", "AAB", 1},  // a partial match before the real one
      {"ab", "abc", npos},
      {"abc", "", 0},
      {"", "", 0},
      {"", "a", npos},
      {"x\xC3\x89y", "\xC3\x89", 1},         // UTF-8 bytes match themselves
      {"CAF\xC3\x89", "caf\xC3\xA9", npos},  // but are not folded: only ASCII letters are
      {"[x]", "{X}", npos},                  // "[" and "{" differ by the case bit but are no letters
  };
  for (const auto& o : cases)
    EXPECT_EQ(text::findTextNoCase(o.hay, o.needle), o.expected) << "'" << o.hay << "' / '" << o.needle << "'";
}

TEST(Text, EqualsNoCaseFoldsAsciiLettersOnly) {
  struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Options", "OPTIONS", true},
      {"FileMail", "filemail", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"\xC3\xA8", "\xC3\xA8", true},   // the same UTF-8 letter
      {"\xC3\xA8", "\xC3\x88", false},  // è and È: no folding beyond ASCII
      {"\xC0", "\xE0", false},          // Latin-1 À and à: bytes 0x20 apart, not folded
      {"\xDA", "\xFA", false},
      {"@", "`", false},  // 0x40 / 0x60: around the letters, not in them
      {"[", "{", false},
      {"Z", "z", true},
      {"A", "a", true},
  };
  for (const auto& o : cases) {
    EXPECT_EQ(text::equalsNoCase(o.a, o.b), o.equal) << "'" << o.a << "' / '" << o.b << "'";
    EXPECT_EQ(text::equalsNoCase(o.b, o.a), o.equal) << "reversed: '" << o.b << "' / '" << o.a << "'";
  }
}

TEST(Text, Base64Rfc4648Vectors) {
  struct {
    std::string in;
    const char* out;
  } cases[] = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The last two letters of the standard alphabet (not the URL-safe "-" and "_"), and NUL bytes.
      {"\xFB\xFF", "+/8="},
      {std::string(3, '\0'), "AAAA"},
  };
  for (const auto& o : cases) EXPECT_EQ(text::base64(o.in), o.out) << o.out;

  const std::string longText = text::base64(std::string(100, 'x'));
  EXPECT_EQ(longText.size(), 136u);
  EXPECT_EQ(longText.find_first_of("\r\n"), std::string::npos) << "one line, never folded";
}
