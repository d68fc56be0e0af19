/*
 * Pins down the bytes of the scrambled format and how they are read back. A text gets a
 * six-character checksum field appended, each byte of the result becomes a value and marker pair,
 * and stored passwords are further written as percent hex. Decoding goes the other way: with the
 * `true` argument it checks and strips the field, without it the field stays on the text. The
 * tests share no changing state and compute key-dependent bytes from the live key.
 */
#include "config/Codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pw::config;

namespace {

// Both ends are included. The counter is an int because a byte-sized one could never pass 255, and
// the loop would not end.
std::string bytesFrom(int first, int last) {
  std::string c;
  for (int n = first; n <= last; ++n) c += static_cast<char>(n);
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
    for (unsigned char k : scrambleKey()) {
      const int p = k + d;
      // Special markers arise where byte and key together exceed 255; a smaller sum is stored as
      // the sum. With k = 200 and d = 9 the sum is 409 and p = 209 is used; with k = 100 it is
      // 209, so 'x' just holds the position.
      c += static_cast<char>(p >= 0 && p <= 255 && p + k > 255 ? p : 'x');
    }
    a.push_back(c);
  }
  return a;
}

}  // namespace

TEST(Codec, KeyIsTwentyBytesFrom32Up) {
  ASSERT_EQ(scrambleKey().size(), 20u);
  // Sums of byte and key are stored as they are, so a key byte of 32 or more keeps them clear of
  // NUL, tab, LF and CR.
  for (unsigned char k : scrambleKey()) EXPECT_GE(k, 32);
}

TEST(Codec, ChecksumField) {
  EXPECT_EQ(checksumField(""), "     0");
  EXPECT_EQ(checksumField("a"), "    97");
  EXPECT_EQ(checksumField("ab\x01"), "   196");
  // Bytes count as unsigned: 3921 * 255 = 999855 still has six digits, while one byte more gives
  // 1000110, which does not fit and turns into asterisks.
  EXPECT_EQ(checksumField(std::string(3921, '\xFF')), "999855");
  EXPECT_EQ(checksumField(std::string(3922, '\xFF')), "******");
}

TEST(Codec, RoundTripsAndShape) {
  std::vector<std::string> texts = {"",
                                    "a",
                                    "Please restart LOOMWARD to apply the changes.",
                                    std::string(154, 'z'),
                                    std::string(200, 'q'),
                                    std::string(1000, '\xE9'),
                                    bytesFrom(0, 31),
                                    bytesFrom(128, 255),
                                    bytesFrom(0, 255) + bytesFrom(0, 255),
                                    "p\xC3\xA0ssw\xC3\xB2rd"};
  for (const std::string& c : markerTexts()) texts.push_back(c);

  std::string markersSeen;
  for (const std::string& text : texts) {
    SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes starting " + text.substr(0, 8));
    const std::string scrambled = scramble(text);
    ASSERT_EQ(scrambled.size(), 2 * (text.size() + 6));
    EXPECT_EQ(unscramble(scrambled, true), text);
    EXPECT_EQ(unscramble(scrambled), text + checksumField(text));
    for (size_t i = 0; i < scrambled.size() / 2; ++i) {
      const unsigned char value = at(scrambled, 2 * i), mark = at(scrambled, 2 * i + 1);
      ASSERT_GE(mark, 0xCD);
      ASSERT_LE(mark, 0xD5);
      if (markersSeen.find(static_cast<char>(mark)) == std::string::npos) markersSeen += static_cast<char>(mark);
      if (i < 160) {  // keyed part: safe for line-oriented files
        ASSERT_NE(value, 0) << "pair " << i + 1;
        ASSERT_NE(value, 9) << "pair " << i + 1;
        ASSERT_NE(value, 10) << "pair " << i + 1;
        ASSERT_NE(value, 13) << "pair " << i + 1;
      }
    }
  }
  EXPECT_EQ(markersSeen.size(), 9u) << "every marker of the pair table must have been produced";
}

TEST(Codec, PairTableMatchesTheStoredFormat) {
  // Position 2 uses key byte 2; these differences p - k all need p + k > 255.
  const int k = static_cast<unsigned char>(scrambleKey()[1]);
  ASSERT_GT(k, 140) << "the cases below need a large second key byte";
  struct Case {
    int d;
    int value;
    int mark;
  };
  // Distances of 0, 9, 10 and 13 would store NUL, tab, LF or CR, so value 1 stands in and the
  // marker tells them apart. Other distances are kept, with 0xCD above the key and 0xCE below it.
  // 0xCE also marks plain sums without a clash: a sum is at least k, a distance below the key is
  // less than k.
  const Case cases[] = {{-10, 1, 0xD5}, {-13, 1, 0xD4}, {-9, 1, 0xD3},  {9, 1, 0xD2},    {10, 1, 0xD1},
                        {13, 1, 0xD0},  {0, 1, 0xCF},   {40, 40, 0xCD}, {-40, 40, 0xCE}, {-100, 100, 0xCE}};
  for (const Case& o : cases) {
    SCOPED_TRACE("d = " + std::to_string(o.d));
    const std::string text = std::string("x") + static_cast<char>(k + o.d);
    const std::string c = scramble(text);
    EXPECT_EQ(at(c, 2), o.value);
    EXPECT_EQ(at(c, 3), o.mark);
  }
  // A byte that fits under the key is stored as byte + key.
  const int k1 = static_cast<unsigned char>(scrambleKey()[0]);
  ASSERT_LE(k1 + 'A', 255);
  const std::string c = scramble("A");
  EXPECT_EQ(at(c, 0), k1 + 'A');
  EXPECT_EQ(at(c, 1), 0xCE);
}

