#include "config/Codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pw::config;

namespace {

std::string bytesFrom(int nFirst, int nLast) {
  std::string c;
  for (int n = nFirst; n <= nLast; ++n) c += static_cast<char>(n);
  return c;
}

unsigned char at(const std::string& c, size_t i) {
  return static_cast<unsigned char>(c[i]);
}

// Texts whose bytes sit at key + d for every difference the marker table treats specially, so
// every marker is produced somewhere.
std::vector<std::string> markerTexts() {
  std::vector<std::string> a;
  for (int d : {-13, -10, -9, 0, 9, 10, 13, 40, -40}) {
    std::string c;
    for (unsigned char k : QVRCRIKEY()) {
      const int p = k + d;
      c += static_cast<char>(p >= 0 && p <= 255 && p + k > 255 ? p : 'x');
    }
    a.push_back(c);
  }
  return a;
}

}  // namespace

TEST(Codec, KeyIsTwentyBytesFrom32Up) {
  ASSERT_EQ(QVRCRIKEY().size(), 20u);
  for (unsigned char k : QVRCRIKEY()) EXPECT_GE(k, 32);
}

TEST(Codec, ChecksumField) {
  EXPECT_EQ(checksumField(""), "     0");
  EXPECT_EQ(checksumField("a"), "    97");
  EXPECT_EQ(checksumField("ab\x01"), "   196");
  EXPECT_EQ(checksumField(std::string(3921, '\xFF')), "999855");
  EXPECT_EQ(checksumField(std::string(3922, '\xFF')), "******");
}

TEST(Codec, RoundTripsAndShape) {
  std::vector<std::string> aTexts = {"",
                                     "a",
                                     "Please restart LOOMWARD to apply the changes.",
                                     std::string(154, 'z'),
                                     std::string(200, 'q'),
                                     std::string(1000, '\xE9'),
                                     bytesFrom(0, 31),
                                     bytesFrom(128, 255),
                                     bytesFrom(0, 255) + bytesFrom(0, 255),
                                     "p\xC3\xA0ssw\xC3\xB2rd"};
  for (const std::string& c : markerTexts()) aTexts.push_back(c);

  std::string cMarkersSeen;
  for (const std::string& cText : aTexts) {
    SCOPED_TRACE("text of " + std::to_string(cText.size()) + " bytes starting " + cText.substr(0, 8));
    const std::string cScrambled = PWDCRIPT(cText);
    ASSERT_EQ(cScrambled.size(), 2 * (cText.size() + 6));
    EXPECT_EQ(PWDDECRIPT(cScrambled, true), cText);
    EXPECT_EQ(PWDDECRIPT(cScrambled), cText + checksumField(cText));
    for (size_t i = 0; i < cScrambled.size() / 2; ++i) {
      const unsigned char nValue = at(cScrambled, 2 * i), nMark = at(cScrambled, 2 * i + 1);
      ASSERT_GE(nMark, 0xCD);
      ASSERT_LE(nMark, 0xD5);
      if (cMarkersSeen.find(static_cast<char>(nMark)) == std::string::npos) cMarkersSeen += static_cast<char>(nMark);
      if (i < 160) {  // keyed part: safe for line-oriented files
        ASSERT_NE(nValue, 0) << "pair " << i + 1;
        ASSERT_NE(nValue, 9) << "pair " << i + 1;
        ASSERT_NE(nValue, 10) << "pair " << i + 1;
        ASSERT_NE(nValue, 13) << "pair " << i + 1;
      }
    }
  }
  EXPECT_EQ(cMarkersSeen.size(), 9u) << "every marker of the pair table must have been produced";
}

