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
std::vector<std::pair<std::string, std::string>> zipEntries(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> a;
  int error = 0;
  zip_t* archive = ::zip_open(zip.c_str(), ZIP_RDONLY, &error);
  // An archive that can't be opened gives an empty list, so a missing ZIP shows up as a wrong
  // entry count in the calling test instead of a crash on a null handle.
  if (!archive) return a;
  for (zip_int64_t i = 0; i < ::zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    ::zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    // The helper checks as well as reads: an entry stored in any way but deflate fails the test
    // that called it.
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    // st.size is the uncompressed length, so one zip_fread fills the buffer with the whole entry.
    // No terminating zero is added or expected.
    std::string c(st.size, '\0');
    zip_file_t* f = ::zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    ::zip_fread(f, c.data(), st.size);
    ::zip_fclose(f);
    // st.name points into memory that belongs to the archive, so it has to be copied into a string
    // before zip_close.
    a.push_back({st.name, c});
  }
  ::zip_close(archive);
  return a;
}

// The password is the seventh field between bars: SMTP is field 0, the user name "u" field 5 and
// the password field 6. Each expected text differs from its input in that field alone; key case,
// quotes, line ends and the neighbouring lines come back byte for byte.
TEST(ReportTextTest, PasswordSlotEmptied) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The last three inputs must come back unchanged: a client other than SMTP, an SMTP-like value
  // under another key, and an SMTP list that stops after three fields and so has no password slot.
  const Case cases[] = {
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
  for (const Case& c : cases) EXPECT_EQ(diag::withoutPassword(c.in), c.want) << c.in;
}

// Whatever way the file is written, the password the program reads from it never survives the
// scrubbing: the two read the same lines and values.
TEST(ReportTextTest, PasswordTheProgramReadsNeverSurvives) {
  // S3cret-Pw is nine characters long and sits in field 6; both facts are used by the checks at
  // the end of the loop.
  const std::string line = "SMTP|Me <m@x>|srv|25|.T.|u|S3cret-Pw|.F.";
  const char* ends[] = {"\r\n", "\n", "\r"};
  // Bare, in single quotes, in double quotes, and in single quotes with blanks around them. With
  // the three line ends this makes twelve files.
  const std::string values[] = {line, "'" + line + "'", "\"" + line + "\"", "  '" + line + "'  "};
  for (const char* end : ends)
    for (const std::string& value : values) {
      const std::string text = std::string("\xEF\xBB\xBF[Options]") + end + "Timer=30" + end + "EMailClient=" + value +
                               end + "[FileMail]" + end + "Path-1=/a/*.pdf" + end;
      // PrintToString writes the line ends as escapes, so a failure message shows which of the
      // twelve files it was; the raw text would look the same for several of them.
      SCOPED_TRACE(testing::PrintToString(text));
      TempDir d;
      d.write("Postwarden.ini", text);
      const std::string read = config::IniFile(d.path() + "Postwarden.ini").peek("Options", "EMailClient").value_or("");
      // at() throws when the reader returns fewer than seven fields, so a value read wrongly fails
      // here. Without this check the search below could pass on a file whose password the program
      // never sees.
      ASSERT_EQ(text::split(read, '|').at(6), "S3cret-Pw");  // the program does see this password
      const std::string out = diag::withoutPassword(text);
      EXPECT_EQ(out.find("S3cret"), std::string::npos);
      // Nine bytes less means that nothing else was cut or rewritten, not even the byte order mark
      // or a quote.
      EXPECT_EQ(out.size(), text.size() - 9);  // only the password went
    }
}

