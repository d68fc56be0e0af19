/*
 * Runs a guided setup as five modal pages, each a fresh dialog built from a list of WizElement
 * descriptions. runWizard loops: pageElements fills the list from the working options,
 * showWizardPage shows it and writes the answers back into the same list, and runWizard reads them
 * by index before it moves on. Options are edited in a local copy that is handed over only when
 * the last page is closed, while the watch rows are edited in place and put back if the wizard is
 * left earlier. The scan is suspended for the whole run.
 */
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

using config::msg;
using config::plainMess;
using text::fromQ;
using text::toQ;

// pageTitle and pageElements serve the last page from their default case, and runWizard tests for
// pages 2, 3 and 4 by number, so adding or moving a page means changing all three.
constexpr int kPages = 5;
const QColor kBand(24, 58, 120);     // the title band behind the caption
const QColor kHeading(20, 70, 170);  // the page heading
const char* const kExample1 = "sales@example.com";
const char* const kExample2 = "office@example.org";

// A catalogue text for a label: HTML-escaped, its "&" accelerator mark shown as an underline, as
// a Windows label shows it.
QString labelHtml(const std::string& c) {
  QString out;
  const QString s = toQ(c);
  for (qsizetype i = 0; i < s.size(); ++i) {
    // Example: "&Help" becomes an underlined H followed by "elp". An "&" that ends the text has
    // nothing to mark and is escaped like any other character.
    if (s[i] == QLatin1Char('&') && i + 1 < s.size() && s[i + 1] != QLatin1Char('&')) {
      out += QStringLiteral("<u>") + QString(s[i + 1]).toHtmlEscaped() + QStringLiteral("</u>");
      // Steps over the marked character, which has just been written underlined.
      ++i;
    } else {
      // place() shows the result as rich text, so an unescaped "<" in a catalogue text or a folder
      // name would start a tag.
      out += QString(s[i]).toHtmlEscaped();
    }
  }
  return out;
}

// The "Tray" picture: a strip of the panel with the program's icon beside the clock, drawn here at
// twice its size so it stays sharp on a scaled screen.
QPixmap trayPicture(int height) {
  // Multiplied before dividing, to keep the 87 to 27 shape in whole numbers: a height of 32 gives
  // 2784 / 27 = 103.
  const int width = height * 87 / 27;
  QPixmap o(width * 2, height * 2);
  // Set before the painter starts: from here on coordinates are logical, width by height, while
  // the pixmap holds twice as many pixels each way.
  o.setDevicePixelRatio(2);
  o.fill(Qt::transparent);
  QPainter p(&o);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(90, 90, 90));
  p.setBrush(QColor(48, 52, 60));
  // The half-unit inset keeps the outline, which is drawn centred on the edge, inside the picture.
  p.drawRoundedRect(QRectF(0.5, 0.5, width - 1, height - 1), 3, 3);
  const double icon = height * 0.6;
  const QRectF iconRect(height * 0.25, (height - icon) / 2, icon * 1.3, icon);
  p.setPen(QPen(Qt::white, 1.2));
  p.setBrush(QColor(235, 190, 40));
  p.drawRect(iconRect);
  QPainterPath flap;
  flap.moveTo(iconRect.topLeft());
  flap.lineTo(iconRect.center().x(), iconRect.center().y() + icon * 0.1);
  flap.lineTo(iconRect.topRight());
  p.setBrush(Qt::NoBrush);
  p.drawPath(flap);
  QFont font = p.font();
  // Sized in pixels because the text has to fit the picture's height, not the user's point size;
  // at a height of 32 this is 12, and it never falls below 8.
  font.setPixelSize(std::max(8, height * 4 / 10));
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRectF(iconRect.right() + 4, 0, width - iconRect.right() - 8, height), Qt::AlignCenter,
             QStringLiteral("12:00"));
  return o;
}

// One page, which lives for one exec. It refers to the caller's element list, and the functions in
// m_collect refer to single elements in it, so the vector must not be resized or destroyed while
// the page exists.
class WizPage : public QDialog {
 public:
  WizPage(int page, int pages, const std::string& pageTitle, std::vector<WizElement>& elements,
          const std::string& caption);
  void place(WizElement& element, int slot);
  void collect();