TEST(Codec, PairTableMatchesTheStoredFormat) {
  // Position 2 uses key byte 2; these differences p - k all need p + k > 255.
  const int k = static_cast<unsigned char>(QVRCRIKEY()[1]);
  ASSERT_GT(k, 140) << "the cases below need a large second key byte";
  struct Case {
    int d;
    int nValue;
    int nMark;
  };
  const Case aCases[] = {{-10, 1, 0xD5}, {-13, 1, 0xD4}, {-9, 1, 0xD3},  {9, 1, 0xD2},    {10, 1, 0xD1},
                         {13, 1, 0xD0},  {0, 1, 0xCF},   {40, 40, 0xCD}, {-40, 40, 0xCE}, {-100, 100, 0xCE}};
  for (const Case& o : aCases) {
    SCOPED_TRACE("d = " + std::to_string(o.d));
    const std::string cText = std::string("x") + static_cast<char>(k + o.d);
    const std::string c = PWDCRIPT(cText);
    EXPECT_EQ(at(c, 2), o.nValue);
    EXPECT_EQ(at(c, 3), o.nMark);
  }
  // A byte that fits under the key is stored as byte + key.
  const int k1 = static_cast<unsigned char>(QVRCRIKEY()[0]);
  ASSERT_LE(k1 + 'A', 255);
  const std::string c = PWDCRIPT("A");
  EXPECT_EQ(at(c, 0), k1 + 'A');
  EXPECT_EQ(at(c, 1), 0xCE);
}

TEST(Codec, EmptyTextIsTwelveBytes) {
  const std::string c = PWDCRIPT("");
  EXPECT_EQ(c.size(), 12u);
  EXPECT_EQ(PWDDECRIPT(c), "     0");
  EXPECT_EQ(PWDDECRIPT(c, true), "");
}

TEST(Codec, PairsBeyond160AreStoredUnchanged) {
  std::string cText;
  for (int i = 0; i < 200; ++i) cText += static_cast<char>(i % 3 == 0 ? 0 : i % 3 == 1 ? '\n' : 'A' + i % 26);
  const std::string c = PWDCRIPT(cText);
  const std::string cFull = cText + checksumField(cText);
  for (size_t i = 160; i < cFull.size(); ++i) {  // pairs 161 to 206
    EXPECT_EQ(c[2 * i], cFull[i]) << "pair " << i + 1;
    EXPECT_EQ(at(c, 2 * i + 1), 0xCE) << "pair " << i + 1;
  }
  EXPECT_EQ(PWDDECRIPT(c, true), cText);
}

TEST(Codec, DamagedInput) {
  const std::string c = PWDCRIPT("Hello world");
  std::string cBad = c;
  cBad[4] = static_cast<char>(cBad[4] + 1);
  EXPECT_EQ(PWDDECRIPT(cBad, true), "");
  EXPECT_NE(PWDDECRIPT(cBad), PWDDECRIPT(c));

  // A last unpaired byte is ignored.
  EXPECT_EQ(PWDDECRIPT(c + "Z", true), "Hello world");
  // Marker pairs that decode outside 0..255 wrap instead of failing.
  const int k1 = static_cast<unsigned char>(QVRCRIKEY()[0]);
  EXPECT_EQ(at(PWDDECRIPT(std::string{QVRCRIKEY()[0], '\xD4'}), 0), 256 - 12);
  EXPECT_EQ(at(PWDDECRIPT(std::string{'\xFF', '\xCD'}), 0), (255 + k1) % 256);
  // Too short to hold a checksum field.
  EXPECT_EQ(PWDDECRIPT("ab", true), "");
}

TEST(Codec, TextTooLargeForSixDigitsStillRoundTrips) {
  const std::string cText(5000, '\xFF');  // sum 1275000: the field is "******"
  EXPECT_EQ(PWDDECRIPT(PWDCRIPT(cText)).substr(5000), "******");
  EXPECT_EQ(PWDDECRIPT(PWDCRIPT(cText), true), cText);
  EXPECT_TRUE(checksumMatches(cText, "******"));
  EXPECT_FALSE(checksumMatches("small", "******"));
}

