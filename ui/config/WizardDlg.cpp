#include "ui/config/WizardDlg.h"

#include "config/Cfg.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Prompt.h"
#include "base/Text.h"
#include "ui/config/SmtpDlg.h"
#include "ui/mail/MailTest.h"
#include "ui/config/ConfigDlg.h"
#include "ui/config/RowDlg.h"
#include "watch/Scan.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cmath>
#include <optional>

namespace pw::ui {

namespace {

using config::LOADMESS;
using config::plainMess;
using text::fromQ;
using text::toQ;

constexpr int kPages = 5;
const QColor kBand(24, 58, 120);     // the title band behind the caption
const QColor kHeading(20, 70, 170);  // the page heading
const char* const kExample1 = "sales@example.com";
const char* const kExample2 = "office@example.org";

// A catalogue text for a label: HTML-escaped, its "&" accelerator mark shown as an underline, as
// a Windows label shows it.
QString labelHtml(const std::string& c) {
  QString cOut;
  const QString s = toQ(c);
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == QLatin1Char('&') && i + 1 < s.size() && s[i + 1] != QLatin1Char('&')) {
      cOut += QStringLiteral("<u>") + QString(s[i + 1]).toHtmlEscaped() + QStringLiteral("</u>");
      ++i;
    } else {
      cOut += QString(s[i]).toHtmlEscaped();
    }
  }
  return cOut;
}

// The "Tray" picture: a strip of the panel with the program's icon beside the clock, drawn here at
// twice its size so it stays sharp on a scaled screen.
QPixmap trayPicture(int nHeight) {
  const int nWidth = nHeight * 87 / 27;
  QPixmap o(nWidth * 2, nHeight * 2);
  o.setDevicePixelRatio(2);
  o.fill(Qt::transparent);
  QPainter p(&o);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(90, 90, 90));
  p.setBrush(QColor(48, 52, 60));
  p.drawRoundedRect(QRectF(0.5, 0.5, nWidth - 1, nHeight - 1), 3, 3);
  const double nIcon = nHeight * 0.6;
  const QRectF oIcon(nHeight * 0.25, (nHeight - nIcon) / 2, nIcon * 1.3, nIcon);
  p.setPen(QPen(Qt::white, 1.2));
  p.setBrush(QColor(235, 190, 40));
  p.drawRect(oIcon);
  QPainterPath oFlap;
  oFlap.moveTo(oIcon.topLeft());
  oFlap.lineTo(oIcon.center().x(), oIcon.center().y() + nIcon * 0.1);
  oFlap.lineTo(oIcon.topRight());
  p.setBrush(Qt::NoBrush);
  p.drawPath(oFlap);
  QFont oFont = p.font();
  oFont.setPixelSize(std::max(8, nHeight * 4 / 10));
  p.setFont(oFont);
  p.setPen(Qt::white);
  p.drawText(QRectF(oIcon.right() + 4, 0, nWidth - oIcon.right() - 8, nHeight), Qt::AlignCenter,
             QStringLiteral("12:00"));
  return o;
}

class TWizPage : public QDialog {
 public:
  TWizPage(int nPage, int nPages, const std::string& cPageTitle, std::vector<WizElement>& aElements,
           const std::string& cCaption);
  void Place(WizElement& aElement, int nSlot);
  void Collect();

  QGridLayout* oSlots = nullptr;

 private:
  std::vector<WizElement>& aElements;
  std::vector<std::function<void()>> aCollect;  // write each edited value back into its element
  int nTextWidth = 0;
};

}  // namespace

// Lays out one element in its slot of the page (rows of the page's grid; column 1 holds pictures).
void WIZELE(WizElement& aElement, int nSlot, TWizPage& oPage) {
  oPage.Place(aElement, nSlot);
}

