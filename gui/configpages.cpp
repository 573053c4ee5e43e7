// configpages.cpp - the configuration pane (see configpages.h). The pages
// are built from tables: one row per control with its key; loading blocks
// the controls' signals so that reading the profile never writes it back
// through a change notification nor marks the page changed.
#include "gui/configpages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QUrl>
#include <cstring>
#include <vector>

#include "common/gui/ctl.h"
#include "common/log.h"
#include "common/procinfo.h"
#include "common/profile.h"
#include "db/odbc.h"
#include "directory/adsi.h"
#include "gui/gui.h"
#include "gui/panes.h"
#include "gui/smtptest.h"
#include "net/httpd.h"
#include "server/plugins.h"

namespace {

// Shows the server's settings as tabs and writes each change to the profile as it is made. A page
// turns its table of rows into controls, fills the lists, and then loads the stored values with
// signals blocked; from then on the controls' handlers store what the user enters and mark the
// page if the service depends on it. Leaving a marked page requests a stop and a start of that
// service. Pages with eight profiles keep one set of controls and only switch the section these
// read and write. The outer pane passes showing and hiding on to the current tab.
GuiUrlLauncher g_launcher;

// The kind fixes both control and stored form: kNumber is stored as an integer, kDigits as the
// typed text, kDropIndex as the list position, kDsn as the entry's text with the first entry
// stored as an empty string, and kCheckInverted as the opposite of the tick.
enum Kind { kCheck, kCheckInverted, kEdit, kPassword, kNumber, kDigits, kDropIndex, kDsn };
// kMarks: a change needs the page's service restarted. kApi2: the row is built only when
// HttpApiVersion() is 2.
enum : unsigned { kMarks = 1, kApi2 = 2 };
constexpr double kLabelColumns = 6.5;

// One control: grid row, left half (0) or right half (1); a label is drawn
// left of edits and lists.
struct Row {
  // Handlers and Load find the control by this id, so it must be unique within its page, including
  // the buttons and lists that the page's constructor adds.
  int id;
  const char* text;
  Kind kind;
  int row;
  int limit;  // edits: characters, 0 Qt's default
  const char* cue;
  int level;
  const char* section;  // nullptr: the page's (host or directory profile)
  const char* key;
  unsigned flags;
  int half = 0;
};

// E-mail page: only the two boxes on top need the SMTP interface restarted.
const Row kMailRows[] = {
    {12, " E-Mail-Versand aktiv", kCheck, 2, 0, nullptr, 0, "smtp", "online", kMarks},
    {13, " Versandte Mails nicht löschen", kCheck, 2, 0, nullptr, 0, "smtp", "nodelete", kMarks},
    {20, "Absender", kEdit, 5, 255, nullptr, 0, "smtp", "from", 0},
    {21, "SMTP-Host", kEdit, 7, 0, nullptr, 0, "smtp", "mailer", 0},
    {22, "Benutzer", kEdit, 9, 0, nullptr, 0, "smtp", "user", 0},
    {23, "Passwort", kPassword, 11, 31, nullptr, 0, "smtp", "pass", 0},
    {24, " Rücksendeadresse verwenden:", kCheck, 14, 0, nullptr, 0, "smtp", "use_returnpath", 0},
    {25, "", kEdit, 16, 255, nullptr, 0, "smtp", "returnpath", 0},
    {50, " Internen SMTP-Server für Clientanfragen verwenden", kCheck, 27, 0, nullptr, 0, "smtpd", "online", 0},
    {51, "Standardport", kNumber, 29, 5, "25", 0, "smtpd", "port", 0},
    {52, "SSL-Port", kNumber, 31, 5, "465", 0, "smtpd", "sslport", 0},
    {53, " Verbindungssicherheit (SSL/TLS) erzwingen", kCheck, 33, 0, nullptr, 0, "smtpd", "secure", 0},
    {54, " Nur lokale Netzwerkverbindungen erlauben", kCheckInverted, 35, 0, nullptr, 0, "smtpd", "acceptAll", 0},
};

// With no section of their own, these rows follow the selected host. Port and the two boxes all
// name row 5; the WebPage constructor places them side by side afterwards.
const Row kWebRows[] = {
    {22, "Port", kDigits, 5, 5, nullptr, 0, nullptr, "port", kMarks},
    {23, "SSL verwenden", kCheck, 5, 0, nullptr, 0, nullptr, "usessl", kMarks},
    {24, "Extern zugänglich", kCheck, 5, 0, nullptr, 0, nullptr, "acceptAll", kMarks},
    {20, "Hostname", kEdit, 7, 127, nullptr, 1, nullptr, "host", kMarks},
    {21, "Dok.pfad", kEdit, 9, 0, nullptr, 1, nullptr, "docroot", kMarks},
    {60, "DSN", kDsn, 12, 0, "<Standard-DSN verwenden>", 1, nullptr, "dsn", kMarks},
    {61, "Benutzer", kEdit, 14, 127, nullptr, 1, nullptr, "dsnuser", kMarks},
    {62, "Passwort", kPassword, 16, 31, nullptr, 1, nullptr, "dsnpass", kMarks},
    {17, "Servertyp", kDropIndex, 19, 0, nullptr, 1, nullptr, "serverType", kMarks | kApi2},
    {18, "Login", kDropIndex, 21, 0, nullptr, 1, nullptr, "requLogin", kMarks | kApi2},
    {16, "AD-Profil", kDropIndex, 23, 0, nullptr, 1, nullptr, "adProfile", kMarks | kApi2},
};

// The password edit keeps 31 characters: the profile stores no more of a secret.
const Row kAdRows[] = {
    {11, " Profil aktiv", kCheck, 5, 0, nullptr, 0, nullptr, "enabled", kMarks},
    {20, "Profilname", kEdit, 7, 0, "AD-Profil #1", 0, nullptr, "name", kMarks},
    {21, "Server", kEdit, 9, 127, "127.0.0.1", 0, nullptr, "host", kMarks},
    {22, "Port", kDigits, 11, 5, "389", 0, nullptr, "port", kMarks},
    {23, " SSL verwenden", kCheck, 11, 0, nullptr, 0, nullptr, "usessl", kMarks},
    {24, "Kontext", kEdit, 14, 127, "Default Naming Context", 0, nullptr, "base", kMarks},
    {25, "Filter", kEdit, 16, 127, "(&(objectClass=user)(objectCategory=person))", 0, nullptr, "filter", kMarks},
    {26, "Benutzer", kEdit, 19, 127, nullptr, 0, nullptr, "aduser", kMarks},
    {27, "Passwort", kPassword, 21, 31, nullptr, 0, nullptr, "adpass", kMarks},
};

// No row carries kMarks, as this page has no service to restart: its changes are only stored. The
// trailing 1 puts a row in the right half.
const Row kExtRows[] = {
    {30, "Standard-DSN", kDsn, 10, 0, "<Keine Datenquelle>", 0, "odbc", "dsn", 0},
    {31, "Benutzer", kEdit, 12, 0, nullptr, 0, "odbc", "user", 0},
    {32, "Passwort", kPassword, 14, 31, nullptr, 0, "odbc", "pass", 0},
    {60, "Bei Beendigung der Dialogbehandlung nicht nachfragen", kCheck, 18, 0, nullptr, 0, "main", "noshutdownreason", 0},
    {61, "Clientverbindungen von externer IP-Adresse erlauben", kCheck, 20, 0, nullptr, 0, "dmtp", "acceptAll", 0},
    {55, " Systemzeit mit folgendem SNTP-Server synchronisieren:", kCheck, 28, 0, nullptr, 0, "sntp", "sync", 0},
    {56, "", kEdit, 30, 255, nullptr, 0, "sntp", "server0", 0},
    {80, " Anonymisierte Nutzungs- und Fehlerdaten übermitteln", kCheck, 2, 0, nullptr, 0, "main", "sendUsageData", 0, 1},
    {70, " WebRTC-Server aktiv (experimentell)", kCheck, 5, 0, nullptr, 0, "webrtc", "online", 0, 1},
    {71, "Port", kNumber, 7, 5, "8888", 0, "webrtc", "port", 0, 1},
};

// The stored value is the position in the list, and WebPage::Enable tests for position 1, so
// reordering these texts would change what existing profiles mean.
const char* const kServerTypes[] = {"Standard", "Server-API 2.0"};
const char* const kLogins[] = {"Authentifizierung durch Webseite", "Gemischte Authentifizierung (Webseite & IWA)",
                               "Integrierte Windows-Authentifizierung (IWA)"};

// A page: its rows' controls, the changed mark and, for pages with
// profiles, the selected one's section.
class ConfigPage : public GuiPane {
 public:
  struct Service {
    const char* logLine;
    uint32_t stop, start;
  };
  ConfigPage(QWidget* parent, const char* className, const QRect& rect, const Row* rows, int count,
             const Service* service, const char* sectionFormat)
      : GuiPane(parent, className, rect), rows_(rows, rows + count), service_(service), format_(sectionFormat) {
    // Half the page in grid columns of 12 pixels, less a margin: a width of 990 gives 82 columns,
    // and (82 - 2) / 2 = 40.
    h_ = ((int)(rect.width() / 12.0) - 2) / 2;
    SetProfile(0);
  }
  void paneShown(bool shown) override {
    visible_ = shown;
    if (!shown) Apply();
    GuiPane::paneShown(shown);
  }
  // Only a marked page with a service sends requests, stop before start. The mark is cleared in
  // any case, so one round of changes causes one restart. Runs when the page is hidden and before
  // the web server test.
  void Apply() {
    if (service_ && (changed_ & 1)) {
      LogWrite("%s", service_->logLine);
      GuiRequest(service_->stop);
      GuiRequest(service_->start);
    }
    changed_ = 0;
  }

