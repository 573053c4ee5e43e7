// smtptest.cpp - the e-mail test of the configuration page.
//
// The GUI process keeps its own state of the mail library: the outgoing
// folder, the client TLS context and the TLS marks of destinations. The
// relay's mark is cleared before the first attempt, so the test shows what
// the relay does now; a failed handshake sets it, and the second attempt
// goes in clear (without credentials, which the session sends only over
// TLS).
#include "gui/smtptest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/gui/ctl.h"
#include "common/gui/waitwindow.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/sysdefs.h"
#include "net/mail.h"
#include "net/smtpc.h"
#include "net/socket.h"

namespace {

const char kCaption[] = "E-Mail-Test";
const char kSubject[] = "ZUVABOX E-Mail-Test";

void Box(QWidget* owner, unsigned icon, const QString& text) {
  CtlMessageBoxTimeout(owner, text.toUtf8().constData(), kCaption, MB_OK | icon, 0);
}

std::string SmtpText(const char* key) {
  char buf[261];
  ProfileGetString("smtp", key, buf, sizeof buf);
  return buf;
}

// The library's texts are Latin-1.
QString ResultText(int code) { return QString::fromLatin1(SmtpResultText(code)); }

// What the worker found, shown afterwards on the GUI thread.
struct Outcome {
  unsigned icon = MB_ICONERROR;
  QString text;
};

// The relay's port, or without one 25 and then 587.
std::vector<int> RelayPorts(int port) { return port > 0 ? std::vector<int>{port} : std::vector<int>{25, 587}; }

// Connects in that order; the port tried last in *used.
int ConnectRelay(const std::string& host, int port, int* used) {
  for (int p : RelayPorts(port)) {
    *used = p;
    int s = Net4ConnectHost(host.c_str(), static_cast<uint16_t>(p));
    if (s >= 0) return s;
  }
  return -1;
}

// Queues the mail, runs up to two sessions, deletes the spool file.
Outcome Deliver(const std::string& from, const std::string& mailer) {
  Outcome out;
  const QString failed = QString::fromUtf8("Der Versand der E-Mail ist fehlgeschlagen:\n\n");
  const QString check = QString::fromUtf8("Bitte überprüfen Sie die Konfiguration.");
  MailMessage* m = MailCreate(from.c_str(), from.c_str(), kSubject);
  char spool[ZUVA_MAX_PATH] = "";
  int queued = m && MailAddPart(m, 0, "text/plain", kSubject, 0) >= 0 && MailQueue(m, spool, sizeof spool);
  MailFree(m);
  if (!queued) {
    out.text = failed + QString::fromUtf8("Die Test-E-Mail konnte nicht gespeichert werden.\n\n") + check;
    return out;
  }
  size_t colon = mailer.find(':');
  std::string host = mailer.substr(0, colon);
  int port = colon == std::string::npos ? 0 : atoi(mailer.c_str() + colon + 1);
  std::string sender = from;
  size_t lt = sender.find('<');
  if (lt != std::string::npos) sender = sender.substr(lt);
  for (int p : RelayPorts(port)) SmtpSetTlsOff(host.c_str(), p, 0);
  int results[2] = {0, 0};
  for (int attempt = 0; attempt < 2; ++attempt) {
    int used = 0;
    int sock = ConnectRelay(host, port, &used);
    if (sock < 0) {
      out.text = QString::fromUtf8("Es konnte keine Verbindung zum Server hergestellt werden.");
      break;
    }
    results[attempt] = SmtpSession(sock, host.c_str(), sender.c_str(), sender.c_str(), spool, 1, nullptr);
    bool tlsOff = SmtpIsTlsOff(host.c_str(), used) != 0;
    if (results[attempt] == 0) {
      out.icon = MB_ICONINFORMATION;
      out.text = QString::fromUtf8("Eine E-Mail wurde erfolgreich versandt an\n") + CtlFromBytes(from.c_str());
      if (tlsOff) {
        out.text += QString::fromUtf8("\nEine gesicherte Verbindung zum Mailserver konnte jedoch nicht hergestellt werden.");
      }
      break;
    }
    if (attempt == 0 && (results[0] == 4 || tlsOff)) {
      SmtpSetTlsOff(host.c_str(), used, 1);
      continue;
    }
    if (attempt == 0) {
      out.text = failed + " " + ResultText(results[0]) + "\n\n" + check;
    } else {
      out.text = failed + "Versuch 1: " + ResultText(results[0]) + "\nVersuch 2: " + ResultText(results[1]) +
                 "\n\n" + check;
    }
    break;
  }
  // Neither the test mail nor the protocol log of a failed session is left
  // for the spooler or the folder.
  unlink(spool);
  std::string log = spool;
  log = log.substr(0, log.rfind('.')) + ".log";
  unlink(log.c_str());
  return out;
}

}  // namespace

int SmtpTestMail(QWidget* owner) {
  std::string from = SmtpText("from"), mailer = SmtpText("mailer");
  if (from.empty()) {
    Box(owner, MB_ICONWARNING, QString::fromUtf8("Bitte geben Sie eine Absendeadresse an."));
    return 0;
  }
  if (mailer.empty()) {
    Box(owner, MB_ICONWARNING, QString::fromUtf8("Bitte geben Sie eine Servernamen an."));
    return 0;
  }
  if (!NetInit()) {
    Box(owner, MB_ICONERROR, QString::fromUtf8("Das Netzwerk-Modul konnte nicht initialisiert werden."));
    return 0;
  }
  char outPath[ZUVA_MAX_PATH];
  ProfileGetPath("smtp", "outpath", outPath, sizeof outPath);
  if (!*outPath) {
    Box(owner, MB_ICONERROR, QString::fromUtf8("Das Ausgangsverzeichnis ist nicht konfiguriert."));
    return 0;
  }
  struct stat st{};
  if (stat(outPath, &st) != 0 || !S_ISDIR(st.st_mode)) {
    Box(owner, MB_ICONERROR, QString::fromUtf8("Das Ausgangsverzeichnis existiert nicht."));
    return 0;
  }
  // The folder is a prefix the spool names are joined to.
  if (outPath[strlen(outPath) - 1] != '/') StrLCat(outPath, "/", sizeof outPath);
  MailSetOutPath(outPath);
  // Marked as running, so that queueing does not warn of a missing spooler;
  // a fresh context, so that a changed CA list or `no_ssl` counts.
  MailSetSpoolerRunning(1);
  SmtpFreeTlsContext();
  SmtpCreateTlsContext();
  WaitWindow wait = WaitWindowShow("Teste E-Mail-Konfiguration",
                                   "Bitte warten Sie während eine Test-E-Mail verschickt wird um die "
                                   "Mailkonfiguration zu testen.",
                                   0);
  // The owner may go while events are pumped: its window closed (also
  // while disabled) and deleted.
  QPointer<QWidget> o = owner;
  const bool shown = o && o->window()->isVisible();
  auto closed = [&] { return owner && (!o || (shown && !o->window()->isVisible())); };
  bool wasEnabled = o && o->isEnabled();
  if (o) o->setEnabled(false);
  Outcome outcome;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    outcome = Deliver(from, mailer);
    done = true;
  });
  // A closed owner ends the wait at once; the session still ends on the
  // worker (within its time limits), unreported.
  while (!done && !closed()) CtlPumpMessages(WaitWindowWidget(wait));
  WaitWindowClose(wait);
  worker.join();
  SmtpFreeTlsContext();
  MailSetSpoolerRunning(0);
  if (closed()) return 0;
  if (o && wasEnabled) o->setEnabled(true);
  Box(o, outcome.icon, outcome.text);
  return 0;
}