TEST(ReportTextTest, ZipNameGetsItsExtension) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only the end of the last path part decides, in either letter case. "/d/report.zipx" does not
  // end in .zip and gets the extension added, and the .zip in the folder name of "/d.zip/report"
  // does not count.
  const Case cases[] = {
      {"/d/report", "/d/report.zip"},         {"/d/report.zip", "/d/report.zip"},
      {"/d/REPORT.ZIP", "/d/REPORT.ZIP"},     {"/d/report.zipx", "/d/report.zipx.zip"},
      {"/d.zip/report", "/d.zip/report.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(diag::zipName(c.in), c.want);
}

// Adds nothing to the shared fixture, which supplies the folder, the configuration loader and the
// recorded prompts and mails; it only gives these tests a suite name of their own.
class ReportTest : public DiagnosticsTest {};

TEST_F(ReportTest, MachineInformationBlock) {
  // Written before the configuration is loaded, because the DynamicINI line needs the path that
  // write returns.
  const std::string dyn = m_dir.write("dyn.ini", "[FileMail]\r\nPath-1=/dyn/*.pdf\r\n");
  loadConfig("MAPI", "help@example.org", "DynamicINI=" + dyn + "\r\n");
  const std::string c = diag::machineInfo("Extra        : here");
  // Splitting at '\n' alone leaves the '\r' on each line, which is why the blank line in the list
  // below is "\r" and not an empty string.
  const std::vector<std::string> lines = text::split(c, '\n');
  const std::vector<std::string> labels = {"Program      : ",
                                           "Release      : ",
                                           "Language     : ENG",
                                           "Extra        : here",
                                           "Configuration: " + m_dir.path() + "Postwarden.ini",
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
  // Must stop the test when lines are missing, since the loop below indexes lines up to the number
  // of labels.
  ASSERT_GE(lines.size(), labels.size());
  // rfind with position 0 matches only at the start of the line. What follows a label such as the
  // host or the IP differs from machine to machine, so it is left unchecked.
  for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(lines[i].rfind(labels[i], 0), 0u) << i << ": " << lines[i];
  // Program line: path, argument, size, date and the 32-digit MD5 of the executable.
  const std::vector<std::string> prog = text::split(text::rtrim(lines[0].substr(0, lines[0].size() - 1)), ' ');
  EXPECT_EQ(prog.back().size(), 32u);
  EXPECT_EQ(prog.back().find_first_not_of("0123456789abcdef"), std::string::npos);

  // An empty dynamic file leaves its block out.
  m_dir.write("dyn.ini", "");
  // The configuration is not loaded again here, so the block has to follow what the dynamic file
  // holds at the moment of the call.
  EXPECT_EQ(diag::machineInfo("x").find("DYNAMIC INI"), std::string::npos);
}

TEST_F(ReportTest, ZipHoldsTheReportAndNoSecret) {
  loadConfig(smtpWithPassword());
  // sendSupportReport is given no desktop, so the recorder has to exist before the call in order
  // to catch the preview.
  RecordingDesktop desktop;
  const std::string chosen = m_dir.path() + "mine";
  m_prompter.m_paths.push_back(chosen);  // typed without extension
  diag::sendSupportReport(false);
  ASSERT_EQ(desktop.m_previewTitles.size(), 1u);
  EXPECT_EQ(desktop.m_previewTitles[0], "Create Support Report");
  for (const std::string& secret : secretForms()) EXPECT_EQ(desktop.m_previewTexts[0].find(secret), std::string::npos);

  // Exactly two prompts in this order: the file picker, then the box that names the finished ZIP.
  // An error box or a second question would change the count.
  ASSERT_EQ(m_prompter.m_calls.size(), 2u);
  EXPECT_EQ(m_prompter.m_calls[0].what, "save");
  EXPECT_EQ(m_prompter.m_calls[0].title, "Create Support Report");
  EXPECT_EQ(desktop.m_previewTitles.size(), 1u);  // the preview came before the picker
  EXPECT_EQ(m_prompter.m_calls[1].what, "info");
  EXPECT_EQ(m_prompter.m_calls[1].text,
            "The file has been succesfully created.\r\n\r\nSend the e-mail message to: "
            "help@example.org\r\nAttachments: " +
                chosen + ".zip");

  // The path was chosen as "mine" and the archive is opened as "mine.zip", so this also shows that
  // the extension was added to the file itself and not just to the message.
  const auto entries = zipEntries(chosen + ".zip");
  ASSERT_EQ(entries.size(), 1u);
  const auto& [cName, cText] = entries[0];
  EXPECT_EQ(cName.find('/'), std::string::npos);  // stored without its folder
  EXPECT_TRUE(text::startsWith(cName, "PW") && text::equalsNoCase(cName.substr(cName.size() - 4), ".txt")) << cName;
  // The parts are in the order of the report. The third one shows the configuration copy with its
  // password slot empty: "user||.F." has nothing between the two bars.
  const std::vector<std::string> inOrder = {
      "This is your current machine/Postwarden configuration.\r\nPlease save this file WITHOUT MAKING CHANGES and "
      "send it to help@example.org\r\n" +
          std::string(80, '-') + "\r\nProgram      : ",
      "Report Run by: Menu\r\nConfiguration: ",
      "\r\n--- POSTWARDEN.INI ---\r\n[Options]\r\nEMailClient=SMTP|Me <me@example.org>|127.0.0.1|2525|.T.|user||.F.",
      "Path-1=/in/*.txt",
      "--- END POSTWARDEN.INI ---\r\n" + diag::privateTempDir() + cName + " - ",  // the user's own folder
  };
  size_t at = 0;
  for (const std::string& part : inOrder) {
    const size_t n = cText.find(part, at);
    ASSERT_NE(n, std::string::npos) << part << "\n" << cText;
    // The next search starts behind the part just found, so parts that are all present but in
    // another order fail too.
    at = n + part.size();
  }
  EXPECT_EQ(cText.back(), '\x1a');
  // Neither the report nor the ZIP's bytes hold the password, in clear or in its stored forms.
  const std::string zipBytes = readFile(chosen + ".zip");
  for (const std::string& secret : secretForms()) {
    EXPECT_EQ(cText.find(secret), std::string::npos) << secret;
    // The entry is deflated, so a search of the raw bytes sees only what is stored uncompressed,
    // such as names; the search in cText covers the report text.
    EXPECT_EQ(zipBytes.find(secret), std::string::npos) << secret;
  }
  // The text file stays in the temporary folder, private to the user.
  EXPECT_EQ(readFile(diag::privateTempDir() + cName), cText);
  EXPECT_EQ(fileMode(diag::privateTempDir() + cName), 0600u);
}

TEST_F(ReportTest, ReportModeSaysWhetherTheProgramRuns) {
  loadConfig("MAPI");
  for (bool running : {true, false}) {
    // A new recorder for each pass, with the flag set before the text is made, because the status
    // line is taken from it.
    RecordingDesktop desktop;
    desktop.m_normalCopy = running;
    // With true the report names Parameter and carries a PW Status line. Made from the menu, as in
    // the ZIP test, "Report Run by: Menu" is followed directly by the Configuration line.
    const std::string c = diag::supportReportText(true, "/t/x.txt");
    EXPECT_NE(c.find(std::string("Report Run by: Parameter\r\nPW Status    : ") +
                     (running ? "Running\r\n" : "Not Running\r\n")),
              std::string::npos)
        << c;
  }
}

TEST_F(ReportTest, NothingSavedWhenTheUserStops) {
  loadConfig("MAPI");
  // Closed at the preview: no picker, no ZIP.
  RecordingDesktop desktop;
  desktop.m_previewGoesOn = false;
  diag::sendSupportReport(false);
  EXPECT_TRUE(m_prompter.m_calls.empty());
  // Cancelled at the picker: no ZIP, no box; the text file is opened for the user instead.
  desktop.m_previewGoesOn = true;
  // A reference, so it shows the documents opened by the call below. Its final count of one covers
  // both runs: closing the preview opened nothing.
  const std::vector<std::string>& opened = desktop.m_documents;
  // No path was queued in m_prompter.m_paths, and the picker without one acts as cancelled.
  diag::sendSupportReport(false);
  ASSERT_EQ(m_prompter.m_calls.size(), 1u);
  EXPECT_EQ(m_prompter.m_calls[0].what, "save");
  EXPECT_TRUE(QDir(QString::fromStdString(m_dir.path())).entryList({QStringLiteral("*.zip")}).isEmpty());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(readFile(opened[0]).find("--- POSTWARDEN.INI ---"), std::string::npos);
}

TEST_F(ReportTest, ZipFailureIsReported) {
  std::string error;
  // The source exists and the target folder does not, so the error text has to name the ZIP that
  // could not be written.
  EXPECT_FALSE(diag::zipReport(m_dir.write("a.txt", "x"), m_dir.path() + "no/such/folder/r.zip", &error));
  EXPECT_NE(error.find("r.zip"), std::string::npos) << error;
  EXPECT_FALSE(diag::zipReport(m_dir.path() + "missing.txt", m_dir.path() + "r.zip", &error));
  // A missing source must not leave an empty or half-written archive under the target name.
  EXPECT_FALSE(m_dir.exists("r.zip"));
}

TEST_F(ReportTest, SupportRequest) {
  loadConfig(smtpWithPassword());
  diag::mailSupport();
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  const SentMail& o = m_mail.m_mails[0];
  EXPECT_EQ(o.subject, "Postwarden Support Request");
  EXPECT_TRUE(text::startsWith(o.body, "Some attachments have been automatically added"));
  EXPECT_TRUE(o.show);
  // Each attachment is a pair whose first member is the path of the copy: the configuration first,
  // the machine information second.
  ASSERT_EQ(o.files.size(), 2u);
  const std::string ini = readFile(o.files[0].first);
  const std::string info = readFile(o.files[1].first);
  EXPECT_NE(ini.find("Path-1=/in/*.txt"), std::string::npos);
  EXPECT_NE(info.find("\r\nStatus       : Not started\r\n"), std::string::npos) << info;
  for (const std::string& secret : secretForms()) {
    EXPECT_EQ(ini.find(secret), std::string::npos);
    EXPECT_EQ(info.find(secret), std::string::npos);
  }
  // Both copies go when the program ends.
  EXPECT_EQ(app::tempFiles, (std::vector<std::string>{o.files[1].first, o.files[0].first}));

  // Support switched off in any case: nothing at all.
  m_mail.m_mails.clear();
  // The value .f. takes the place of the support address, in lower case here. The recorded mails
  // were cleared first, so an empty list can only mean that this call sent nothing.
  loadConfig("MAPI", ".f.");
  diag::mailSupport();
  EXPECT_TRUE(m_mail.m_mails.empty());
}

}  // namespace
}  // namespace pw::test