namespace {

TWizPage::TWizPage(int nPage, int nPages, const std::string& cPageTitle, std::vector<WizElement>& aElementsIn,
                   const std::string& cCaption)
    : aElements(aElementsIn) {
  setObjectName(QStringLiteral("WizardDlg"));
  setWindowTitle(toQ(cCaption));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setModal(true);
  nTextWidth = fontMetrics().averageCharWidth() * 52;

  // Title band: caption and version in white.
  auto* oBand = new QWidget(this);
  oBand->setObjectName(QStringLiteral("band"));
  oBand->setAutoFillBackground(true);
  QPalette oPal = oBand->palette();
  oPal.setColor(QPalette::Window, kBand);
  oPal.setColor(QPalette::WindowText, Qt::white);
  oBand->setPalette(oPal);
  auto* oBandLayout = new QHBoxLayout(oBand);
  oBandLayout->setContentsMargins(12, 8, 12, 8);
  auto* oCaption = new QLabel(toQ(cCaption), oBand);
  oCaption->setObjectName(QStringLiteral("captionLabel"));
  QFont oBig = font();
  oBig.setBold(true);
  oBig.setPointSizeF(font().pointSizeF() * 1.6);
  oCaption->setFont(oBig);
  auto* oVersion = new QLabel(toQ(app::cVersion), oBand);
  oVersion->setObjectName(QStringLiteral("versionLabel"));
  oBandLayout->addWidget(oCaption, 1);
  oBandLayout->addWidget(oVersion, 0, Qt::AlignTop | Qt::AlignRight);

  std::string cHeading = cPageTitle;
  if (nPages > 1)
    cHeading = plainMess(54) + " " + std::to_string(nPage) + " / " + std::to_string(nPages) + " - " + cPageTitle;
  auto* oHeading = new QLabel(toQ(cHeading), this);
  oHeading->setObjectName(QStringLiteral("headingLabel"));
  QFont oHeadFont = font();
  oHeadFont.setBold(true);
  oHeadFont.setPointSizeF(font().pointSizeF() * 1.3);
  oHeading->setFont(oHeadFont);
  QPalette oHeadPal = oHeading->palette();
  oHeadPal.setColor(QPalette::WindowText, kHeading);
  oHeading->setPalette(oHeadPal);
  oHeading->setWordWrap(true);

  oSlots = new QGridLayout;
  oSlots->setColumnMinimumWidth(0, nTextWidth);
  oSlots->setColumnStretch(0, 1);
  oSlots->setHorizontalSpacing(16);
  oSlots->setVerticalSpacing(0);
  // Every slot keeps some height, so free slots space the page as its list describes.
  const int nSlotHeight = fontMetrics().lineSpacing() * 2 / 3;
  for (size_t i = 0; i < aElements.size(); ++i) oSlots->setRowMinimumHeight(static_cast<int>(i), nSlotHeight);
  for (size_t i = 0; i < aElements.size(); ++i)
    if (aElements[i].cType != 0) WIZELE(aElements[i], static_cast<int>(i) + 1, *this);
  oSlots->setRowStretch(static_cast<int>(aElements.size()), 1);  // spare height below the last slot

  auto* oPrev = new QPushButton(toQ("< " + plainMess(44)), this);
  oPrev->setObjectName(QStringLiteral("previousButton"));
  auto* oNext = new QPushButton(toQ(plainMess(45) + " >"), this);
  oNext->setObjectName(QStringLiteral("nextButton"));
  auto* oClose = new QPushButton(toQ(LOADMESS(7)), this);
  oClose->setObjectName(QStringLiteral("closeButton"));
  oPrev->setVisible(nPages > 1);
  oNext->setVisible(nPages > 1);
  oPrev->setEnabled(nPage > 1);
  oNext->setEnabled(nPage < nPages);
  for (QPushButton* o : {oPrev, oNext, oClose}) o->setAutoDefault(false);
  (oNext->isVisible() && oNext->isEnabled() ? oNext : oClose)->setDefault(true);
  connect(oPrev, &QPushButton::clicked, this, [this] { done(1); });
  connect(oNext, &QPushButton::clicked, this, [this] { done(2); });
  connect(oClose, &QPushButton::clicked, this, [this] { done(0); });
  auto* oButtons = new QHBoxLayout;
  oButtons->addStretch(1);
  oButtons->addWidget(oPrev);
  oButtons->addWidget(oNext);
  oButtons->addSpacing(12);
  oButtons->addWidget(oClose);

  auto* oBody = new QVBoxLayout;
  oBody->setContentsMargins(16, 10, 16, 12);
  oBody->addWidget(oHeading);
  oBody->addSpacing(8);
  // One size for every page, as one window that changes its pages; a longer text still grows it.
  oBody->addStrut(nTextWidth + fontMetrics().height() * 9);
  auto* oSlotArea = new QWidget(this);
  oSlotArea->setLayout(oSlots);
  oSlots->setContentsMargins(0, 0, 0, 0);
  oSlotArea->setMinimumHeight(fontMetrics().lineSpacing() * 14);
  oBody->addWidget(oSlotArea);
  oBody->addStretch(1);
  oBody->addSpacing(12);
  oBody->addLayout(oButtons);

  auto* oMain = new QVBoxLayout(this);
  oMain->setContentsMargins(0, 0, 0, 0);
  oMain->setSpacing(0);
  oMain->addWidget(oBand);
  oMain->addLayout(oBody);
  oMain->setSizeConstraint(QLayout::SetMinimumSize);
}

void TWizPage::Place(WizElement& aElement, int nSlot) {
  const int nRow = nSlot - 1;
  const QString cName = QStringLiteral("slot%1").arg(nSlot);
  // A text runs over the free slots after it, up to the next element.
  int nSpan = 1;
  while (nRow + nSpan < static_cast<int>(aElements.size()) && aElements[nRow + nSpan].cType == 0) ++nSpan;
  switch (aElement.cType) {
    case 'T':
    case 't': {
      auto* o = new QLabel(labelHtml(aElement.cText), this);
      o->setObjectName(cName);
      o->setTextFormat(Qt::RichText);
      o->setWordWrap(true);
      o->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      o->setContentsMargins(0, 0, 0, fontMetrics().lineSpacing() / 3);
      oSlots->addWidget(o, nRow, 0, nSpan, aElement.cType == 'T' ? 2 : 1);
      break;
    }
    case 'G': {
      auto* o = new QLineEdit(toQ(aElement.cValue), this);
      o->setObjectName(cName);
      o->setAccessibleName(toQ(aElement.cText));
      oSlots->addWidget(o, nRow, 0, Qt::AlignTop);
      aCollect.push_back([o, &aElement] { aElement.cValue = fromQ(o->text()); });
      break;
    }
    case 'C': {
      auto* o = new QComboBox(this);
      o->setObjectName(cName);
      o->setAccessibleName(toQ(aElement.cText));
      for (const std::string& c : aElement.aChoices) o->addItem(toQ(c));
      o->setCurrentText(toQ(aElement.cValue));
      oSlots->addWidget(o, nRow, 0, Qt::AlignTop);
      aCollect.push_back([o, &aElement] { aElement.cValue = fromQ(o->currentText()); });
      break;
    }
    case 'R': {
      auto* oBox = new QWidget(this);
      oBox->setObjectName(cName);
      oBox->setAccessibleName(toQ(aElement.cText));
      auto* oRow = new QHBoxLayout(oBox);
      oRow->setContentsMargins(0, 0, 0, 0);
      auto* oGroup = new QButtonGroup(oBox);
      for (size_t i = 0; i < aElement.aChoices.size(); ++i) {
        auto* o = new QRadioButton(toQ(aElement.aChoices[i]), oBox);
        o->setObjectName(cName + QStringLiteral("_%1").arg(i + 1));
        o->setChecked(static_cast<int>(i) + 1 == aElement.nValue);
        oGroup->addButton(o, static_cast<int>(i) + 1);
        oRow->addWidget(o);
      }
      oRow->addStretch(1);
      oSlots->addWidget(oBox, nRow, 0, 1, 2, Qt::AlignTop);
      aCollect.push_back([oGroup, &aElement] {
        if (oGroup->checkedId() > 0) aElement.nValue = oGroup->checkedId();
      });
      break;
    }
    case 'B':
    case 'b': {
      auto* o = new QLabel(this);
      o->setObjectName(cName);
      o->setPixmap(trayPicture(fontMetrics().height() * 2));
      o->setAccessibleName(toQ(aElement.cText));
      // "b" sits beside the narrow text in the slot before its own.
      const int nAt = aElement.cType == 'b' && nRow > 0 ? nRow - 1 : nRow;
      oSlots->addWidget(o, nAt, 1, 2, 1, Qt::AlignLeft | Qt::AlignTop);
      break;
    }
    case '1': {
      auto* o = new QPushButton(toQ(aElement.cText + " " + text::trim(aElement.cValue)), this);
      o->setObjectName(cName);
      o->setAutoDefault(false);
      o->setStyleSheet(QStringLiteral("text-align: left; padding: 3px 8px;"));
      oSlots->addWidget(o, nRow, 0, Qt::AlignTop);
      const bool lItalian = text::startsWith(LOADMESS(1), "ITA");
      connect(o, &QPushButton::clicked, this, [o, &aElement, lItalian] {
        const std::string cCurrent = text::trim(aElement.cValue);
        aElement.cValue = bWizSelectArch ? bWizSelectArch(cCurrent) : watch::QVRSELECTARCH(cCurrent);
        const std::string cFolder = text::trim(aElement.cValue);
        o->setText(toQ(aElement.cText + " " + cFolder));
        prompt::MSGINFO((lItalian ? "Cartella di Archiviazione: " : "Archiving Path: ") + cFolder, LOADMESS(11));
      });
      break;
    }
    default:
      break;
  }
}

void TWizPage::Collect() {
  for (const auto& b : aCollect) b();
}

// ---- the five pages ----

struct Texts {
  bool lItalian = false;
  std::string cMenuGuided;    // "Configuration -> Guided"
  std::string cMenuStandard;  // "Configuration -> Standard"
};

WizElement wide(const std::string& c) {
  return {'T', c, "", 1, {}};
}

std::string pageTitle(int nPage, const Texts& o) {
  switch (nPage) {
    case 1:
      return o.lItalian ? "Benvenuti" : "Welcome";
    case 2:
      return o.lItalian ? "Configurazione File e Mail" : "File and Mail Settings";
    case 3: {
      std::string cTimer = LOADMESS(21);
      if (const size_t n = cTimer.find(':'); n != std::string::npos) cTimer.erase(n, 1);
      return text::rtrim(cTimer) + (o.lItalian ? " e " : " and ") + LOADMESS(126);
    }
    case 4:
      return "E-Mail Client";
    default:
      return o.lItalian ? "Salvataggio e Prova" : "Save and Test";
  }
}

// The first row's folder (up to its last "/") and the extension of its file pattern.
void firstRowParts(std::string& cFolder, std::string& cExt) {
  const std::string cPath = config::aRows.empty() ? "" : text::trim(config::aRows[0].cPath);
  const size_t nSlash = cPath.rfind('/');
  cFolder = nSlash == std::string::npos ? "" : cPath.substr(0, nSlash + 1);
  const std::string cName = nSlash == std::string::npos ? cPath : cPath.substr(nSlash + 1);
  const size_t nDot = cName.rfind('.');
  cExt = nDot == std::string::npos ? "" : cName.substr(nDot + 1);
}

std::vector<WizElement> pageElements(int nPage, const Texts& o, const config::OptionsRecord& aOpt,
                                     const std::string& cInterval) {
  const std::string cClose = LOADMESS(7);
  std::vector<WizElement> a;
  switch (nPage) {
    case 1:
      a.resize(6);
      a[0] = wide(o.lItalian
                      ? "Potete chiudere la Configurazione Guidata in ogni momento cliccando il bottone '" + cClose +
                            "', e rilanciarla in seguito cliccando con il tasto destro sull'icona di Postwarden" +
                            " nell'area di notifica (in basso e destra, vicino all'orologio), e scegliendo:"
                      : "Welcome to the Postwarden's Guided Configuration. You can close this tool at any time by "
                        "clicking the '" +
                            cClose + "' button below, and restart it later by right-clicking the" +
                            " Postwarden's trayed icon (in the bottom right corner, near the clock) and choosing:");
      a[3] = {'t', "'" + o.cMenuGuided + "'", "", 1, {}};
      a[4] = {'b', "Tray", "", 1, {}};
      a[5] = wide(o.lItalian ? "Potete anche accedere alla Configurazione Standard scegliendo '" + o.cMenuStandard +
                                   "' ed al manuale su '" + LOADMESS(84) + " -> Manuale" + "'"
                             : "You can also access the Standard Configuration by choosing '" + o.cMenuStandard +
                                   "' and the manual at '" + LOADMESS(84) + " -> Manual" + "'");
      break;
    case 2:
      a.resize(7);
      if (o.lItalian) {
        a[0] = wide("Postwarden controlla la presenza di files in una o più cartelle.");
        a[1] = wide(
            "Non appena un file appare, viene allegato ad un nuovo messaggio e-mail che può essere inviato ad uno o "
            "più "
            "destinatari contemporaneamente.");
        a[3] = wide("Ad esempio potete scegliere di inviare i PDF in arrivo nella cartella TEMP (c:\\temp\\*.pdf) a " +
                    std::string(kExample1) + " ed i documenti Word (c:\\temp\\*.doc) a " + kExample2);
        a[6] = wide("Clicca '" + LOADMESS(45) + "' per selezionare files, destinatari, oggetto e corpo della mail.");
      } else {
        a[0] = wide(
            "Postwarden automatically checks for the presence of some files on one or more folders. As soon as one "
            "file will appear, it will be attached to a new e-mail message, which can be sent to one or more "
            "recipients simultaneously.");
        a[3] = wide("For example you can choose to send the PDF files coming in the TEMP folder (c:\\temp\\*.pdf) to " +
                    std::string(kExample1) + " and the Word documents (c:\\temp\\*.doc) to " + kExample2);
        a[6] = wide("Click '" + LOADMESS(45) + "' to select files, recipients, mail subject and body.");
      }
      break;
    case 3: {
      a.resize(7);
      a[0] = wide(o.lItalian ? "Postwarden controlla la presenza di nuovi files normalmente ogni 30 secondi, ma potete "
                               "modificare questo valore di seguito."
                             : "Postwarden checks for the presence of new files at specified intervals. Normally the "
                               "Timer is setup at 30 seconds, but you can change it below.");
      std::string cTimer = LOADMESS(21);
      if (const size_t n = cTimer.find(':'); n != std::string::npos) cTimer.erase(n, 1);
      a[2] = {'G', text::rtrim(cTimer), cInterval, 1, {}};
      a[4] = {
          'R', plainMess(126), "", aOpt.nModeChoice,
          o.lItalian
              ? std::vector<std::string>{"Sposta i file nella cartella sotto", "Lasciali dove sono (+ file.Postwarden)"}
              : std::vector<std::string>{"Move the files in the folder below", "Don't move them (+ file.Postwarden)"}};
      a[6] = {'1', LOADMESS(127), aOpt.cArchiveRoot, 1, {}};
      break;
    }
    case 4:
      a.resize(7);
      if (o.lItalian) {
        a[0] = wide(
            "Postwarden può utilizzare Outlook, un client e-mail standard MAPI (Microsoft Mail, Mozilla Thunderbird, "
            "Outlook Express, ...) o un server SMTP per spedire messaggi E-Mail (sia i Vs. files che richieste di "
            "Supporto Tecnico)");
        a[3] = wide(
            "Se Outlook è installato nel PC (ad esempio perchè è stato installato Office) ma volete forzare Postwarden "
            "ad utilizzare un diverso client e-mail MAPI, allora scegliete la seconda opzione.");
      } else {
        a[0] = wide(
            "Postwarden can use Outlook, a standard MAPI e-mail client (Microsoft Mail, Mozilla Thunderbird, Outlook "
            "Express, ...) or an SMTP server to send out E-Mail messages (either your files or Support Requests)");
        a[3] = wide(
            "If Outlook is installed on your machine (for example because you've installed Office) but you want to "
            "force Postwarden using a different MAPI e-mail client instead, then choose the second option.");
      }
      a[6] = {'R', "E-Mail Client", "", aOpt.nMethod, {"Outlook/MAPI", "MAPI", "SMTP"}};
      break;
    default: {
      a.resize(6);
      std::string cFolder, cExt;
      firstRowParts(cFolder, cExt);
      const std::string cSeconds = std::to_string(static_cast<long long>(std::trunc(config::nTimerMs / 1000)));
      if (o.lItalian) {
        a[0] = wide("Cliccando il bottone '" + cClose + "', le impostazioni verranno salvate.");
        a[1] = wide("Per verificare che tutto funzioni come previsto, Postwarden creerà un file " + cExt +
                    " di prova in " + cFolder + " . Dopo circa " + cSeconds + " secondi partirà l'e-mail.");
        a[4] = {
            't',
            "Potete impostare tipi di file/mail aggiuntivi e trovare altre impostazioni su '" + o.cMenuStandard + "'",
            "",
            1,
            {}};
      } else {
        a[0] = wide("By clicking the '" + cClose + "' button below, your settings will be saved.");
        a[1] = wide("To test that everything works as expected, Postwarden will create a testing " + cExt +
                    " file in " + cFolder + " . After about " + cSeconds + " seconds, the e-mail will start.");
        a[4] = {'t',
                "You can setup additional kind of files/mail and find other settings at '" + o.cMenuStandard + "'",
                "",
                1,
                {}};
      }
      a[5] = {'b', "Tray", "", 1, {}};
      break;
    }
  }
  return a;
}

std::string notSavedText(const Texts& o) {
  if (o.lItalian)
    return "Le impostazioni non sono state salvate.\r\n\r\nPotete rilanciare questo strumento cliccando con il tasto "
           "destro sull'icona di Postwarden in basso a destra, vicino all'orologio, e scegliendo '" +
           o.cMenuGuided + "' o eseguire" + " la '" + o.cMenuStandard + "'.";
  return "Your settings have not been saved.\r\n\r\nYou can restart this tool by right-clicking the Postwarden's "
         "trayed icon (in the lower right corner, near the clock) and choose '" +
         o.cMenuGuided + "' or access the Standard" + " Configuration at '" + o.cMenuStandard + "'.";
}

}  // namespace