 protected:
  // Handlers call this when a change arrives, not when the control is built. That is how one set
  // of controls writes to whichever profile is selected.
  const char* Section(const Row& r) const { return r.section ? r.section : section_; }
  // For index 3 "http%02d" yields "http03". Without a format section_ stays empty, so every row of
  // such a page must name its own section.
  void SetProfile(int index) {
    profile_ = index;
    if (format_) snprintf(section_, sizeof section_, format_, index);
  }

  // The label left of an edit or list, wide enough for the longest one
  // ("Standard-DSN"), the control from there to the half's end; boxes span
  // the half.
  QWidget* Make(const Row& r) {
    // With h_ = 40 a box in the left half starts at column 1 and is 39 wide; in the right half x0
    // is 41 and it starts at 42.
    const double x0 = r.half ? h_ + 1 : 0;
    QWidget* w = nullptr;
    if (r.kind == kCheck || r.kind == kCheckInverted) {
      w = CtlCheckBox(this, r.id, r.text, x0 + 1, r.row, h_ - 1, 2);
      // clicked comes from the user, not from setChecked. The row is captured by value, so the
      // handler does not depend on the loop variable or the vector.
      connect(static_cast<QCheckBox*>(w), &QCheckBox::clicked, this, [this, r](bool on) {
        ProfileSetYesNo(Section(r), r.key, r.kind == kCheckInverted ? !on : on);
        Changed(r);
      });
    } else {
      // Rows with an empty text, such as 25 and 56, get no label and their edit uses the full
      // width of the half, below the box they belong to.
      const bool label = r.text && *r.text;
      if (label) {
        QWidget* l = CtlLabel(this, 0, r.text, x0 + 1, r.row, kLabelColumns, 2);
        if (r.level) CtlSetLevel(l, r.level);
      }
      // A labelled control starts at 1 + 6.5 = 7.5 and, with h_ = 40, is 32.5 wide. The pages
      // repeat this 7.5 where they place controls by hand.
      const double x = label ? x0 + 1 + kLabelColumns : x0 + 1, width = h_ - (x - x0);
      if (r.kind == kDropIndex || r.kind == kDsn) {
        w = CtlDropList(this, r.id, "", x, r.row, width, 2);
        // This signal also fires when code changes the selection, even when the first item is
        // added to an empty list. Filling or loading a list therefore has to block it, or the
        // stored value would be overwritten.
        connect(static_cast<QComboBox*>(w), &QComboBox::currentIndexChanged, this, [this, r](int i) {
          auto* c = static_cast<QComboBox*>(CtlItem(this, r.id));
          if (r.kind == kDsn)
            ProfileSetString(Section(r), r.key, i <= 0 ? "" : c->currentText().toLatin1().constData());
          else
            ProfileSetInt(Section(r), r.key, i < 0 ? 0 : i);
          Changed(r);
        });
      } else {
        if (r.kind == kPassword)
          w = CtlPasswordEdit(this, r.id, "", x, r.row, width, 2);
        else if (r.kind == kNumber)
          w = CtlNumberEdit(this, r.id, ">", x, r.row, width, 2);
        else if (r.kind == kDigits)
          w = CtlNumberEdit(this, r.id, "", x, r.row, width, 2);
        else
          w = CtlEdit(this, r.id, "", x, r.row, width, 2);
        auto* e = static_cast<QLineEdit*>(w);
        if (r.limit) e->setMaxLength(r.limit);
        if (r.cue) e->setPlaceholderText(QString::fromUtf8(r.cue));
        // Fires on every keystroke and on setText alike, so the profile follows the edit character
        // by character and no separate saving step exists.
        connect(e, &QLineEdit::textChanged, this, [this, r](const QString& text) {
          const QByteArray bytes = text.toLatin1();
          if (r.kind == kPassword)
            ProfileSetPassword(Section(r), r.key, bytes.constData());
          else if (r.kind == kNumber)
            ProfileSetInt(Section(r), r.key, CtlGetInt(CtlItem(this, r.id)));
          else
            ProfileSetString(Section(r), r.key, bytes.constData());
          Changed(r);
        });
      }
    }
    if (r.level) CtlSetLevel(w, r.level);
    return w;
  }
  void MakeRows() {
    for (const Row& r : rows_) {
      // A skipped row has no control. Load, EnableIf, Checked, ListIndex and Fill therefore test
      // the result of the lookup, and code that handles rows 16 to 18 has to do the same.
      if ((r.flags & kApi2) && HttpApiVersion() != 2) continue;
      Make(r);
    }
  }