TEST(Codec, ChecksumFieldReading) {
  EXPECT_TRUE(checksumMatches("a", "    97"));
  EXPECT_TRUE(checksumMatches("a", "97"));
  EXPECT_FALSE(checksumMatches("a", "    98"));
  EXPECT_TRUE(checksumMatches("", "     0"));
  EXPECT_TRUE(checksumMatches("", ""));
  EXPECT_TRUE(checksumMatches("", "  abc "));    // non-numeric reads as 0
  EXPECT_FALSE(checksumMatches("a", "  9 7 "));  // reads 9
  // The number formed by the field's leading characters counts; what follows it does not.
  for (const char* cField : {"97    ", "  97x ", "   +97", "  97.0", " 97.  "})
    EXPECT_TRUE(checksumMatches("a", cField)) << "'" << cField << "'";
  for (const char* cField : {"  97.5", "   -97", "x97   "}) EXPECT_FALSE(checksumMatches("a", cField)) << cField;
  EXPECT_EQ(PWDDECRIPT(PWDCRIPT(std::string("a") + "97    ").substr(0, 14), true), "a");
}

TEST(Codec, PercentHex) {
  EXPECT_EQ(CSTR2HEX("abc"), "%61%62%63");
  EXPECT_EQ(CSTR2HEX("abc", true), "abc");
  EXPECT_EQ(CSTR2HEX("a b", true), "a%20b");
  EXPECT_EQ(CSTR2HEX("Az09.-_~/+\xFF", true), "Az09.-_%7E%2F%2B%FF");
  EXPECT_EQ(CSTR2HEX(std::string("\x00\x0F\xF0", 3)), "%00%0F%F0");
  EXPECT_EQ(CSTR2HEX(""), "");

  struct Case {
    const char* cIn;
    std::string cOut;
  };
  const Case aCases[] = {
      {"%61%62%63", "abc"},
      {"%4a%4A", "JJ"},
      {"%g1", "%g1"},
      {"%1g", "%1g"},
      {"ab%4", "ab%4"},
      {"100%", "100%"},
      {"%", "%"},
      {"%%41", "%A"},
      {"a%2", "a%2"},
      {"plain", "plain"},
      {"%00", std::string(1, '\0')},
      {"%41%", "A%"},
      {"", ""},
  };
  for (const Case& o : aCases) EXPECT_EQ(CHEX2STR(o.cIn), o.cOut) << o.cIn;

  const std::string cAll = bytesFrom(0, 255);
  EXPECT_EQ(CHEX2STR(CSTR2HEX(cAll)), cAll);
  EXPECT_EQ(CHEX2STR(CSTR2HEX(cAll, true)), cAll);
}

TEST(Codec, StoredPassword) {
  for (const std::string& cPassword :
       {std::string("s3cret"), std::string(""), std::string("%ab%cd"), bytesFrom(1, 40), std::string(300, 'p')}) {
    const std::string cStored = encodeStoredPassword(cPassword);
    EXPECT_EQ(cStored, CSTR2HEX(PWDCRIPT(cPassword)));
    EXPECT_EQ(cStored.find_first_not_of("%0123456789ABCDEF"), std::string::npos) << "fits an INI value";
    EXPECT_EQ(decodeStoredPassword(cStored), cPassword);
  }
  // Typed by hand into the INI file: used as it stands.
  EXPECT_EQ(decodeStoredPassword("hunter2"), "hunter2");
  EXPECT_EQ(decodeStoredPassword("%ab"), "%ab");
  EXPECT_EQ(decodeStoredPassword("a%b%c"), "a%b%c");
  EXPECT_EQ(decodeStoredPassword(""), "");
  // Scrambled but damaged: no password rather than a wrong one.
  std::string cStored = encodeStoredPassword("s3cret");
  cStored[2] = cStored[2] == '1' ? '2' : '1';
  EXPECT_EQ(decodeStoredPassword(cStored), "");
}
