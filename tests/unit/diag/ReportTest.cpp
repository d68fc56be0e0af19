// The support report, the support request and the machine-information block: what they hold,
// what they never hold (the mail password in any form), and the ZIP the user sends.

#include "diag/Report.h"
#include "base/Text.h"
#include "config/Ini.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/unit/diag/DiagnosticsFixture.h"

#include <zip.h>

namespace pw::test {
namespace {

// Entries of a ZIP as (name, content), read with libzip.
std::vector<std::pair<std::string, std::string>> zipEntries(const std::string& cZip) {
  std::vector<std::pair<std::string, std::string>> a;
  int nError = 0;
  zip_t* oZip = ::zip_open(cZip.c_str(), ZIP_RDONLY, &nError);
  if (!oZip) return a;
  for (zip_int64_t i = 0; i < ::zip_get_num_entries(oZip, 0); ++i) {
    zip_stat_t st;
    ::zip_stat_index(oZip, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    std::string c(st.size, '\0');
    zip_file_t* f = ::zip_fopen_index(oZip, static_cast<zip_uint64_t>(i), 0);
    ::zip_fread(f, c.data(), st.size);
    ::zip_fclose(f);
    a.push_back({st.name, c});
  }
  ::zip_close(oZip);
  return a;
}

TEST(ReportTextTest, PasswordSlotEmptied) {
  struct Case {
    const char* cIn;
    const char* cWant;
  };
  const Case aCases[] = {
      {"[Options]\r\nEMailClient=SMTP|Me <m@x>|srv|25|.T.|u|%AB%CD|.F.\r\nTimer=30\r\n",
       "[Options]\r\nEMailClient=SMTP|Me <m@x>|srv|25|.T.|u||.F.\r\nTimer=30\r\n"},
      {"emailclient = \"smtp|a|b|25|.T.|u|secret|.T.\"\n", "emailclient = \"smtp|a|b|25|.T.|u||.T.\"\n"},
      {"EMailClient=SMTP|a|b|25|.T.|u|secret\r\n", "EMailClient=SMTP|a|b|25|.T.|u|\r\n"},  // no slot after it
      {"EMailClient=SMTP|a|b|25|.T.|u|\"secret\"", "EMailClient=SMTP|a|b|25|.T.|u|"},      // quotes are the password's
      // Every line end and quote the configuration reader takes.
      {"[Options]\rEMailClient=SMTP|a|b|25|.T.|u|secret|.F.\rTimer=30\r",
       "[Options]\rEMailClient=SMTP|a|b|25|.T.|u||.F.\rTimer=30\r"},
      {"EMailClient = 'SMTP|a|b|25|.T.|u|secret|.F.'\r\n", "EMailClient = 'SMTP|a|b|25|.T.|u||.F.'\r\n"},
      {"EMailClient='SMTP|a|b|25|.T.|u|secret'", "EMailClient='SMTP|a|b|25|.T.|u|'"},
      {"\xEF\xBB\xBF EMailClient=SMTP|a|b|25|.T.|u|secret|.F.\n", "\xEF\xBB\xBF EMailClient=SMTP|a|b|25|.T.|u||.F.\n"},
      {"EMailClient=MAPI\r\nPath-1=/a|b|c|d|e|f|g|h\r\n", "EMailClient=MAPI\r\nPath-1=/a|b|c|d|e|f|g|h\r\n"},
      {"[FileMail]\r\nBody-1=SMTP|1|2|3|4|5|6|7\r\n", "[FileMail]\r\nBody-1=SMTP|1|2|3|4|5|6|7\r\n"},
      {"EMailClient=SMTP|short|list\r\n", "EMailClient=SMTP|short|list\r\n"},
  };
  for (const Case& c : aCases) EXPECT_EQ(diag::withoutPassword(c.cIn), c.cWant) << c.cIn;
}

// Whatever way the file is written, the password the program reads from it never survives the
// scrubbing: the two read the same lines and values.
TEST(ReportTextTest, PasswordTheProgramReadsNeverSurvives) {
  const std::string cLine = "SMTP|Me <m@x>|srv|25|.T.|u|S3cret-Pw|.F.";
  const char* aEnds[] = {"\r\n", "\n", "\r"};
  const std::string aValues[] = {cLine, "'" + cLine + "'", "\"" + cLine + "\"", "  '" + cLine + "'  "};
  for (const char* cEnd : aEnds)
    for (const std::string& cValue : aValues) {
      const std::string cText = std::string("\xEF\xBB\xBF[Options]") + cEnd + "Timer=30" + cEnd +
                                "EMailClient=" + cValue + cEnd + "[FileMail]" + cEnd + "Path-1=/a/*.pdf" + cEnd;
      SCOPED_TRACE(testing::PrintToString(cText));
      TTempDir d;
      d.write("Postwarden.ini", cText);
      const std::string cRead =
          config::TIniFile(d.path() + "Postwarden.ini").Peek("Options", "EMailClient").value_or("");
      ASSERT_EQ(text::split(cRead, '|').at(6), "S3cret-Pw");  // the program does see this password
      const std::string cOut = diag::withoutPassword(cText);
      EXPECT_EQ(cOut.find("S3cret"), std::string::npos);
      EXPECT_EQ(cOut.size(), cText.size() - 9);  // only the password went
    }
}

TEST(ReportTextTest, ZipNameGetsItsExtension) {
  struct Case {
    const char* cIn;
    const char* cWant;
  };
  const Case aCases[] = {
      {"/d/report", "/d/report.zip"},         {"/d/report.zip", "/d/report.zip"},
      {"/d/REPORT.ZIP", "/d/REPORT.ZIP"},     {"/d/report.zipx", "/d/report.zipx.zip"},
      {"/d.zip/report", "/d.zip/report.zip"},
  };
  for (const Case& c : aCases) EXPECT_EQ(diag::zipName(c.cIn), c.cWant);
}

class ReportTest : public DiagnosticsTest {};

TEST_F(ReportTest, MachineInformationBlock) {
  const std::string cDyn = oDir.write("dyn.ini", "[FileMail]\r\nPath-1=/dyn/*.pdf\r\n");
  loadConfig("MAPI", "help@example.org", "DynamicINI=" + cDyn + "\r\n");
  const std::string c = diag::QVRPCINFO("Extra        : here");
  const std::vector<std::string> aLines = text::split(c, '\n');
  const std::vector<std::string> aLabels = {"Program      : ",
                                            "Release      : ",
                                            "Language     : ENG",
                                            "Extra        : here",
                                            "Configuration: " + oDir.path() + "Postwarden.ini",
                                            "Host/User    : ",
                                            "IP           : ",
                                            "NICs         : ",
                                            "Start Path   : ",
                                            "System       : ",
                                            "\r",
                                            "--- DYNAMIC INI ---",
                                            "[FileMail]",
                                            "Path-1=/dyn/*.pdf",
                                            "---"};
  ASSERT_GE(aLines.size(), aLabels.size());
  for (size_t i = 0; i < aLabels.size(); ++i) EXPECT_EQ(aLines[i].rfind(aLabels[i], 0), 0u) << i << ": " << aLines[i];
  // Program line: path, argument, size, date and the 32-digit MD5 of the executable.
  const std::vector<std::string> aProg = text::split(text::rtrim(aLines[0].substr(0, aLines[0].size() - 1)), ' ');
  EXPECT_EQ(aProg.back().size(), 32u);
  EXPECT_EQ(aProg.back().find_first_not_of("0123456789abcdef"), std::string::npos);

  // An empty dynamic file leaves its block out.
  oDir.write("dyn.ini", "");
  EXPECT_EQ(diag::QVRPCINFO("x").find("DYNAMIC INI"), std::string::npos);
}

TEST_F(ReportTest, ZipHoldsTheReportAndNoSecret) {
  loadConfig(smtpWithPassword());
  TRecordingDesktop oDesktop;
  const std::string cChosen = oDir.path() + "mine";
  oPrompter.aPaths.push_back(cChosen);  // typed without extension
  diag::SUPPORTREPORT(false);
  ASSERT_EQ(oDesktop.aPreviewTitles.size(), 1u);
  EXPECT_EQ(oDesktop.aPreviewTitles[0], "Create Support Report");
  for (const std::string& cSecret : secretForms())
    EXPECT_EQ(oDesktop.aPreviewTexts[0].find(cSecret), std::string::npos);

  ASSERT_EQ(oPrompter.aCalls.size(), 2u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "save");
  EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Create Support Report");
  EXPECT_EQ(oDesktop.aPreviewTitles.size(), 1u);  // the preview came before the picker
  EXPECT_EQ(oPrompter.aCalls[1].cWhat, "info");
  EXPECT_EQ(oPrompter.aCalls[1].cText,
            "The file has been succesfully created.\r\n\r\nSend the e-mail message to: "
            "help@example.org\r\nAttachments: " +
                cChosen + ".zip");

  const auto aEntries = zipEntries(cChosen + ".zip");
  ASSERT_EQ(aEntries.size(), 1u);
  const auto& [cName, cText] = aEntries[0];
  EXPECT_EQ(cName.find('/'), std::string::npos);  // stored without its folder
  EXPECT_TRUE(text::startsWith(cName, "PW") && text::equalsNoCase(cName.substr(cName.size() - 4), ".txt")) << cName;
  const std::vector<std::string> aInOrder = {
      "This is your current machine/Postwarden configuration.\r\nPlease save this file WITHOUT MAKING CHANGES and "
      "send it to help@example.org\r\n" +
          std::string(80, '-') + "\r\nProgram      : ",
      "Report Run by: Menu\r\nConfiguration: ",
      "\r\n--- POSTWARDEN.INI ---\r\n[Options]\r\nEMailClient=SMTP|Me <me@example.org>|127.0.0.1|2525|.T.|user||.F.",
      "Path-1=/in/*.txt",
      "--- END POSTWARDEN.INI ---\r\n" + diag::privateTempDir() + cName + " - ",  // the user's own folder
  };
  size_t nAt = 0;
  for (const std::string& cPart : aInOrder) {
    const size_t n = cText.find(cPart, nAt);
    ASSERT_NE(n, std::string::npos) << cPart << "\n" << cText;
    nAt = n + cPart.size();
  }
  EXPECT_EQ(cText.back(), '\x1a');
  // Neither the report nor the ZIP's bytes hold the password, in clear or in its stored forms.
  const std::string cZipBytes = readFile(cChosen + ".zip");
  for (const std::string& cSecret : secretForms()) {
    EXPECT_EQ(cText.find(cSecret), std::string::npos) << cSecret;
    EXPECT_EQ(cZipBytes.find(cSecret), std::string::npos) << cSecret;
  }
  // The text file stays in the temporary folder, private to the user.
  EXPECT_EQ(readFile(diag::privateTempDir() + cName), cText);
  EXPECT_EQ(fileMode(diag::privateTempDir() + cName), 0600u);
}

TEST_F(ReportTest, ReportModeSaysWhetherTheProgramRuns) {
  loadConfig("MAPI");
  for (bool lRunning : {true, false}) {
    TRecordingDesktop oDesktop;
    oDesktop.lNormalCopy = lRunning;
    const std::string c = diag::supportReportText(true, "/t/x.txt");
    EXPECT_NE(c.find(std::string("Report Run by: Parameter\r\nPW Status    : ") +
                     (lRunning ? "Running\r\n" : "Not Running\r\n")),
              std::string::npos)
        << c;
  }
}

TEST_F(ReportTest, NothingSavedWhenTheUserStops) {
  loadConfig("MAPI");
  // Closed at the preview: no picker, no ZIP.
  TRecordingDesktop oDesktop;
  oDesktop.lPreviewGoesOn = false;
  diag::SUPPORTREPORT(false);
  EXPECT_TRUE(oPrompter.aCalls.empty());
  // Cancelled at the picker: no ZIP, no box; the text file is opened for the user instead.
  oDesktop.lPreviewGoesOn = true;
  const std::vector<std::string>& aOpened = oDesktop.aDocuments;
  diag::SUPPORTREPORT(false);
  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "save");
  EXPECT_TRUE(QDir(QString::fromStdString(oDir.path())).entryList({QStringLiteral("*.zip")}).isEmpty());
  ASSERT_EQ(aOpened.size(), 1u);
  EXPECT_NE(readFile(aOpened[0]).find("--- POSTWARDEN.INI ---"), std::string::npos);
}

TEST_F(ReportTest, ZipFailureIsReported) {
  std::string cError;
  EXPECT_FALSE(diag::zipReport(oDir.write("a.txt", "x"), oDir.path() + "no/such/folder/r.zip", &cError));
  EXPECT_NE(cError.find("r.zip"), std::string::npos) << cError;
  EXPECT_FALSE(diag::zipReport(oDir.path() + "missing.txt", oDir.path() + "r.zip", &cError));
  EXPECT_FALSE(oDir.exists("r.zip"));
}

TEST_F(ReportTest, SupportRequest) {
  loadConfig(smtpWithPassword());
  diag::EMAILSUPPORT();
  ASSERT_EQ(oMail.aMails.size(), 1u);
  const SentMail& o = oMail.aMails[0];
  EXPECT_EQ(o.cSubject, "Postwarden Support Request");
  EXPECT_TRUE(text::startsWith(o.cBody, "Some attachments have been automatically added"));
  EXPECT_TRUE(o.lShow);
  ASSERT_EQ(o.aFiles.size(), 2u);
  const std::string cIni = readFile(o.aFiles[0].first);
  const std::string cInfo = readFile(o.aFiles[1].first);
  EXPECT_NE(cIni.find("Path-1=/in/*.txt"), std::string::npos);
  EXPECT_NE(cInfo.find("\r\nStatus       : Not started\r\n"), std::string::npos) << cInfo;
  for (const std::string& cSecret : secretForms()) {
    EXPECT_EQ(cIni.find(cSecret), std::string::npos);
    EXPECT_EQ(cInfo.find(cSecret), std::string::npos);
  }
  // Both copies go when the program ends.
  EXPECT_EQ(app::aTempFiles, (std::vector<std::string>{o.aFiles[1].first, o.aFiles[0].first}));

  // Support switched off in any case: nothing at all.
  oMail.aMails.clear();
  loadConfig("MAPI", ".f.");
  diag::EMAILSUPPORT();
  EXPECT_TRUE(oMail.aMails.empty());
}

}  // namespace
}  // namespace pw::test