  // Reads every row's key into its control, signals blocked.
  void Load() {
    // Lists must be filled before this runs, as a stored choice can only be selected among entries
    // that exist.
    for (const Row& r : rows_) {
      QWidget* w = CtlItem(this, r.id);
      if (!w) continue;
      const QSignalBlocker block(w);
      char text[256] = "";
      switch (r.kind) {
        case kCheck: static_cast<QCheckBox*>(w)->setChecked(ProfileGetYesNo(Section(r), r.key)); break;
        case kCheckInverted: static_cast<QCheckBox*>(w)->setChecked(!ProfileGetYesNo(Section(r), r.key)); break;
        case kNumber: {
          const int32_t v = ProfileGetInt(Section(r), r.key);
          // 0 leaves the edit empty, so the placeholder with the usual port shows through. Other
          // values are shown unsigned: -1 would read 4294967295.
          CtlSetTextIfChanged(w, v ? QString::number(static_cast<uint32_t>(v)) : QString());
          break;
        }
        case kPassword:
          ProfileGetPassword(Section(r), r.key, text, sizeof text);
          static_cast<QLineEdit*>(w)->setText(QString::fromLatin1(text));
          break;
        case kEdit:
        case kDigits:
          ProfileGetString(Section(r), r.key, text, sizeof text);
          static_cast<QLineEdit*>(w)->setText(QString::fromLatin1(text));
          break;
        case kDsn:
          ProfileGetString(Section(r), r.key, text, sizeof text);
          // The first entry stands for "none" or "default" and is stored as an empty string, so an
          // empty value leads back to it.
          if (!*text)
            static_cast<QComboBox*>(w)->setCurrentIndex(0);
          else
            CtlSelectString(w, QString::fromLatin1(text));
          break;
        case kDropIndex: {
          auto* c = static_cast<QComboBox*>(w);
          const int32_t i = ProfileGetInt(Section(r), r.key);
          // A stored position outside the list falls back to the first entry: 3 in a list of two
          // selects 0. The profile keeps the 3 until the user picks something.
          c->setCurrentIndex(i >= 0 && i < c->count() ? i : 0);
          break;
        }
      }
    }
    // With signals blocked no handler has called Enable, so the dependent controls are brought in
    // line here.
    Enable();
  }
  // The controls whose use depends on another's value.
  virtual void Enable() {}
  bool Checked(int id) { return CtlItem(this, id) && CtlIsChecked(CtlItem(this, id)); }
  void EnableIf(int id, bool on) {
    if (QWidget* w = CtlItem(this, id)) w->setEnabled(on);
  }
  // -1 for a list that was not built, which fails the tests for > 0 and == 1 in the Enable
  // methods.
  int ListIndex(int id) {
    auto* c = qobject_cast<QComboBox*>(CtlItem(this, id));
    return c ? c->currentIndex() : -1;
  }
  // Runs after the handler has stored the value. Enable is called for unmarked rows too, since
  // other controls may depend on them.
  void Changed(const Row& r) {
    if (r.flags & kMarks) changed_ |= 1;
    Enable();
  }
  // Puts the entry for "no own data source" first, at index 0, where Load and the change handler
  // expect it. If the sources cannot be listed it remains the only entry. The list is freed on
  // both paths; the combo box holds its own strings.
  static void FillDsn(QWidget* w, const char* first) {
    auto* c = static_cast<QComboBox*>(w);
    const QSignalBlocker block(c);
    c->addItem(QString::fromUtf8(first));
    StrList list;
    StrListInit(&list, STR_OWNED, 0);
    if (OdbcListDataSources(&list)) {
      for (int i = 0; i < StrListCount(&list); i++) c->addItem(QString::fromLatin1(StrListGet(&list, i)));
    }
    StrListFree(&list);
  }

