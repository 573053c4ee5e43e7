// smtptest_test.cpp - the e-mail test of the configuration page, offscreen,
// against the scripted relay smtp_relay.py and a closed port; the boxes are
// answered and read through the control kit's answerer.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "common/gui/ctl.h"
#include "common/gui/tests/qtapp.h"
#include "common/gui/waitwindow.h"
#include "common/profile.h"
#include "gui/smtptest.h"
#include "net/smtpc.h"
#include "net/tests/smtprelay.h"
#include "testsupport/testsupport.h"

namespace {

[[maybe_unused]] ::testing::Environment* const g_app = ::testing::AddGlobalTestEnvironment(new zt::QtApp);

const char kFrom[] = "box@example.org";

void Profile(const std::string& mailer) {
  smtprelay::OpenProfile();
  ProfileSetString("smtp", "from", kFrom);
  ProfileSetString("smtp", "mailer", mailer.c_str());
  ProfileSetPath("smtp", "outpath", smtprelay::Spool().c_str());
  ProfileSetPath("smtp", "rootfile", (smtprelay::Dir() + "/ca.pem").c_str());
  ProfileSetString("smtp", "user", "box");
  ProfileSetPassword("smtp", "pass", "geheim");
}

std::vector<std::string> SpoolFiles() {
  std::vector<std::string> names;
  if (DIR* d = opendir(smtprelay::Spool().c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// One run of the test: its boxes, and whether the wait window was up with
// the owner disabled when the first event was handled.
struct TestRun {
  zt::ScriptedAnswers answers;
  QString waitCaption;
  bool ownerDisabled = false;
  explicit TestRun(QWidget* owner) {
    QTimer::singleShot(0, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "zuva_wait_window" && w->isVisible()) waitCaption = w->windowTitle();
      ownerDisabled = !owner->isEnabled();
    });
    EXPECT_EQ(SmtpTestMail(owner), 0);
    QApplication::processEvents();
  }
};

const QString kFailed = QString::fromUtf8("Der Versand der E-Mail ist fehlgeschlagen:\n\n");
const QString kCheck = QString::fromUtf8("Bitte überprüfen Sie die Konfiguration.");

}  // namespace

// Settings that end the test before anything is queued.
TEST(SmtpTestMail, MissingSettingsEndTheTestWithTheirBox) {
  struct {
    const char* key;
    std::string value;
    unsigned icon;
    const char* text;
  } cases[] = {
      {"from", "", MB_ICONWARNING, "Bitte geben Sie eine Absendeadresse an."},
      {"mailer", "", MB_ICONWARNING, "Bitte geben Sie eine Servernamen an."},
      {"outpath", "", MB_ICONERROR, "Das Ausgangsverzeichnis ist nicht konfiguriert."},
      {"outpath", zt::Root() + "/no-such-folder/", MB_ICONERROR, "Das Ausgangsverzeichnis existiert nicht."},
  };
  QWidget owner;
  for (auto& c : cases) {
    Profile("localhost:" + std::to_string(zt::FreeLoopbackPort()));
    ProfileSetString("smtp", c.key, c.value.c_str());
    TestRun run(&owner);
    ASSERT_EQ(run.answers.asked.size(), 1u) << c.text;
    EXPECT_EQ(run.answers.asked[0].text.toStdString(), c.text);
    EXPECT_EQ(run.answers.asked[0].caption, "E-Mail-Test");
    EXPECT_EQ(run.answers.asked[0].type & MB_ICONMASK, c.icon) << c.text;
    EXPECT_TRUE(run.waitCaption.isEmpty()) << c.text;
    EXPECT_TRUE(owner.isEnabled());
    EXPECT_TRUE(SpoolFiles().empty()) << c.text;
  }
}

// Through the relay: the box of the outcome, the mail at the relay, no
// spool file or protocol log left behind.
TEST(SmtpTestMail, RelayOutcomesAndTheirBoxes) {
  const QString sent = QString::fromUtf8("Eine E-Mail wurde erfolgreich versandt an\nbox@example.org");
  const QString unsecured =
      QString::fromUtf8("\nEine gesicherte Verbindung zum Mailserver konnte jedoch nicht hergestellt werden.");
  struct {
    const char* variant;  // null: a closed port
    const char* cert;
    bool markedBefore;  // the relay's TLS mark set by an earlier run
    unsigned icon;
    QString text;
    int mails;
  } cases[] = {
      {"ok", "localhost", false, MB_ICONINFORMATION, sent, 1},
      // A mark of an earlier run is cleared: the test asks for TLS again.
      {"ok", "localhost", true, MB_ICONINFORMATION, sent, 1},
      {"starttls454", "localhost", false, MB_ICONINFORMATION, sent + unsecured, 1},
      // The certificate names another host: the handshake fails, and the
      // second attempt in clear carries no credentials, so the relay
      // refuses the sender.
      {"ok", "other.test", false, MB_ICONERROR,
       kFailed + QString::fromUtf8("Versuch 1: TLS-Fehler\nVersuch 2: Mail-Absender nicht erlaubt\n\n") + kCheck,
       0},
      {"rcpt550", "localhost", false, MB_ICONERROR,
       kFailed + QString::fromUtf8(" Mail-Empfänger nicht erlaubt\n\n") + kCheck, 0},
      {nullptr, nullptr, false, MB_ICONERROR,
       QString::fromUtf8("Es konnte keine Verbindung zum Server hergestellt werden."), 0},
  };
  QWidget owner;
  for (auto& c : cases) {
    SCOPED_TRACE(c.variant ? std::string(c.variant) + " " + c.cert : "closed port");
    std::unique_ptr<smtprelay::Relay> relay;
    if (c.variant) relay = std::make_unique<smtprelay::Relay>(c.variant, c.cert);
    int port = relay ? relay->port : zt::FreeLoopbackPort();
    Profile("localhost:" + std::to_string(port));
    if (c.markedBefore) SmtpSetTlsOff("localhost", port, 1);
    TestRun run(&owner);
    ASSERT_EQ(run.answers.asked.size(), 1u);
    EXPECT_EQ(run.answers.asked[0].text.toStdString(), c.text.toStdString());
    EXPECT_EQ(run.answers.asked[0].caption, "E-Mail-Test");
    EXPECT_EQ(run.answers.asked[0].type & MB_ICONMASK, c.icon);
    EXPECT_EQ(run.waitCaption, "Teste E-Mail-Konfiguration");
    EXPECT_TRUE(run.ownerDisabled);
    EXPECT_TRUE(owner.isEnabled());
    EXPECT_TRUE(SpoolFiles().empty()) << ::testing::PrintToString(SpoolFiles());
    if (!relay) continue;
    if (c.mails) {
      EXPECT_NE(relay->Mail(1).find("Subject: ZUVABOX E-Mail-Test\r\n"), std::string::npos) << relay->Mail(1);
      EXPECT_NE(relay->Mail(1).find("\r\n\r\nZUVABOX E-Mail-Test"), std::string::npos) << relay->Mail(1);
      EXPECT_EQ(relay->Envelope(1), "box@example.org\nbox@example.org\n");
    }
    EXPECT_EQ(relay->Mail(c.mails + 1), "");
  }
}