int DLGWIZ(int nPage, int nPages, const std::string& cPageTitle, std::vector<WizElement>& aElements,
           const std::string& cCaption) {
  TWizPage oPage(nPage, nPages, cPageTitle, aElements, cCaption);
  const int nResult = oPage.exec();
  oPage.Collect();
  return nResult == 1 || nResult == 2 ? nResult : 0;
}

void CONFWIZARD() {
  const std::vector<config::WatchRow> aSavedRows = config::aRows;
  config::OptionsRecord aOpt = config::CONFARRAY();
  const bool lWasRunning = watch::MAILSUSPEND(true);

  Texts oTexts;
  oTexts.lItalian = text::startsWith(LOADMESS(1), "ITA");
  oTexts.cMenuGuided = LOADMESS(3) + " -> " + LOADMESS(114);
  oTexts.cMenuStandard = LOADMESS(3) + " -> " + LOADMESS(113);
  const std::string cCaption = LOADMESS(3) + " - " + LOADMESS(114);
  // The interval as typed on page 3, shown again when the page comes back.
  std::string cInterval = text::numText(aOpt.nTimerSec);

  int nPage = 1;
  for (;;) {
    std::vector<WizElement> a = pageElements(nPage, oTexts, aOpt, cInterval);
    const int nResult = DLGWIZ(nPage, kPages, pageTitle(nPage, oTexts), a, cCaption);
    if (nResult == 0) {
      if (nPage == kPages) {
        config::CONFDIAGOK(aOpt);
        MAILTEST();
      } else {
        config::aRows = aSavedRows;
        prompt::MSGINFO(notSavedText(oTexts), "Postwarden - " + LOADMESS(11));
      }
      break;
    }
    if (nPage == 2 && nResult == 2) {
      // The wizard sets up the first row; an empty list gets the blank row the editor fills.
      if (config::aRows.empty()) config::aRows.push_back({"", "", "", "", true, false, false});
      if (bWizEditRow)
        bWizEditRow(1);
      else
        watch::CONFMAILROW(1);
      if (config::aRows.empty() || text::isBlank(config::aRows[0].cPath)) continue;
    }
    if (nPage == 3) {
      cInterval = a[2].cValue;
      aOpt.nModeChoice = a[4].nValue;
      aOpt.cArchiveRoot = a[6].cValue;
      // A scan interval that is no number of seconds above 0 would stop the scan or make it spin:
      // refused here rather than read as 0.
      const std::optional<double> nSeconds = config::optionNumber(cInterval, true);
      if (!nSeconds || *nSeconds <= 0) {
        prompt::MSGALERT(LOADMESS(244) + "\r\n" + text::trim(cInterval), LOADMESS(8));
        continue;
      }
      aOpt.nTimerSec = *nSeconds;
    }
    if (nPage == 4) {
      aOpt.nMethod = a[6].nValue;
      if (nResult == 2) mail::MAILERSETTINGS(aOpt.cMailMethod, aOpt.nMethod, true, config::lLogFile, &aOpt.lRequireTls);
    }
    nPage += nResult == 1 ? -1 : 1;
    nPage = std::clamp(nPage, 1, kPages);
  }
  if (lWasRunning) watch::MAILSUSPEND(false);
}

}  // namespace pw::ui