  // Buttons 100.. select a profile: the bold font moves, the page loads,
  // and the mark stays what it was (loading is no change).
  void MakeProfileButtons(const char* text, int normalButtons) {
    CtlLabel(this, 0, text, 1, 2, 5, 2);
    for (int i = 0; i < 8; i++) {
      QWidget* b = CtlButton(this, 100 + i, QString::number(i + 1), 6 + 3.2 * i, 2, 2.8, 2);
      // Buttons from normalButtons on get level 1: with 2 for the hosts these are the buttons 3 to
      // 8.
      if (i >= normalButtons) CtlSetLevel(b, 1);
      connect(static_cast<QPushButton*>(b), &QPushButton::clicked, this, [this, i] { SelectProfile(i); });
    }
    MoveBold();
  }
  virtual void SelectProfile(int index) {
    // A mark left by edits in the previous profile must survive the switch, because those edits
    // still wait for the restart that comes when the page is left.
    const unsigned mark = changed_;
    // Comes first: MoveBold reads profile_, and Load reads through section_.
    SetProfile(index);
    MoveBold();
    Load();
    ProfilePurgeSection(section_);
    changed_ = mark;
  }
  void MoveBold() {
    for (int i = 0; i < 8; i++)
      if (QWidget* b = CtlItem(this, 100 + i)) b->setFont(i == profile_ ? CtlAltFont() : CtlFont());
  }

