#pragma once
// The mail test: a small text file dropped into the first watch row's folder under a name the row
// matches, which the regular scan then finds and sends like any other file. The test sends nothing
// itself and never overwrites a file that is not an earlier test file.

#include <string>

namespace pw::watch {

// The first row's path-and-wildcard with every "*" made "Test" and every "?" made "_".
std::string testFileName(const std::string& pattern);
// The text after the last "." of the file part; "" when there is none or the name ends with it.
std::string testFileExtension(const std::string& file);
// What the user is told and what the file holds (before its CR LF and byte 26): English, or
// Italian when message 1 begins with "ITA". seconds is the scan interval.
std::string mailTestMessage(const std::string& file, long long seconds);
// The alert when there is no watch row to test.
std::string mailTestNoRowText();
// Whether path is a regular file (not a link) holding what an earlier mail test wrote.
bool isEarlierTestFile(const std::string& path);

// Where the test writes for the row pattern pattern: the test name when it is free or holds an
// earlier test file; else, when the file part has a wildcard, the first free numbered name the row
// still matches (Test2.pdf for *.pdf, Inv_2.pdf for Inv??.pdf). refusal (message 216-218 and
// the name) says why there is none: the pattern names a folder or an existing file, or every
// candidate is taken.
struct TestFilePlan {
  std::string file;
  std::string refusal;
};
TestFilePlan planTestFile(const std::string& pattern);

// Writes the test file: a free name is created (never replacing what appears meanwhile), an
// earlier test file is replaced whole. False with error ("path: reason") otherwise.
bool writeTestFile(const std::string& file, const std::string& content, std::string* error = nullptr);

// The whole test: scan suspended meanwhile, the file written (in marker mode its marker deleted
// so that it counts as new), the user told what follows, or why nothing will.
void runMailTest();

}  // namespace pw::watch