  // One row for each element, free slots included; column 0 takes texts and inputs, column 1
  // pictures.
  QGridLayout* m_slots = nullptr;

 private:
  std::vector<WizElement>& m_elements;
  std::vector<std::function<void()>> m_collect;  // write each edited value back into its element
  int m_textWidth = 0;
};

}  // namespace

// Lays out one element in its slot of the page (rows of the page's grid; column 1 holds pictures).
void addWizardElement(WizElement& element, int slot, WizPage& page) {
  page.place(element, slot);
}

namespace {

WizPage::WizPage(int page, int pages, const std::string& pageTitle, std::vector<WizElement>& elementsIn,
                 const std::string& caption)
    : m_elements(elementsIn) {
  setObjectName(QStringLiteral("WizardDlg"));
  setWindowTitle(toQ(caption));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setModal(true);
  // The base measure of the page, in average characters. It is the minimum width of the text
  // column here and part of the page width below, so both follow the font.
  m_textWidth = fontMetrics().averageCharWidth() * 52;

  // Title band: caption and version in white.
  auto* band = new QWidget(this);
  band->setObjectName(QStringLiteral("band"));
  // A plain child widget does not paint its palette's window colour without this, and the white
  // caption would stand on the dialog's ordinary background.
  band->setAutoFillBackground(true);
  QPalette pal = band->palette();
  pal.setColor(QPalette::Window, kBand);
  pal.setColor(QPalette::WindowText, Qt::white);
  band->setPalette(pal);
  auto* bandLayout = new QHBoxLayout(band);
  bandLayout->setContentsMargins(12, 8, 12, 8);
  auto* captionLabel = new QLabel(toQ(caption), band);
  captionLabel->setObjectName(QStringLiteral("captionLabel"));
  QFont big = font();
  big.setBold(true);
  big.setPointSizeF(font().pointSizeF() * 1.6);
  captionLabel->setFont(big);
  auto* versionLabel = new QLabel(toQ(app::version), band);
  versionLabel->setObjectName(QStringLiteral("versionLabel"));
  bandLayout->addWidget(captionLabel, 1);
  bandLayout->addWidget(versionLabel, 0, Qt::AlignTop | Qt::AlignRight);

  std::string heading = pageTitle;
  // A page shown alone gets no number, and its Previous and Next buttons are hidden below.
  // Otherwise page 2 of 5 is headed with the catalogue's word for page, then "2 / 5 - " and the
  // title.
  if (pages > 1)
    heading =
        plainMess(config::Msg::Page) + " " + std::to_string(page) + " / " + std::to_string(pages) + " - " + pageTitle;
  auto* headingLabel = new QLabel(toQ(heading), this);
  headingLabel->setObjectName(QStringLiteral("headingLabel"));
  QFont headFont = font();
  headFont.setBold(true);
  headFont.setPointSizeF(font().pointSizeF() * 1.3);
  headingLabel->setFont(headFont);
  QPalette headPal = headingLabel->palette();
  headPal.setColor(QPalette::WindowText, kHeading);
  headingLabel->setPalette(headPal);
  headingLabel->setWordWrap(true);

  m_slots = new QGridLayout;
  m_slots->setColumnMinimumWidth(0, m_textWidth);
  m_slots->setColumnStretch(0, 1);
  m_slots->setHorizontalSpacing(16);
  m_slots->setVerticalSpacing(0);
  // Every slot keeps some height, so free slots space the page as its list describes.
  const int slotHeight = fontMetrics().lineSpacing() * 2 / 3;
  for (size_t i = 0; i < m_elements.size(); ++i) m_slots->setRowMinimumHeight(static_cast<int>(i), slotHeight);
  // Type 0 marks a free slot: it keeps its row height but gets no widget. Slots are numbered from
  // 1, hence the index plus 1.
  for (size_t i = 0; i < m_elements.size(); ++i)
    if (m_elements[i].type != 0) addWizardElement(m_elements[i], static_cast<int>(i) + 1, *this);
  m_slots->setRowStretch(static_cast<int>(m_elements.size()), 1);  // spare height below the last slot

  auto* prev = new QPushButton(toQ("< " + plainMess(config::Msg::Previous)), this);
  prev->setObjectName(QStringLiteral("previousButton"));
  auto* next = new QPushButton(toQ(plainMess(config::Msg::Next) + " >"), this);
  next->setObjectName(QStringLiteral("nextButton"));
  auto* close = new QPushButton(toQ(msg(config::Msg::Close)), this);
  close->setObjectName(QStringLiteral("closeButton"));
  prev->setVisible(pages > 1);
  next->setVisible(pages > 1);
  // On the first and last page the button is disabled rather than hidden, so the row of buttons
  // does not shift between pages.
  prev->setEnabled(page > 1);
  next->setEnabled(page < pages);
  // Stops a focused button from taking the Enter key for itself.
  for (QPushButton* o : {prev, next, close}) o->setAutoDefault(false);
  (next->isVisible() && next->isEnabled() ? next : close)->setDefault(true);
  // These codes are what showWizardPage returns: 1 back, 2 forward, 0 close. Escape and the
  // window's own close button end the dialog with QDialog::Rejected, which is 0 as well, so they
  // count as Close.
  connect(prev, &QPushButton::clicked, this, [this] { done(1); });
  connect(next, &QPushButton::clicked, this, [this] { done(2); });
  connect(close, &QPushButton::clicked, this, [this] { done(0); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(prev);
  buttons->addWidget(next);
  buttons->addSpacing(12);
  buttons->addWidget(close);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(16, 10, 16, 12);
  body->addWidget(headingLabel);
  body->addSpacing(8);
  // One size for every page, as one window that changes its pages; a longer text still grows it.
  body->addStrut(m_textWidth + fontMetrics().height() * 9);
  auto* slotArea = new QWidget(this);
  slotArea->setLayout(m_slots);
  m_slots->setContentsMargins(0, 0, 0, 0);
  // A floor of 14 text lines gives pages with little text the same height as fuller ones.
  slotArea->setMinimumHeight(fontMetrics().lineSpacing() * 14);
  body->addWidget(slotArea);
  body->addStretch(1);
  body->addSpacing(12);
  body->addLayout(buttons);

  auto* main = new QVBoxLayout(this);
  main->setContentsMargins(0, 0, 0, 0);
  main->setSpacing(0);
  main->addWidget(band);
  main->addLayout(body);
  main->setSizeConstraint(QLayout::SetMinimumSize);
}

// Creates the widget for one element and, for an input type, adds a function to m_collect that
// copies the widget's state back. The inputs reach the element only in collect(); the folder
// button of type '1' is different and changes its element on the click.
void WizPage::place(WizElement& element, int slot) {
  // Slots count from 1, while grid rows and m_elements count from 0.
  const int row = slot - 1;
  const QString name = QStringLiteral("slot%1").arg(slot);
  // A text runs over the free slots after it, up to the next element.
  int span = 1;
  while (row + span < static_cast<int>(m_elements.size()) && m_elements[row + span].type == 0) ++span;
  switch (element.type) {
    case 'T':
    case 't': {
      auto* o = new QLabel(labelHtml(element.text), this);
      o->setObjectName(name);
      o->setTextFormat(Qt::RichText);
      o->setWordWrap(true);
      o->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      o->setContentsMargins(0, 0, 0, fontMetrics().lineSpacing() / 3);
      // 'T' runs across both columns, 't' leaves column 1 free for a picture. Example from page 1:
      // the text in slot 1 is followed by free slots 2 and 3 and so spans three rows, while the
      // text in slot 4 is followed at once by the picture and spans one.
      m_slots->addWidget(o, row, 0, span, element.type == 'T' ? 2 : 1);
      break;
    }
    case 'G': {
      auto* o = new QLineEdit(toQ(element.value), this);
      o->setObjectName(name);
      // The element's text is not drawn for an input; it serves only as the accessible name, so
      // the visible explanation has to come from a text element above.
      o->setAccessibleName(toQ(element.text));
      m_slots->addWidget(o, row, 0, Qt::AlignTop);
      m_collect.push_back([o, &element] { element.value = fromQ(o->text()); });
      break;
    }
    case 'C': {
      auto* o = new QComboBox(this);
      o->setObjectName(name);
      o->setAccessibleName(toQ(element.text));
      for (const std::string& c : element.choices) o->addItem(toQ(c));
      // The box is not editable, so a value that is not among the choices leaves the first entry
      // selected, and collect() then stores that entry.
      o->setCurrentText(toQ(element.value));
      m_slots->addWidget(o, row, 0, Qt::AlignTop);
      m_collect.push_back([o, &element] { element.value = fromQ(o->currentText()); });
      break;
    }
    case 'R': {
      auto* box = new QWidget(this);
      box->setObjectName(name);
      box->setAccessibleName(toQ(element.text));
      auto* rowLayout = new QHBoxLayout(box);
      rowLayout->setContentsMargins(0, 0, 0, 0);
      auto* group = new QButtonGroup(box);
      // The position counted from 1 is used three times: in the object name, as the button's id in
      // the group, and for comparison with element.choice. The three have to agree for collect()
      // to return the right choice.
      for (size_t i = 0; i < element.choices.size(); ++i) {
        auto* o = new QRadioButton(toQ(element.choices[i]), box);
        o->setObjectName(name + QStringLiteral("_%1").arg(i + 1));
        o->setChecked(static_cast<int>(i) + 1 == element.choice);
        group->addButton(o, static_cast<int>(i) + 1);
        rowLayout->addWidget(o);
      }
      rowLayout->addStretch(1);
      m_slots->addWidget(box, row, 0, 1, 2, Qt::AlignTop);
      m_collect.push_back([group, &element] {
        // checkedId is -1 while no button is checked, which happens when the choice matched none
        // of them; the element then keeps its old number.
        if (group->checkedId() > 0) element.choice = group->checkedId();
      });
      break;
    }
    case 'B':
    case 'b': {
      auto* o = new QLabel(this);
      o->setObjectName(name);
      // Two text lines high, to match the two grid rows it is given below.
      o->setPixmap(trayPicture(fontMetrics().height() * 2));
      o->setAccessibleName(toQ(element.text));
      // "b" sits beside the narrow text in the slot before its own.
      const int at = element.type == 'b' && row > 0 ? row - 1 : row;
      // Example from page 1: the 'b' in slot 5 has row 4, moves up to row 3 beside the text of
      // slot 4, and covers rows 3 and 4.
      m_slots->addWidget(o, at, 1, 2, 1, Qt::AlignLeft | Qt::AlignTop);
      break;
    }
    case '1': {
      // The button shows the present folder after its label; the click handler rebuilds the same
      // text with the new one.
      auto* o = new QPushButton(toQ(element.text + " " + text::trim(element.value)), this);
      o->setObjectName(name);
      o->setAutoDefault(false);
      o->setStyleSheet(QStringLiteral("text-align: left; padding: 3px 8px;"));
      m_slots->addWidget(o, row, 0, Qt::AlignTop);
      const bool italian = text::startsWith(msg(config::Msg::LanguageCode), "ITA");
      connect(o, &QPushButton::clicked, this, [o, &element, italian] {
        const std::string current = text::trim(element.value);
        // A hook, when set, takes the place of the folder chooser. The result goes straight into
        // the element, so this type needs no entry in m_collect, and the next click starts from
        // the folder chosen last.
        element.value = wizSelectArchHook ? wizSelectArchHook(current) : watch::chooseArchiveFolder(current);
        const std::string folder = text::trim(element.value);
        o->setText(toQ(element.text + " " + folder));
        prompt::information((italian ? "Cartella di Archiviazione: " : "Archiving Path: ") + folder,
                            msg(config::Msg::Information));
      });
      break;
    }
    default:
      break;
  }
}

void WizPage::collect() {
  for (const auto& b : m_collect) b();
}

// ---- the five pages ----

struct Texts {
  bool italian = false;
  std::string menuGuided;    // "Configuration -> Guided"
  std::string menuStandard;  // "Configuration -> Standard"
};

// Only the type and the text matter for a 'T' element; the other values are fillers that place()
// does not read for it.
WizElement wide(const std::string& c) {
  return {'T', c, "", 1, {}};
}

std::string pageTitle(int page, const Texts& o) {
  switch (page) {
    case 1:
      return o.italian ? "Benvenuti" : "Welcome";
    case 2:
      return o.italian ? "Configurazione File e Mail" : "File and Mail Settings";
    case 3: {
      std::string timer = msg(config::Msg::TimerSeconds);
      // The catalogue text is a field label, so its first colon is cut out and rtrim drops a space
      // left before it: a label like "Interval :" would become "Interval" in the heading.
      if (const size_t n = timer.find(':'); n != std::string::npos) timer.erase(n, 1);
      return text::rtrim(timer) + (o.italian ? " e " : " and ") + msg(config::Msg::Archiving);
    }
    case 4:
      return "E-Mail Client";
    default:
      return o.italian ? "Salvataggio e Prova" : "Save and Test";
  }
}

// The first row's folder (up to its last "/") and the extension of its file pattern.
void firstRowParts(std::string& folder, std::string& ext) {
  const std::string path = config::rows.empty() ? "" : text::trim(config::rows[0].path);
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  ext = dot == std::string::npos ? "" : name.substr(dot + 1);
}

// The positions are a contract with runWizard, which reads the answers by index: on page 3 the
// interval at 2, the mode at 4 and the archive folder at 6, on page 4 the method at 6. Positions
// not filled in stay free slots, which a text before them may run over. Moving an input means
// changing both functions.
std::vector<WizElement> pageElements(int page, const Texts& o, const config::OptionsRecord& opt,
                                     const std::string& interval) {
  const std::string close = msg(config::Msg::Close);
  std::vector<WizElement> a;
  switch (page) {
    case 1:
      a.resize(6);
      a[0] =
          wide(o.italian ? "Potete chiudere la Configurazione Guidata in ogni momento cliccando il bottone '" + close +
                               "', e rilanciarla in seguito cliccando con il tasto destro sull'icona di Postwarden" +
                               " nell'area di notifica (in basso e destra, vicino all'orologio), e scegliendo:"
                         : "Welcome to the Postwarden's Guided Configuration. You can close this tool at any time by "
                           "clicking the '" +
                               close + "' button below, and restart it later by right-clicking the" +
                               " Postwarden's trayed icon (in the bottom right corner, near the clock) and choosing:");
      // A narrow text with the picture right after it: the 'b' element draws itself beside the
      // slot before its own, so the two have to stay neighbours.
      a[3] = {'t', "'" + o.menuGuided + "'", "", 1, {}};
      a[4] = {'b', "Tray", "", 1, {}};
      a[5] = wide(o.italian ? "Potete anche accedere alla Configurazione Standard scegliendo '" + o.menuStandard +
                                  "' ed al manuale su '" + msg(config::Msg::Help) + " -> Manuale" + "'"
                            : "You can also access the Standard Configuration by choosing '" + o.menuStandard +
                                  "' and the manual at '" + msg(config::Msg::Help) + " -> Manual" + "'");
      break;
    case 2:
      a.resize(7);
      if (o.italian) {
        a[0] = wide("Postwarden controlla la presenza di files in una o più cartelle.");
        a[1] = wide(
            "Non appena un file appare, viene allegato ad un nuovo messaggio e-mail che può essere inviato ad uno o "
            "più "
            "destinatari contemporaneamente.");
        a[3] = wide("Ad esempio potete scegliere di inviare i PDF in arrivo nella cartella TEMP (c:\\temp\\*.pdf) a " +
                    std::string(kExample1) + " ed i documenti Word (c:\\temp\\*.doc) a " + kExample2);
        a[6] = wide("Clicca '" + msg(config::Msg::Next) +
                    "' per selezionare files, destinatari, oggetto e corpo della mail.");
      } else {
        a[0] = wide(
            "Postwarden automatically checks for the presence of some files on one or more folders. As soon as one "
            "file will appear, it will be attached to a new e-mail message, which can be sent to one or more "
            "recipients simultaneously.");
        a[3] = wide("For example you can choose to send the PDF files coming in the TEMP folder (c:\\temp\\*.pdf) to " +
                    std::string(kExample1) + " and the Word documents (c:\\temp\\*.doc) to " + kExample2);
        a[6] = wide("Click '" + msg(config::Msg::Next) + "' to select files, recipients, mail subject and body.");
      }
      break;
    case 3: {
      a.resize(7);
      a[0] = wide(o.italian ? "Postwarden controlla la presenza di nuovi files normalmente ogni 30 secondi, ma potete "
                              "modificare questo valore di seguito."
                            : "Postwarden checks for the presence of new files at specified intervals. Normally the "
                              "Timer is setup at 30 seconds, but you can change it below.");
      std::string timer = msg(config::Msg::TimerSeconds);
      if (const size_t n = timer.find(':'); n != std::string::npos) timer.erase(n, 1);
      a[2] = {'G', text::rtrim(timer), interval, 1, {}};
      // opt.modeChoice is the position in this list counted from 1, so both languages must keep
      // the same order: 1 moves the files, 2 leaves them in place.
      a[4] = {
          'R', plainMess(config::Msg::Archiving), "", opt.modeChoice,
          o.italian
              ? std::vector<std::string>{"Sposta i file nella cartella sotto", "Lasciali dove sono (+ file.Postwarden)"}
              : std::vector<std::string>{"Move the files in the folder below", "Don't move them (+ file.Postwarden)"}};
      a[6] = {'1', msg(config::Msg::Path), opt.archiveRoot, 1, {}};
      break;
    }
    case 4:
      a.resize(7);
      if (o.italian) {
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
      // The order is fixed by the method numbers, as the position counted from 1 is stored in
      // opt.method: SMTP has to stay third, because applyMailMethodChoice acts on 3 and falls back
      // to 1.
      a[6] = {'R', "E-Mail Client", "", opt.method, {"Outlook/MAPI", "MAPI", "SMTP"}};
      break;
    default: {
      a.resize(6);
      std::string folder, ext;
      // config::rows already holds what was edited on page 2, so the text names the folder and
      // file type just set up.
      firstRowParts(folder, ext);
      // Shown in whole seconds, cut and not rounded: 2500 ms reads as 2. The cast to an integer
      // keeps to_string from printing decimals.
      const std::string seconds = std::to_string(static_cast<long long>(std::trunc(config::timerMs / 1000)));
      if (o.italian) {
        a[0] = wide("Cliccando il bottone '" + close + "', le impostazioni verranno salvate.");
        a[1] = wide("Per verificare che tutto funzioni come previsto, Postwarden creerà un file " + ext +
                    " di prova in " + folder + " . Dopo circa " + seconds + " secondi partirà l'e-mail.");
        a[4] = {
            't',
            "Potete impostare tipi di file/mail aggiuntivi e trovare altre impostazioni su '" + o.menuStandard + "'",
            "",
            1,
            {}};
      } else {
        a[0] = wide("By clicking the '" + close + "' button below, your settings will be saved.");
        a[1] = wide("To test that everything works as expected, Postwarden will create a testing " + ext + " file in " +
                    folder + " . After about " + seconds + " seconds, the e-mail will start.");
        a[4] = {'t',
                "You can setup additional kind of files/mail and find other settings at '" + o.menuStandard + "'",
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
  if (o.italian)
    return "Le impostazioni non sono state salvate.\r\n\r\nPotete rilanciare questo strumento cliccando con il tasto "
           "destro sull'icona di Postwarden in basso a destra, vicino all'orologio, e scegliendo '" +
           o.menuGuided + "' o eseguire" + " la '" + o.menuStandard + "'.";
  return "Your settings have not been saved.\r\n\r\nYou can restart this tool by right-clicking the Postwarden's "
         "trayed icon (in the lower right corner, near the clock) and choose '" +
         o.menuGuided + "' or access the Standard" + " Configuration at '" + o.menuStandard + "'.";
}

}  // namespace

// Blocks until the page is closed. The answers come back in elements, which therefore has to
// outlive the call and keep its size during it.
int showWizardPage(int pageNumber, int pages, const std::string& pageTitle, std::vector<WizElement>& elements,
                   const std::string& caption) {
  WizPage page(pageNumber, pages, pageTitle, elements, caption);
  const int result = page.exec();
  // Runs for each outcome, Close included; whether the answers count is left to the caller. It has
  // to come before page goes out of scope, because the functions it runs read the page's widgets.
  page.collect();
  // Any other result is folded into 0, so the caller has only three cases to handle.
  return result == 1 || result == 2 ? result : 0;
}

void runWizard() {
  // A full copy, taken before the first page: page 2 may append a blank row and let the editor
  // change it, and assigning this copy back on an early close undoes both.
  const std::vector<config::WatchRow> savedRows = config::rows;
  config::OptionsRecord opt = config::currentOptions();
  // The returned flag is kept for the end of the function, which resumes the scan only when it is
  // true. The loop is left by break and not by return, so that this last step is reached.
  const bool wasRunning = watch::suspendScan(true);

  Texts texts;
  texts.italian = text::startsWith(msg(config::Msg::LanguageCode), "ITA");
  texts.menuGuided = msg(config::Msg::Configuration) + " -> " + msg(config::Msg::Guided);
  texts.menuStandard = msg(config::Msg::Configuration) + " -> " + msg(config::Msg::Standard);
  const std::string caption = msg(config::Msg::Configuration) + " - " + msg(config::Msg::Guided);
  // The interval as typed on page 3, shown again when the page comes back.
  std::string interval = text::numText(opt.timerSec);

  int page = 1;
  for (;;) {
    // Built anew on each turn, so a page shown again carries the options and rows as the other
    // pages left them.
    std::vector<WizElement> a = pageElements(page, texts, opt, interval);
    const int result = showWizardPage(page, kPages, pageTitle(page, texts), a, caption);
    if (result == 0) {
      if (page == kPages) {
        // The options are handed over before the mail test starts; on an earlier close opt is
        // simply dropped.
        config::checkOptions(opt);
        runMailTest();
      } else {
        config::rows = savedRows;
        prompt::information(notSavedText(texts), "Postwarden - " + msg(config::Msg::Information));
      }
      break;
    }
    // Only Next opens the row editor; Previous leaves the page without touching the rows.
    if (page == 2 && result == 2) {
      // The wizard sets up the first row; an empty list gets the blank row the editor fills.
      if (config::rows.empty()) config::rows.push_back({"", "", "", "", true, false, false});
      // The editor counts rows from 1, so this is config::rows[0]. A hook, when set, is called in
      // its place.
      if (wizEditRowHook)
        wizEditRowHook(1);
      else
        watch::editWatchRow(1);
      // Without a path for the first row the page number stays as it is and page 2 is shown again,
      // so the later pages can count on one. The list is tested for being empty first, as the
      // editor may have changed it.
      if (config::rows.empty() || text::isBlank(config::rows[0].path)) continue;
    }
    // Applies to Previous as well as Next: the answers are kept when the user goes back, and an
    // interval that cannot be used holds the page in both directions.
    if (page == 3) {
      interval = a[2].value;
      opt.modeChoice = a[4].choice;
      opt.archiveRoot = a[6].value;
      // A scan interval that is no number of seconds above 0 would stop the scan or make it spin:
      // refused here rather than read as 0.
      const std::optional<double> seconds = config::optionNumber(interval, true);
      // The missing value has to be tested first, because reading *seconds without one is
      // undefined. An entry of 0 is refused too; the page then comes back with the text as typed,
      // since interval was stored before the check.
      if (!seconds || *seconds <= 0) {
        prompt::warning(msg(config::Msg::TimerMustBePositive) + "\r\n" + text::trim(interval), msg(config::Msg::Alert));
        continue;
      }
      // Reached only with a usable number, so opt.timerSec keeps its last good value through any
      // refused entries.
      opt.timerSec = *seconds;
    }
    if (page == 4) {
      opt.method = a[6].choice;
      // With force set, each Next with SMTP chosen opens the settings, even when some exist
      // already. Left without settings, opt.method drops to 1, and the wizard goes on to the last
      // page either way. The encryption choice goes into the working copy, so leaving the wizard
      // early discards it with the rest.
      if (result == 2) mail::applyMailMethodChoice(opt.mailMethod, opt.method, true, config::logFile, &opt.requireTls);
    }
    // Here result is 1 or 2, since 0 has already left the loop: 1 steps back, 2 steps forward.
    page += result == 1 ? -1 : 1;
    // The end pages disable the button that would lead outside, and the clamp holds the number
    // within 1 to 5 whatever showWizardPage returns.
    page = std::clamp(page, 1, kPages);
  }
  if (wasRunning) watch::suspendScan(false);
}

}  // namespace pw::ui