  std::vector<Row> rows_;
  const Service* service_;
  const char* format_;
  char section_[16] = "";
  int profile_ = 0;
  int h_ = 0;
  unsigned changed_ = 0;
  bool visible_ = false;
};

const ConfigPage::Service kSmtp = {"SMTP module config changed", PROCINFO_CMD_STOP_SMTP, PROCINFO_CMD_START_SMTP};
const ConfigPage::Service kHttp = {"HTTP module config changed", PROCINFO_CMD_STOP_HTTP, PROCINFO_CMD_START_HTTP};
const ConfigPage::Service kAd = {"AD module config changed", PROCINFO_CMD_STOP_DIRECTORY,
                                 PROCINFO_CMD_START_DIRECTORY};

class MailPage : public ConfigPage {
 public:
  MailPage(QWidget* parent, const QRect& rect)
      : ConfigPage(parent, "zuva_config_mail_dialog", rect, kMailRows, std::size(kMailRows), &kSmtp, nullptr) {
    MakeRows();
    // the two boxes on top share their row
    CtlItem(this, 12)->setGeometry(CtlGridRect(1, 2, 12, 2));
    // With h_ = 40 this box starts at column 39 / 2 + 1 = 20, in integer division, clear of the
    // first one, which ends at 13.
    CtlItem(this, 13)->setGeometry(CtlGridRect((h_ - 1) / 2 + 1, 2, 16, 2));
    QWidget* test = CtlButton(this, 40, "Konfiguration testen", 1, 19, 10, 2);
    connect(static_cast<QPushButton*>(test), &QPushButton::clicked, this, [this] {
      QPointer<QWidget> self = this;  // gone when the main window was closed during the test
      // Keeps the button from starting a second test while this one is running.
      setEnabled(false);
      SmtpTestMail(this);
      if (self) self->setEnabled(true);
    });
    // Called from the derived constructor, not from ConfigPage's: only here do the controls exist
    // and does the virtual Enable reach this class's version.
    Load();
  }
  void Enable() override { EnableIf(25, Checked(24)); }
};

class WebPage : public ConfigPage {
 public:
  WebPage(QWidget* parent, const QRect& rect)
      : ConfigPage(parent, "zuva_config_web_dialog", rect, kWebRows, std::size(kWebRows), &kHttp, "http%02d") {
    MakeProfileButtons("Host #", 2);
    MakeRows();
    // the row of port and boxes: four controls side by side
    CtlItem(this, 22)->setGeometry(CtlGridRect(7.5, 5, 5, 2));
    CtlItem(this, 23)->setGeometry(CtlGridRect(13, 5, 10, 2));
    CtlItem(this, 24)->setGeometry(CtlGridRect(23, 5, 11, 2));
    QWidget* test = CtlButton(this, 25, "Testen", 34, 5, 6, 2);
    connect(static_cast<QPushButton*>(test), &QPushButton::clicked, this, [this] { Test(); });
    QWidget* docroot = CtlItem(this, 21);
    // Shortened to make room for the button: with h_ = 40 the edit runs from 7.5 to 33 and the
    // button from 34 to 40.
    docroot->setGeometry(CtlGridRect(7.5, 9, h_ - 14.5, 2));
    QWidget* browse = CtlButton(this, 13, "Suchen", h_ - 6, 9, 6, 2);
    CtlSetLevel(browse, 1);
    connect(static_cast<QPushButton*>(browse), &QPushButton::clicked, this, [this] { Browse(); });
    FillDsn(CtlItem(this, 60), "<Standard-DSN verwenden>");
    Fill(17, kServerTypes, std::size(kServerTypes));
    Fill(18, kLogins, std::size(kLogins));
    // What a site needs for the Windows login, where the choice is made.
    if (QWidget* login = CtlItem(this, 18)) {
      login->setToolTip(QString::fromUtf8(
          "IWA (Kerberos über GSSAPI) braucht eine Keytab mit dem Schlüssel von HTTP/<Name des Servers>, "
          "lesbar für den Benutzer des Servers, ihr Pfad in [http] keytab (leer: die System-Keytab). "
          "Erstellt durch den Domänenbeitritt oder mit kadmin/ktutil (siehe README). "
          "Aufnahmen und Faxe (Spool-Ordner) gibt es nur nach erfolgreicher Anmeldung."));
    }
    // Null when the row was skipped for the API version; the list then needs neither names nor
    // filter.
    if (auto* c = qobject_cast<QComboBox*>(CtlItem(this, 16))) {
      FillProfiles(c);
      // the profiles' names may have changed since: read again on opening
      c->installEventFilter(this);
    }
    Load();
    ProfilePurgeSection(section_);
  }
  // User and password count only with a data source of the host's own, login and directory profile
  // only with the second server type.
  void Enable() override {
    const bool dsn = ListIndex(60) > 0;
    EnableIf(61, dsn);
    EnableIf(62, dsn);
    const bool api = ListIndex(17) == 1;
    EnableIf(18, api);
    EnableIf(16, api);
  }