TEST(Codec, EmptyTextIsTwelveBytes) {
  const std::string c = scramble("");
  EXPECT_EQ(c.size(), 12u);
  EXPECT_EQ(unscramble(c), "     0");
  EXPECT_EQ(unscramble(c, true), "");
}

TEST(Codec, PairsBeyond160AreStoredUnchanged) {
  std::string text;
  // The tail holds zero bytes and line feeds, which keyed pairs do not store as values; from pair
  // 161 on they must appear raw.
  for (int i = 0; i < 200; ++i) text += static_cast<char>(i % 3 == 0 ? 0 : i % 3 == 1 ? '\n' : 'A' + i % 26);
  const std::string c = scramble(text);
  const std::string full = text + checksumField(text);
  for (size_t i = 160; i < full.size(); ++i) {  // pairs 161 to 206
    EXPECT_EQ(c[2 * i], full[i]) << "pair " << i + 1;
    EXPECT_EQ(at(c, 2 * i + 1), 0xCE) << "pair " << i + 1;
  }
  EXPECT_EQ(unscramble(c, true), text);
}

TEST(Codec, DamagedInput) {
  const std::string c = scramble("Hello world");
  std::string bad = c;
  // Offset 4 is the value byte of the third pair, so one decoded character changes and the sum no
  // longer fits the field.
  bad[4] = static_cast<char>(bad[4] + 1);
  EXPECT_EQ(unscramble(bad, true), "");
  EXPECT_NE(unscramble(bad), unscramble(c));

  // A last unpaired byte is ignored.
  EXPECT_EQ(unscramble(c + "Z", true), "Hello world");
  // Marker pairs that decode outside 0..255 wrap instead of failing.
  const int k1 = static_cast<unsigned char>(scrambleKey()[0]);
  // 0xD4 with value 1 stands for key - 13, that is key - value - 12. A value equal to the key byte
  // therefore gives -12, which wraps to 244.
  EXPECT_EQ(at(unscramble(std::string{scrambleKey()[0], '\xD4'}), 0), 256 - 12);
  EXPECT_EQ(at(unscramble(std::string{'\xFF', '\xCD'}), 0), (255 + k1) % 256);
  // Too short to hold a checksum field.
  EXPECT_EQ(unscramble("ab", true), "");
}

TEST(Codec, TextTooLargeForSixDigitsStillRoundTrips) {
  const std::string text(5000, '\xFF');  // sum 1275000: the field is "******"
  EXPECT_EQ(unscramble(scramble(text)).substr(5000), "******");
  EXPECT_EQ(unscramble(scramble(text), true), text);
  // Asterisks match when the text's own sum also needs more than six digits, which "small" does
  // not reach.
  EXPECT_TRUE(checksumMatches(text, "******"));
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
  for (const char* field : {"97    ", "  97x ", "   +97", "  97.0", " 97.  "})
    EXPECT_TRUE(checksumMatches("a", field)) << "'" << field << "'";
  for (const char* field : {"  97.5", "   -97", "x97   "}) EXPECT_FALSE(checksumMatches("a", field)) << field;
  // The seven characters "a97    " scramble to 13 pairs. The first 14 bytes keep seven of them, so
  // the last six decoded characters, a left-aligned 97, serve as the field.
  EXPECT_EQ(unscramble(scramble(std::string("a") + "97    ").substr(0, 14), true), "a");
}

TEST(Codec, PercentHex) {
  EXPECT_EQ(toHex("abc"), "%61%62%63");
  EXPECT_EQ(toHex("abc", true), "abc");
  EXPECT_EQ(toHex("a b", true), "a%20b");
  EXPECT_EQ(toHex("Az09.-_~/+\xFF", true), "Az09.-_%7E%2F%2B%FF");
  EXPECT_EQ(toHex(std::string("\x00\x0F\xF0", 3)), "%00%0F%F0");
  EXPECT_EQ(toHex(""), "");

  struct Case {
    const char* in;
    std::string out;
  };
  // Whatever is not a percent sign with two hex digits stays literal, and scanning resumes at the
  // next character: in %%41 the first % is kept and %41 still becomes A.
  const Case cases[] = {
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
  for (const Case& o : cases) EXPECT_EQ(fromHex(o.in), o.out) << o.in;

  const std::string all = bytesFrom(0, 255);
  EXPECT_EQ(fromHex(toHex(all)), all);
  EXPECT_EQ(fromHex(toHex(all, true)), all);
}

TEST(Codec, StoredPassword) {
  for (const std::string& password :
       {std::string("s3cret"), std::string(""), std::string("%ab%cd"), bytesFrom(1, 40), std::string(300, 'p')}) {
    const std::string stored = encodeStoredPassword(password);
    EXPECT_EQ(stored, toHex(scramble(password)));
    EXPECT_EQ(stored.find_first_not_of("%0123456789ABCDEF"), std::string::npos) << "fits an INI value";
    EXPECT_EQ(decodeStoredPassword(stored), password);
  }
  // Typed by hand into the INI file: used as it stands.
  EXPECT_EQ(decodeStoredPassword("hunter2"), "hunter2");
  EXPECT_EQ(decodeStoredPassword("%ab"), "%ab");
  EXPECT_EQ(decodeStoredPassword("a%b%c"), "a%b%c");
  EXPECT_EQ(decodeStoredPassword(""), "");
  // Scrambled but damaged: no password rather than a wrong one.
  std::string stored = encodeStoredPassword("s3cret");
  // Index 2 is the second hex digit of the first value byte. Switching it to 1 or 2 keeps the
  // string valid hex, so it is the checksum that has to reject it.
  stored[2] = stored[2] == '1' ? '2' : '1';
  EXPECT_EQ(decodeStoredPassword(stored), "");
}