 protected:
  // Refills the list on the press or key that may open it, before the combo box handles the event.
  // Returning false lets the event go on to it. The cast holds because the filter is installed on
  // that one list only.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::KeyPress) FillProfiles(static_cast<QComboBox*>(o));
    return false;
  }

 private:
  void Fill(int id, const char* const* texts, size_t n) {
    auto* c = qobject_cast<QComboBox*>(CtlItem(this, id));
    if (!c) return;
    const QSignalBlocker block(c);
    for (size_t i = 0; i < n; i++) c->addItem(QString::fromUtf8(texts[i]));
  }
  // The stored value is the position, so the selection is kept by position even if names have
  // changed. Position 0 is the default profile and position i + 1 shows profile i: a stored 3
  // means index 2. The blocker keeps clear and addItem from writing other positions to the
  // profile.
  static void FillProfiles(QComboBox* c) {
    const QSignalBlocker block(c);
    const int keep = c->currentIndex();
    c->clear();
    c->addItem(QString::fromUtf8("Standardprofil verwenden"));
    for (int i = 0; i < 8; i++) {
      char name[128] = "";
      AdProfileDisplayName(i, name, sizeof name);
      c->addItem(QString::fromLatin1(name));
    }
    c->setCurrentIndex(keep < 0 ? 0 : keep);
  }
  void Browse() {
    char path[1024] = "";
    ProfileGetPath(section_, "docroot", path, sizeof path);
    // Any result but 1 leaves the edit, the profile and the mark as they were.
    if (CtlBrowseFolder(this, "Dokumentenpfad für Web-Server-Dateien", path, sizeof path) != 1) return;
    {
      // The edit's own handler would store the text with ProfileSetString. It is held back because
      // the folder is stored with ProfileSetPath below, which is also why the mark has to be set
      // by hand.
      const QSignalBlocker block(CtlItem(this, 21));
      CtlSetTextIfChanged(CtlItem(this, 21), QString::fromLatin1(path));
    }
    ProfileSetPath(section_, "docroot", path);
    changed_ |= 1;
  }
  void Test() {
    if (!ProcInfoServerRunning()) {
      CtlMessageBox(MB_OK | MB_ICONWARNING, "Webserver-Test", "Der ZUVABOX-Server ist nicht aktiv.");
      return;
    }
    // Requests the restart for pending changes first, so that the test is not aimed at settings
    // the server has yet to take over.
    Apply();
    char host[128] = "", port[8] = "";
    ProfileGetString(section_, "host", host, sizeof host);
    ProfileGetString(section_, "port", port, sizeof port);
    const bool ssl = ProfileGetYesNo(section_, "usessl");
    // An empty host is replaced by the loopback address; the port goes in as the stored text.
    const QString url = QString::asprintf("http%s://%s:%s/", ssl ? "s" : "", *host ? host : "127.0.0.1", port);
    if (g_launcher)
      g_launcher(url);
    else
      QDesktopServices::openUrl(QUrl(url));
  }
};

class AdPage : public ConfigPage {
 public:
  AdPage(QWidget* parent, const QRect& rect)
      : ConfigPage(parent, "zuva_config_ad_dialog", rect, kAdRows, std::size(kAdRows), &kAd, "ad%02d") {
    MakeProfileButtons("Profil #", 1);
    MakeRows();
    CtlItem(this, 22)->setGeometry(CtlGridRect(7.5, 11, 5, 2));
    CtlItem(this, 23)->setGeometry(CtlGridRect(13, 11, h_ - 13, 2));
    connect(static_cast<QCheckBox*>(CtlItem(this, 23)), &QCheckBox::clicked, this, [this] { Enable(); });
    Load();
    ProfilePurgeSection(section_);
  }
  void Enable() override {
    // Only the hint follows the SSL box; a port the user has entered stays. No null test is
    // needed, as every row of this table is built.
    static_cast<QLineEdit*>(CtlItem(this, 22))->setPlaceholderText(Checked(23) ? "636" : "389");
  }
  void SelectProfile(int index) override {
    ConfigPage::SelectProfile(index);
    // The hint shows the number on the button, one more than the index: index 2 gives "#3".
    static_cast<QLineEdit*>(CtlItem(this, 20))->setPlaceholderText(QString::asprintf("AD-Profil #%d", index + 1));
  }
};

// Adapter lists of the extended page: section, list id, scan kind.
struct AdapterRow {
  // The list's id; its "Konfigurieren" button gets id + 10, so 20 to 22 are taken on this page as
  // well.
  int id;
  const char* text;
  int row;
  const char* section;
  int kind;
};
const AdapterRow kAdapterRows[] = {{10, "Erkenner", 2, "recog", PLUGIN_KIND_RECOGNIZER},
                                   {11, "Eingabe", 4, "audio", PLUGIN_KIND_AUDIO},
                                   {12, "Ausgabe", 6, "tts", PLUGIN_KIND_TTS}};

class ExtPage : public ConfigPage {
 public:
  ExtPage(QWidget* parent, const QRect& rect)
      : ConfigPage(parent, "zuva_config_ext_dialog", rect, kExtRows, std::size(kExtRows), nullptr, nullptr) {
    for (const AdapterRow& a : kAdapterRows) MakeAdapterList(a);
    MakeRows();
    FillDsn(CtlItem(this, 30), "<Keine Datenquelle>");
    Load();
  }
  void paneShown(bool shown) override {
    if (shown) {
      // The box that asks for the shutdown reason writes the same key, so the tick is read again
      // each time the page is shown.
      const QSignalBlocker block(CtlItem(this, 60));
      static_cast<QCheckBox*>(CtlItem(this, 60))->setChecked(ProfileGetYesNo("main", "noshutdownreason"));
    }
    ConfigPage::paneShown(shown);
  }
  void Enable() override {
    const bool dsn = ListIndex(30) > 0;
    EnableIf(31, dsn);
    EnableIf(32, dsn);
    EnableIf(56, Checked(55));
    EnableIf(71, Checked(70));
  }

 private:
  void MakeAdapterList(const AdapterRow& a) {
    CtlLabel(this, 0, a.text, 1, a.row, kLabelColumns, 2);
    auto* c = static_cast<QComboBox*>(CtlDropList(this, a.id, "", 1 + kLabelColumns, a.row, h_ - 9 - kLabelColumns, 2));
    QWidget* button = CtlButton(this, a.id + 10, "Konfigurieren", h_ - 8, a.row, 8, 2);
    c->addItem(QString());
    char current[1024] = "";
    ProfileGetPath(a.section, "dll", current, sizeof current);
    // Adapter i becomes entry i + 1 behind the empty one and carries its path as item data. A
    // stored path that matches none, ignoring case, leaves the empty entry selected. The handler
    // is connected only after this loop, so building the list writes nothing.
    for (int i = 0; i < AdapterScanCount(a.kind); i++) {
      c->addItem(QString::fromLatin1(AdapterScanName(a.kind, i)), QString::fromLatin1(AdapterScanPath(a.kind, i)));
      if (*current && strcasecmp(current, AdapterScanPath(a.kind, i)) == 0) c->setCurrentIndex(i + 1);
    }
    // Asks GuiConfigureModule without a title and takes 1 as "can be configured"; the button's
    // handler passes a title. The path is read at each call, so the answer fits the current
    // selection.
    const auto configurable = [c] {
      const QByteArray path = c->currentData().toString().toLatin1();
      return c->currentIndex() > 0 && GuiConfigureModule(path.constData(), nullptr) == 1;
    };
    button->setEnabled(configurable());
    connect(c, &QComboBox::currentIndexChanged, this, [c, a, button, configurable](int i) {
      const QByteArray path = c->currentData().toString().toLatin1();
      ProfileSetPath(a.section, "dll", i > 0 ? path.constData() : "");
      button->setEnabled(configurable());
    });
    connect(static_cast<QPushButton*>(button), &QPushButton::clicked, this, [c] {
      const QByteArray path = c->currentData().toString().toLatin1();
      const QByteArray title = QString("<%1> Konfiguration").arg(c->currentText()).toLatin1();
      GuiConfigureModule(path.constData(), title.constData());
    });
  }
};

class ConfigPane : public GuiPane {
 public:
  ConfigPane(QWidget* parent, const QRect& rect) : GuiPane(parent, "zuva_config_dialog", rect) {
    tabs_ = new QTabWidget(this);
    tabs_->setProperty("ctlId", 10);
    tabs_->setFont(CtlFont());
    tabs_->setGeometry(5, 0, rect.width() - 10, rect.height() - 5);
    // 25 pixels lower than the tab widget, which leaves room for the tab bar.
    const QRect page(0, 0, rect.width() - 10, rect.height() - 30);
    tabs_->addTab(new MailPage(tabs_, page), QString::fromUtf8("E-Mail"));
    tabs_->addTab(new WebPage(tabs_, page), QString::fromUtf8("Webserver"));
    tabs_->addTab(new AdPage(tabs_, page), QString::fromUtf8("Active Directory"));
    if (CtlGetLevel() > 0) tabs_->addTab(new ExtPage(tabs_, page), QString::fromUtf8("Erweitert"));
    // Read and connected only after the tabs are in, because adding the first tab already changes
    // the current index.
    current_ = tabs_->currentIndex();
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
      // the page left first: its changes are applied before the next shows
      if (shown_) Page(current_)->paneShown(false);
      current_ = index;
      if (shown_) Page(current_)->paneShown(true);
    });
  }
  // Hiding the pane hides the current page as well, which applies its changes. The other pages
  // applied theirs when their tab was left.
  void paneShown(bool shown) override {
    shown_ = shown;
    Page(current_)->paneShown(shown);
    setWheelTarget(tabs_->currentWidget());
    GuiPane::paneShown(shown);
  }

 private:
  // The cast relies on every tab being a ConfigPage and thus a GuiPane.
  GuiPane* Page(int index) { return static_cast<GuiPane*>(tabs_->widget(index)); }
  QTabWidget* tabs_;
  int current_ = 0;
  bool shown_ = false;
};

}  // namespace

// Replaces the desktop's URL opener in the web server test; an empty launcher brings it back.
void GuiConfigSetUrlLauncher(GuiUrlLauncher launcher) { g_launcher = std::move(launcher); }

QWidget* GuiCreateConfigPane(QWidget* parent, const QRect& rect) {
  // One pane is shared by all callers: while it lives, later parents and sizes are ignored. When
  // its parent deletes it the pointer turns null, and the next call builds a new one.
  static QPointer<QWidget> pane;
  if (!pane) pane = new ConfigPane(parent, rect);
  return pane;
}
