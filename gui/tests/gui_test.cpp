// gui_test.cpp - the administration GUI on Qt's offscreen platform, run
// inside this test program (GuiStartup ... GuiShutdown per test) against the
// real server `zuva` on the test root with the simulated line and the demo
// module, and against the real watchdog where it starts the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTreeView>
#include <QTreeWidget>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWindow>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "common/files.h"
#include "common/log.h"
#include "common/gui/ctl.h"
#include "common/gui/tests/qtapp.h"
#include "common/gui/waitwindow.h"
#include "common/procinfo.h"
#include "common/profile.h"
#include "common/shm.h"
#include "gui/configpages.h"
#include "gui/gui.h"
#include "gui/panes.h"
#include "net/dmtp_request.h"
#include "net/httpd.h"
#include "platform/ipc/ipc.h"
#include "server/plugins.h"
#include "server/rules.h"
#include "sim/simline/simline_driver.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"

// fontconfig keeps its caches for the life of the process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

[[maybe_unused]] ::testing::Environment* const g_app = ::testing::AddGlobalTestEnvironment(new zt::QtApp);

std::string Quote(const std::string& s) { return "'" + s + "'"; }

const char kDemoRule[] =
    "[script00]\r\nname=Demo Dialog\r\nflags=131840\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\n"
    "target=0*=10*\r\n";

// The DMTP client of the protocol's document asks the server's options.
int AskDmtpOptions(int port, std::string* out) {
  return zt::Shell("/usr/bin/python3 " + Quote(zt::SourceDir() + "/net/dmtp/tests/dmtpclient.py") + " --port " +
                       std::to_string(port) + " options",
                   out);
}

// Dialog handling starts the DMTP service: on a port of its own, as the
// default one may be held by another server on this machine.
void WriteProfile(const std::string& body) {
  zt::Shell("mkdir -p " + Quote(zt::Root() + "/lib/ZUVABOX"));
  const std::string dmtp =
      body.find("[dmtp]") == std::string::npos ? "[dmtp]\r\nport=" + std::to_string(zt::FreeLoopbackPort()) + "\r\n" : "";
  zt::WriteFile(zt::ServerProfilePath(), "[audio]\r\ndll=simline.zba\r\n" + dmtp + body);
}

// Pumps the GUI's events until done() or about ms milliseconds.
bool PumpUntil(const std::function<bool()>& done, int ms = 30000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (done()) return true;
    CtlPumpMessages(nullptr);
  }
  return done();
}

QWidget* TopLevel(const char* className) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == className && w->isVisible()) return w;
  return nullptr;
}

// Acts on a box as soon as it shows (from inside its nested event loop).
struct BoxDriver {
  QTimer timer;
  bool seen = false;
  BoxDriver(const char* className, std::function<void(QWidget*)> act) {
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [this, className, act] {
      QWidget* w = TopLevel(className);
      if (!w || seen) return;
      seen = true;
      act(w);
    });
    timer.start();
  }
};

QPushButton* Push(QWidget* w, int id) { return static_cast<QPushButton*>(CtlItem(w, id)); }

ToolbarButton* Entry(int command) {
  for (int i = 0; i < GUI_TOOLBAR_ENTRIES; i++)
    if (GuiToolbarTable()[i].command == command) return &GuiToolbarTable()[i];
  return nullptr;
}

// The enabled toolbar commands, in table order.
std::string Enabled() {
  std::string out;
  for (int i = 0; i < GUI_TOOLBAR_ENTRIES; i++) {
    ToolbarButton& e = GuiToolbarTable()[i];
    if (e.button && e.button->isEnabled()) out += (out.empty() ? "" : " ") + std::to_string(e.command);
  }
  return out;
}

uint32_t Word(uint32_t& w) { return std::atomic_ref<uint32_t>(w).load(); }

// Whether the centred text of an empty list is drawn: dark pixels in the
// middle of its viewport's top band.
bool ShowsEmptyText(QTreeWidget* list) {
  const QImage image = list->viewport()->grab().toImage();
  const int w = image.width(), band = QFontMetrics(list->font()).height() + 8;
  for (int y = 0; y < std::min(band + 8, image.height()); y++)
    for (int x = w / 3; x < 2 * w / 3; x++)
      if (qGray(image.pixel(x, y)) < 96) return true;
  return false;
}

class Gui : public ::testing::Test {
 protected:
  // The profile's place is fixed at its first use (the log's first line
  // uses it): it must exist by then.
  static void SetUpTestSuite() {
    WriteProfile("[main]\r\n");
    ProfileLocate(nullptr);
  }
  void TearDown() override {
    if (watchdog_.pid > 0) {
      watchdog_.Kill(SIGTERM);
      watchdog_.Wait(20000);
    }
    if (server_.child.pid > 0) server_.Stop();
    // A server the GUI started is not our zt::Child: stop it through its entry.
    if (ProcInfoOpen()) {
      for (auto& e : ProcInfoBase()->entries) {
        uint32_t pid = Word(e.processId);
        if (pid && pid != PROCINFO_PLACEHOLDER && ProcInfoEntryAlive(&e)) kill(static_cast<pid_t>(pid), SIGKILL);
        if (pid == PROCINFO_PLACEHOLDER || (pid && !ProcInfoEntryAlive(&e)))
          std::atomic_ref<uint32_t>(e.processId).store(0);
      }
      ProcInfoClose();
    }
    // A server the GUI started has ended only when reaped: until then it may
    // still hold the shared stores that the next test expects fresh.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    if (started_) GuiShutdown();
  }
  void Start(const QStringList& args = {}) {
    ASSERT_EQ(GuiStartup(args), 1);
    started_ = true;
    ASSERT_NE(GuiGetMainWindow(), nullptr);
  }
  // Waits until the GUI shows the server's entry (running or placeholder).
  bool WaitServerShown(bool running) {
    return PumpUntil([&] { return (ProcInfoServerRunning() != 0) == running; });
  }
  std::string ServerLog() { return zt::ReadFile(zt::ServerLogPath()); }

  zt::ServerProcess server_;
  zt::Child watchdog_;
  bool started_ = false;
};

TEST_F(Gui, SwitchesSetExtendedModeOrAreLogged) {
  struct Case {
    const char* arg;
    int level;
    const char* log;
  } cases[] = {
      {"/e", 1, nullptr},
      {"-e", 1, nullptr},
      {"/extended", 1, nullptr},
      {"-x", 0, "unknown command switch '-x'"},
      {"/E", 0, "unknown command switch '/E'"},
      {"e", 0, "extra command argument 'e'"},
      {"datei.txt", 0, "extra command argument 'datei.txt'"},
  };
  for (const Case& c : cases) {
    CtlSetCurrentLevel(0);
    size_t before = zt::OwnLog().size();
    GuiParseSwitches({c.arg});
    EXPECT_EQ(CtlGetLevel(), c.level) << c.arg;
    std::string log = zt::OwnLog().substr(before);
    if (c.log) EXPECT_NE(log.find(c.log), std::string::npos) << c.arg << "\n" << log;
    else EXPECT_EQ(log.find("command"), std::string::npos) << c.arg << "\n" << log;
  }
  CtlSetCurrentLevel(0);
}

TEST_F(Gui, MainWindowToolbarAndPanes) {
  WriteProfile("[main]\r\n");
  Start();
  QWidget* main = GuiGetMainWindow();
  EXPECT_EQ(main->objectName(), "zuva_main_window");
  EXPECT_EQ(main->size(), QSize(800, 600));
  QWidget* bar = CtlItem(main, 900);
  ASSERT_NE(bar, nullptr);
  struct Want {
    int command;
    const char* text;
    const char* tip;
  } want[] = {{930, "Server", "Server ist inaktiv"}, {931, "Starten", "Server starten"},
              {932, "Stoppen", "Server stoppen"},    {916, "Dialoge", "Dialogstatistik"},
              {910, "Starten", "Dialoge starten"},   {911, "Stoppen", "Dialoge stoppen"},
              {919, "Regeln", "Dialogregeln einstellen"}, {913, "Config", "Konfiguration"},
              {921, "Info", "Systemübersicht"}};
  int x = -1;
  for (const Want& w : want) {
    ToolbarButton* e = Entry(w.command);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->button, nullptr);
    EXPECT_EQ(e->button->text(), QString::fromUtf8(w.text));
    EXPECT_EQ(e->button->toolTip(), QString::fromUtf8(w.tip));
    EXPECT_EQ(e->button->property("commandId").toInt(), w.command);
    EXPECT_GT(e->button->x(), x) << w.command;
    x = e->button->x();
  }
  // 16-pixel separators after "Stoppen" of the server and of the dialogs.
  EXPECT_EQ(Entry(916)->button->x(), Entry(932)->button->geometry().right() + 1 + 16);
  EXPECT_EQ(Entry(919)->button->x(), Entry(911)->button->geometry().right() + 1 + 16);

  // Panes below the toolbar + 5; the server status pane first.
  struct Pane {
    int command;
    const char* className;
  } panes[] = {{930, "zuva_stat_server"}, {916, "zuva_stat_dialog"}, {913, "zuva_config_dialog"},
               {919, "zuva_rules_dialog"}, {921, "zuva_info_dialog"}, {930, "zuva_stat_server"}};
  EXPECT_EQ(GuiCurrentPaneId(), 930);
  CtlPumpMessages(nullptr);  // the first pane's queued call
  for (const Pane& p : panes) {
    QWidget* old = GuiCurrentPane();
    GuiPane* pane = main->findChild<GuiPane*>(p.className);
    ASSERT_NE(pane, nullptr) << p.className;
    QSignalSpy shown(pane, &GuiPane::shownChanged);
    QSignalSpy hidden(static_cast<GuiPane*>(old), &GuiPane::shownChanged);
    GuiCommand(p.command);
    EXPECT_EQ(GuiCurrentPane(), pane);
    EXPECT_EQ(pane->geometry(), QRect(0, bar->height() + 5, 800, 600 - bar->height() - 5));
    if (old == pane) continue;  // the same id again changes nothing
    EXPECT_TRUE(pane->isVisible());
    EXPECT_FALSE(old->isVisible());
    // paneShown is a queued call: it arrives from the event loop.
    EXPECT_TRUE(shown.isEmpty());
    PumpUntil([&] { return !shown.isEmpty() && !hidden.isEmpty(); }, 1000);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0][0].toBool());
    ASSERT_EQ(hidden.size(), 1);
    EXPECT_FALSE(hidden[0][0].toBool());
  }

  // A missing pane is reported and changes nothing.
  zt::ScriptedAnswers answers;
  ChangeClient(916, nullptr);
  ASSERT_EQ(answers.asked.size(), 1u);
  EXPECT_EQ(answers.asked[0].caption, "Debug");
  EXPECT_TRUE(answers.asked[0].text.startsWith("ChangeClient: window handle is NULL\n"));
  EXPECT_EQ(GuiCurrentPaneId(), 930);

  // The toolbar's context menu holds the two system commands.
  QList<QAction*> actions = bar->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), QString::fromUtf8("Erweiterte Menüs"));
  EXPECT_TRUE(actions[0]->isEnabled());
  EXPECT_EQ(actions[1]->text(), "Logfile-Snapshot");
}

TEST_F(Gui, ExtendedModeDisablesItsMenuEntry) {
  WriteProfile("[main]\r\n");
  Start({"/e"});
  EXPECT_EQ(CtlGetLevel(), 1);
  EXPECT_FALSE(CtlItem(GuiGetMainWindow(), 900)->actions()[0]->isEnabled());
  CtlSetCurrentLevel(0);
}

// The whole road through the toolbar: the GUI starts the server, starts and
// stops dialog handling and stops the server.
TEST_F(Gui, ServerControlThroughTheToolbar) {
  WriteProfile(std::string("[main]\r\ninvoke_method=1\r\nnoshutdownreason=yes\r\n") + kDemoRule);
  Start();
  EXPECT_EQ(Enabled(), "930 931 919 913 921");
  EXPECT_EQ(Entry(930)->drawFlags & 2, 0u);

  GuiCommand(931);
  ASSERT_TRUE(WaitServerShown(true));
  ASSERT_TRUE(PumpUntil([&] { return ServerLog().find("-- ZUVA server started") != std::string::npos; }))
      << ServerLog();
  GuiUpdateToolbar();
  EXPECT_EQ(Enabled(), "930 932 916 910 919 913 921");
  EXPECT_EQ(Entry(930)->button->toolTip(), "Server ist aktiv");
  EXPECT_EQ(Entry(930)->drawFlags & 2, 2u);
  EXPECT_EQ(Entry(916)->drawFlags & 3, 0u);

  GuiCommand(910);
  EXPECT_EQ(ProcInfoDialogsActive(), 1) << ServerLog();
  EXPECT_NE(ServerLog().find("dialog module started"), std::string::npos);
  EXPECT_EQ(Enabled(), "930 916 911 919 921");
  EXPECT_EQ(Entry(916)->drawFlags & 3, 3u);
  EXPECT_TRUE(GuiGetMainWindow()->isEnabled());

  // noshutdownreason=yes: no box, straight to request 2.
  BoxDriver reasons("zuva_shutdown_dialog", [](QWidget* w) { w->close(); });
  GuiCommand(911);
  EXPECT_FALSE(reasons.seen);
  EXPECT_EQ(ProcInfoDialogsActive(), 0);
  EXPECT_NE(ServerLog().find("dialog module stop requested"), std::string::npos);
  EXPECT_EQ(Enabled(), "930 932 916 910 919 913 921");

  ProcInfoEntry* entry = ProcInfoGetCurrent();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Word(entry->window), 0u);  // no X11 window offscreen
  GuiCommand(932);
  ASSERT_TRUE(PumpUntil([] { return ProcInfoGetCurrent() == nullptr; })) << ServerLog();
  EXPECT_NE(ServerLog().find("-- ZUVA server stopped"), std::string::npos);
  EXPECT_EQ(Enabled(), "930 931 919 913 921");
  EXPECT_EQ(Entry(930)->button->toolTip(), "Server ist inaktiv");
}

TEST_F(Gui, StartDialogsWithoutRulesOpensTheRulesPaneAndSendsNothing) {
  WriteProfile("[main]\r\n");
  ASSERT_TRUE(server_.Start({}));
  Start();
  ASSERT_TRUE(WaitServerShown(true));
  // An internal module in the program folder (the fax queue) brings its own
  // rule into the shared store: take it out, so the store is really empty.
  while (RuleCount() > 0) ASSERT_EQ(RuleDelete(0), 1);
  zt::ScriptedAnswers answers;
  GuiCommand(910);
  ASSERT_EQ(answers.asked.size(), 1u);
  EXPECT_EQ(answers.asked[0].caption, "ZUVA DM Fehler");
  EXPECT_EQ(answers.asked[0].text,
            "Es sind keine Dialogregeln definiert.\nDas Dialogmodul wird nicht gestartet.");
  EXPECT_EQ(answers.asked[0].type & MB_ICONMASK, MB_ICONERROR);
  EXPECT_EQ(GuiCurrentPaneId(), 919);
  EXPECT_EQ(Word(server_.Entry()->command), 0u);
  EXPECT_EQ(server_.Log().find("dialog module started"), std::string::npos);
}

class StopDialogs : public Gui {
 protected:
  // The server with dialog handling and one call held on the line.
  void StartWithCall() {
    ASSERT_TRUE(server_.Start({"+r"}));
    ASSERT_TRUE(server_.WaitLog("dialog module started", 30000)) << server_.Log();
    ASSERT_TRUE(line_.Connect(SimLineDriver::DefaultPath(), 10000));
    ASSERT_EQ(line_.Command("timing 200 200").substr(0, 2), "ok");
    Start();
    ASSERT_TRUE(WaitServerShown(true));
    std::string answer = line_.Command("ring 1 0301 0123");
    ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
    channel_ = answer.substr(3);
    ASSERT_TRUE(PumpUntil([] { return ProcInfoGetCounter(0) > 0; })) << server_.Log();
  }
  SimLineDriver line_;
  std::string channel_;
};

TEST_F(StopDialogs, WaitsForTheRunningCallsBetweenPauseAndStop) {
  WriteProfile(std::string("[main]\r\nnoshutdownreason=no\r\n") + kDemoRule);
  StartWithCall();
  // The reason box: positions as laid out, then "Allgemeinen Wartungsarbeiten".
  std::map<int, QRect> geometry;
  QRect frame;
  BoxDriver reasons("zuva_shutdown_dialog", [&](QWidget* w) {
    frame = QRect(w->pos(), w->size());
    for (int id : {0, 1, 2, 3, 4, 10, 11, 20}) geometry[id] = CtlItem(w, id) ? CtlItem(w, id)->geometry() : QRect();
    Push(w, 1)->click();
  });
  // While the wait window stands: request 12 paused dialog handling (the
  // server clears its active bit), the call still runs and nothing was
  // stopped; then the caller hangs up. Should the pause never come, the
  // call ends after 30 s all the same, so the test fails instead of hanging.
  bool pausedDuringWait = false, stoppedDuringWait = true, hungUp = false;
  int callsDuringWait = 0;
  QElapsedTimer sinceWait;
  QTimer watcher;
  watcher.setInterval(20);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (hungUp || !TopLevel("zuva_wait_window")) return;
    if (!sinceWait.isValid()) sinceWait.start();
    pausedDuringWait = Word(server_.Entry()->options) & 1 ? false : true;
    if (!pausedDuringWait && sinceWait.elapsed() < 30000) return;
    callsDuringWait = ProcInfoGetCounter(0);
    stoppedDuringWait = server_.Log().find("dialog module stop requested") != std::string::npos;
    line_.Command("hangup " + channel_);
    hungUp = true;
  });
  watcher.start();
  GuiCommand(911);
  EXPECT_TRUE(reasons.seen);
  EXPECT_EQ(frame, QRect(320, 240, 288, 288));
  struct Place {
    int id;
    QRect want;
  } places[] = {{20, CtlGridRect(1, 5, 22, 2)}, {0, CtlGridRect(1, 7, 22, 2)},  {4, CtlGridRect(1, 15, 22, 2)},
                {10, CtlGridRect(1, 18, 22, 2)}, {11, CtlGridRect(1, 21, 22, 2)}};
  for (const Place& p : places) EXPECT_EQ(geometry[p.id], p.want) << p.id;
  EXPECT_TRUE(pausedDuringWait);
  EXPECT_GT(callsDuringWait, 0);
  EXPECT_FALSE(stoppedDuringWait);
  EXPECT_EQ(ProcInfoDialogsActive(), 0) << server_.Log();
  EXPECT_NE(server_.Log().find("dialog module stop requested"), std::string::npos);
  EXPECT_NE(zt::OwnLog().find("request to stop dialog module, reason: maintenance"), std::string::npos);
  EXPECT_EQ(TopLevel("zuva_wait_window"), nullptr);
  EXPECT_TRUE(GuiGetMainWindow()->isEnabled());
  // The reason button writes the (unticked) box: "no".
  EXPECT_EQ(ProfileGetYesNo("main", "noshutdownreason"), 0);
}

TEST_F(StopDialogs, KeepingDialogsSendsNothingEvenWithTheBoxTicked) {
  WriteProfile(std::string("[main]\r\nnoshutdownreason=no\r\n") + kDemoRule);
  StartWithCall();
  size_t logStart = zt::OwnLog().size();
  for (int reason : {10, 3}) {
    BoxDriver box("zuva_shutdown_dialog", [&](QWidget* w) {
      static_cast<QCheckBox*>(CtlItem(w, 11))->setChecked(true);
      Push(w, reason)->click();
    });
    if (reason == 3) {
      // the second round lets the call end so the stop goes through
      line_.Command("hangup " + channel_);
      ASSERT_TRUE(PumpUntil([] { return ProcInfoGetCounter(0) == 0; }));
    }
    GuiCommand(911);
    EXPECT_TRUE(box.seen);
    if (reason == 10) {
      EXPECT_EQ(Word(server_.Entry()->command), 0u);
      EXPECT_EQ(ProcInfoDialogsActive(), 1);
      EXPECT_NE(zt::ReadFile(zt::ServerProfilePath()).find("noshutdownreason=no"), std::string::npos);
      EXPECT_EQ(zt::OwnLog().find("request to stop dialog module", logStart), std::string::npos);
    } else {
      EXPECT_EQ(ProcInfoDialogsActive(), 0);
      EXPECT_EQ(ProfileGetYesNo("main", "noshutdownreason"), 1);
      EXPECT_NE(zt::OwnLog().find("request to stop dialog module, reason: security problem"), std::string::npos);
    }
  }
}

// The window manager closes the (disabled) main window while the GUI waits
// for the running call: the wait ends with the call still running, nothing
// more is requested, and the program's event loop ends. No code touches the
// deleted window (AddressSanitizer).
TEST_F(StopDialogs, ClosingTheMainWindowEndsTheWaitAndTheProgram) {
  WriteProfile(std::string("[main]\r\nnoshutdownreason=yes\r\n") + kDemoRule);
  StartWithCall();
  bool closed = false, stuck = false;
  QTimer watcher;
  watcher.setInterval(20);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (closed || !TopLevel("zuva_wait_window")) return;
    closed = true;
    ASSERT_FALSE(GuiGetMainWindow()->isEnabled());
    GuiGetMainWindow()->close();
  });
  watcher.start();
  QTimer::singleShot(0, &watcher, [] { GuiCommand(911); });
  // Should the close not end the wait, the call ends after a while and at
  // last the loop, so the test fails instead of hanging.
  QTimer::singleShot(20000, &watcher, [&] { line_.Command("hangup " + channel_); });
  QTimer::singleShot(60000, &watcher, [&] {
    stuck = true;
    QApplication::quit();
  });
  QApplication::exec();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(stuck);
  EXPECT_EQ(TopLevel("zuva_wait_window"), nullptr);
  EXPECT_GT(ProcInfoGetCounter(0), 0);  // the wait ended before the call
  EXPECT_EQ(server_.Log().find("dialog module stop requested"), std::string::npos) << server_.Log();
  EXPECT_EQ(GuiGetMainWindow(), nullptr);
}

// With main invoke_method 0 the GUI leaves the start to the watchdog: its
// placeholder shows as a running server until the watchdog starts it.
TEST_F(Gui, StartThroughTheWatchdog) {
  WriteProfile("[main]\r\ninvoke_method=0\r\n");
  Start();
  EXPECT_NE(GuiGetMainWindow()->windowTitle().indexOf(QString::fromUtf8("(Nicht überwacht)")), -1);
  GuiCommand(931);
  ProcInfoEntry* e = ProcInfoGetCurrent();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Word(e->processId), static_cast<uint32_t>(PROCINFO_PLACEHOLDER));
  EXPECT_EQ(Enabled(), "930 932 916 910 919 913 921");

  watchdog_ = zt::Spawn({zt::BinDir() + "/zuvawatch", "--foreground"});
  ASSERT_TRUE(PumpUntil([&] {
    uint32_t pid = Word(e->processId);
    return pid != PROCINFO_PLACEHOLDER && pid != 0 && ProcInfoEntryAlive(e) &&
           ServerLog().find("-- ZUVA server started") != std::string::npos;
  })) << ServerLog();
  EXPECT_EQ(ProcInfoGetCurrent(), e);
  // A GUI started now sees the watchdog in its title.
  GuiShutdown();
  started_ = false;
  Start();
  EXPECT_NE(GuiGetMainWindow()->windowTitle().indexOf(QString::fromUtf8("(Überwacht)")), -1)
      << GuiGetMainWindow()->windowTitle().toStdString();
  watchdog_.Kill(SIGTERM);
  watchdog_.Wait(20000);
  GuiCommand(932);
  EXPECT_TRUE(PumpUntil([] { return ProcInfoGetCurrent() == nullptr; })) << ServerLog();
}

TEST_F(Gui, TitleNamesTheProfile) {
  struct Case {
    const char* profile;
    const char* title;
  } cases[] = {
      {"[main]\r\nname=Zentrale\r\n", "<Zentrale> - ZUVA Dialogmanager (Nicht überwacht)"},
      {"[main]\r\n", "(zuva.zbp) - ZUVA Dialogmanager (Nicht überwacht)"},
  };
  for (const Case& c : cases) {
    WriteProfile(c.profile);
    Start();
    EXPECT_EQ(GuiGetMainWindow()->windowTitle(), QString::fromUtf8(c.title));
    GuiShutdown();
    started_ = false;
  }
}

TEST_F(Gui, StoredPositionPlacesTheWindowAndMovesAreWrittenToTheMachineStore) {
  WriteProfile("[main]\r\n");
  QWidget plain;
  plain.setFixedSize(800, 600);
  plain.show();
  QPoint byWindowManager = plain.pos();
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  struct Case {
    uint32_t stored;
    QPoint want;
  } cases[] = {
      {(50u << 16) | 100, QPoint(100, 50)},
      {(30u << 16) | static_cast<uint32_t>(screen.width() + 1), QPoint(0, 30)},
      {(static_cast<uint32_t>(screen.height() + 1) << 16) | 10, QPoint(10, 0)},
      {0, byWindowManager},
  };
  for (const Case& c : cases) {
    RegSetDword(1, "pos", c.stored);
    Start();
    EXPECT_EQ(GuiGetMainWindow()->pos(), c.want) << std::hex << c.stored;
    GuiShutdown();
    started_ = false;
  }
  RegSetDword(1, "pos", 0);
  Start();
  struct Move {
    QPoint to;
    uint32_t stored;
  } moves[] = {{QPoint(30, 40), (40u << 16) | 30}, {QPoint(-5, 20), 20u << 16}};
  for (const Move& m : moves) {
    GuiGetMainWindow()->move(m.to);
    uint32_t value = 0;
    ASSERT_TRUE(RegQueryValue(REG_ROOT_LOCAL_MACHINE, ZUVA_REG_BASE_KEY, "pos", &value, sizeof value, nullptr));
    EXPECT_EQ(value, m.stored);
  }
}

TEST_F(Gui, SnapshotIsSavedWhereThePickerSays) {
  WriteProfile("[main]\r\n");
  Start();
  std::string target = zt::Root() + "/saved.zip";
  zt::WriteFile(target, "old");
  zt::ScriptedAnswers answers;
  answers.script = {CtlAnswer{1, QString::fromStdString(target)}};
  QRect editRect, okRect, cancelRect;
  QSize client;
  BoxDriver box("zuva_snapshot_dialog", [&](QWidget* w) {
    client = w->size();
    editRect = CtlItem(w, 10)->geometry();
    okRect = CtlItem(w, IDOK)->geometry();
    cancelRect = CtlItem(w, IDCANCEL)->geometry();
    static_cast<QPlainTextEdit*>(CtlItem(w, 10))->setPlainText(QString::fromUtf8("Störung an Leitung 2"));
    Push(w, IDOK)->click();
  });
  GuiSysCommand(GUI_SYS_SNAPSHOT);
  ASSERT_TRUE(box.seen);
  // prompt rectangle 468 wide at least, its height rounded up to 12
  int promptHeight = client.height() - 234;
  EXPECT_EQ(promptHeight % 12, 0);
  EXPECT_GE(client.width(), 468 + 24);
  int r = (promptHeight + 18) / 12 + 5;
  EXPECT_EQ(editRect, CtlGridRect(1, r, 39, 10));
  EXPECT_EQ(okRect, CtlGridRect(1, r + 11, 6, 2));
  EXPECT_EQ(cancelRect, CtlGridRect(7.5, r + 11, 6, 2));
  ASSERT_EQ(answers.asked.size(), 1u);
  EXPECT_EQ(answers.asked[0].kind, CtlAsk::SaveFile);
  EXPECT_EQ(answers.asked[0].text, "Snapshot speichern");
  EXPECT_EQ(answers.asked[0].filter, "*.zip");
  EXPECT_TRUE(answers.asked[0].path.endsWith(".zip")) << answers.asked[0].path.toStdString();
  EXPECT_NE(zt::ReadFile(target), "old");
  std::string out;
  EXPECT_EQ(zt::Shell("unzip -t " + Quote(target), &out), 0) << out;
  EXPECT_TRUE(GuiGetMainWindow()->isEnabled());

  // Cancelled: no snapshot, no picker.
  BoxDriver cancel("zuva_snapshot_dialog", [&](QWidget* w) { Push(w, IDCANCEL)->click(); });
  GuiSysCommand(GUI_SYS_SNAPSHOT);
  EXPECT_TRUE(cancel.seen);
  EXPECT_EQ(answers.asked.size(), 1u);
}

TEST_F(Gui, TextBoxKeepsTheTypedTextWithinTheBuffer) {
  char buffer[8] = "Prompt";
  BoxDriver box("zuva_snapshot_dialog", [](QWidget* w) {
    auto* edit = static_cast<QPlainTextEdit*>(CtlItem(w, 10));
    edit->setPlainText("abcdefghijk");
    Push(w, IDOK)->click();
  });
  EXPECT_EQ(GuiTextInputBox(nullptr, "Titel", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "abcdefg");
  char closed[16] = "Prompt";
  BoxDriver close("zuva_snapshot_dialog", [](QWidget* w) {
    static_cast<QPlainTextEdit*>(CtlItem(w, 10))->setPlainText("xy");
    w->close();
  });
  EXPECT_EQ(GuiTextInputBox(nullptr, "Titel", closed, sizeof closed), 0);
}

// A second instance asks the first to come forward and ends with 0.
TEST_F(Gui, SecondInstanceRaisesTheFirstAndEndsWithZero) {
  WriteProfile("[main]\r\n");
  Start();
  QWidget* main = GuiGetMainWindow();
  main->showMinimized();
  ASSERT_TRUE(main->windowState() & Qt::WindowMinimized);
  zt::RunResult r = zt::Run({zt::BinDir() + "/zuvagui"}, 30000, {"QT_QPA_PLATFORM=offscreen"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(PumpUntil([&] { return !(main->windowState() & Qt::WindowMinimized); }, 5000));
  EXPECT_EQ(zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/zuvagui.log").find("application started"),
            std::string::npos);
}

// A request waits on a worker while the disabled main window keeps
// running its events; a box of the request comes up on the GUI thread.
TEST_F(Gui, RequestRunsOnAWorkerAndItsBoxesOnTheGuiThread) {
  WriteProfile("[main]\r\n");
  Start();
  // A placeholder never takes a command: the request is withdrawn after 3 s.
  ASSERT_TRUE(ProcInfoOpen());
  ProcInfoEntry* placeholder = ProcInfoAddEntry((zt::BinDir() + "/zuva").c_str());
  ASSERT_NE(placeholder, nullptr);
  ProcInfoSetCurrent(placeholder);
  zt::ScriptedAnswers answers;
  std::thread::id boxThread;
  CtlSetAnswerer([&](const CtlAsk& ask) {
    answers.asked.push_back(ask);
    boxThread = std::this_thread::get_id();
    return CtlAnswer{IDOK, {}};
  });
  int ticks = 0;
  bool disabledMeanwhile = true;
  QTimer tick;
  tick.setInterval(50);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    ticks++;
    disabledMeanwhile = disabledMeanwhile && !GuiGetMainWindow()->isEnabled();
  });
  tick.start();
  EXPECT_EQ(GuiRequest(PROCINFO_CMD_START_DIALOGS), 0);
  tick.stop();
  EXPECT_GT(ticks, 0);
  EXPECT_TRUE(disabledMeanwhile);
  EXPECT_TRUE(GuiGetMainWindow()->isEnabled());
  ASSERT_EQ(answers.asked.size(), 1u);
  EXPECT_EQ(answers.asked[0].text, QString::fromUtf8("Der Server reagiert nicht auf die Anforderung."));
  EXPECT_EQ(boxThread, std::this_thread::get_id());
  EXPECT_EQ(Word(placeholder->command) & PROCINFO_CMD_MASK, 0u);  // withdrawn
  ProcInfoSetCurrent(nullptr);
  ProcInfoFreeEntry(placeholder);
  ProcInfoClose();
}

// The real program on an X server: the server entry's window field names
// its main window, and a second program ends with 0.
TEST_F(Gui, RealProgramUnderXvfb) {
  if (zt::Shell("command -v xvfb-run xwininfo >/dev/null") != 0) GTEST_SKIP() << "xvfb-run or xwininfo missing";
  WriteProfile("[main]\r\n");
  ASSERT_TRUE(server_.Start({}));
  std::string info = zt::Root() + "/x11", stop = zt::Root() + "/x11stop";
  zt::Child xvfb = zt::Spawn({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "/bin/sh", "-c",
                              "echo \"$DISPLAY $XAUTHORITY\" > " + Quote(info) + "; while [ ! -e " + Quote(stop) +
                                  " ]; do sleep 0.1; done"});
  std::string x11;
  for (int i = 0; i < 300 && x11.find('\n') == std::string::npos; i++) {
    usleep(100 * 1000);
    x11 = zt::ReadFile(info);
  }
  ASSERT_NE(x11.find('\n'), std::string::npos) << "no X server";
  size_t blank = x11.find(' ');
  std::vector<std::string> env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x11.substr(0, blank),
                                  "XAUTHORITY=" + x11.substr(blank + 1, x11.find('\n') - blank - 1)};
  zt::Child gui = zt::Spawn({zt::BinDir() + "/zuvagui"}, env);
  ProcInfoEntry* e = server_.Entry();
  ASSERT_NE(e, nullptr);
  uint32_t window = 0;
  for (int i = 0; i < 600 && !window; i++) {
    usleep(50 * 1000);
    window = Word(e->window);
  }
  ASSERT_NE(window, 0u);
  char id[32];
  snprintf(id, sizeof id, "0x%x", window);
  zt::RunResult w = zt::Run({"/usr/bin/xwininfo", "-id", id}, 30000, env);
  EXPECT_EQ(w.exitCode, 0) << w.output;
  EXPECT_NE(w.output.find("ZUVA Dialogmanager"), std::string::npos) << w.output;
  zt::RunResult second = zt::Run({zt::BinDir() + "/zuvagui"}, 30000, env);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  gui.Kill(SIGTERM);
  gui.Wait(20000);
  zt::WriteFile(stop, "");
  xvfb.Wait(30000);
}

// As scripts/screens renders them: the server runs a call and the DMTP
// service knows a client.
TEST_F(Gui, ScreensAreRenderedAsValidPngs) {
  const int port = zt::FreeLoopbackPort();
  WriteProfile("[main]\r\nname=ZUVABOX\r\n[dmtp]\r\nport=" + std::to_string(port) + "\r\nconntype=2\r\n" +
               kDemoRule);
  ASSERT_TRUE(server_.Start({"+r"}));
  ASSERT_TRUE(server_.WaitLog("dialog module started", 30000)) << server_.Log();
  SimLineDriver line;
  ASSERT_TRUE(line.Connect(SimLineDriver::DefaultPath(), 10000));
  ASSERT_EQ(line.Command("ring 1 0301 0123").substr(0, 3), "ok ");
  std::string out;
  ASSERT_EQ(AskDmtpOptions(port, &out), 0) << out;
  std::string folder = zt::Root() + "/screens";
  zt::RunResult r = zt::Run({zt::BinDir() + "/guiscreens", folder, zt::BinDir() + "/.fixtures/fx_config_fields.so"},
                            90000, {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The main window (also with each pane) and the boxes at their fixed
  // sizes; the snapshot box is 39 columns wide and grows with its text, the
  // settings form has a row of 24 pixels for each of the fixture's six
  // fields.
  const QSize main(800, 600);
  struct Picture {
    const char* name;
    QSize size;
  } pictures[] = {
      {"main.png", main},          {"shutdown_reason.png", {288, 288}}, {"snapshot_text.png", {492, 0}},
      {"status.png", main},        {"dialogs.png", main},               {"clients.png", main},
      {"modules.png", main},       {"rules.png", main},                 {"module_config.png", {0, 6 * 24 + 108}},
      {"config_mail.png", main},   {"config_web.png", main},            {"config_ad.png", main},
      {"config_ext.png", main},
  };
  std::map<std::string, QImage> images;
  for (const Picture& p : pictures) {
    const std::string path = folder + "/" + p.name;
    EXPECT_EQ(zt::Shell("pngcheck " + Quote(path), &out), 0) << p.name << "\n" << out;
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull()) << p.name;
    if (p.size.width()) {
      EXPECT_EQ(image.width(), p.size.width()) << p.name;
    }
    if (p.size.height()) {
      EXPECT_EQ(image.height(), p.size.height()) << p.name;
    }
    images[p.name] = image;
  }
  EXPECT_EQ((images["snapshot_text.png"].height() - 234) % 12, 0) << images["snapshot_text.png"].height();
  EXPECT_GT(images["snapshot_text.png"].height(), 234);
  // With dialog handling running, main.png draws the labels of the greyed
  // buttons light and those of the others black (the toolbar's places as
  // this process lays it out).
  Start();
  const QImage& shot = images["main.png"];
  struct Button {
    int command;
    bool enabled;
  } buttons[] = {
      {GUI_CMD_SERVER, true},         {GUI_CMD_START_SERVER, false}, {GUI_CMD_STOP_SERVER, false},
      {GUI_CMD_DIALOGS, true},        {GUI_CMD_START_DIALOGS, false}, {GUI_CMD_STOP_DIALOGS, true},
      {GUI_CMD_RULES, true},          {GUI_CMD_CONFIG, false},        {GUI_CMD_INFO, true},
  };
  for (const Button& b : buttons) {
    ASSERT_NE(Entry(b.command)->button, nullptr) << b.command;
    QWidget* w = Entry(b.command)->button;
    const QRect r(w->mapTo(GuiGetMainWindow(), QPoint(0, 0)), w->size());
    // the label's band under the icon
    int darkest = 255;
    for (int y = r.top() + r.height() * 2 / 3; y < r.bottom(); y++)
      for (int x = r.left(); x <= r.right(); x++) darkest = std::min(darkest, qGray(shot.pixel(x, y)));
    if (b.enabled) {
      EXPECT_LT(darkest, 64) << b.command;
    } else {
      EXPECT_GT(darkest, 120) << b.command;
    }
  }
  // The reason box was left without a reason: the profile is as it was.
  EXPECT_EQ(zt::ReadFile(zt::ServerProfilePath()).find("noshutdownreason=yes"), std::string::npos);
}

// Without the shared memory of the process-info table or of the rule store
// the GUI shows its box and ends with 0 (a folder in the place of the
// shared-memory object makes opening it fail).
TEST_F(Gui, StartWithoutSharedMemoryShowsTheBoxAndEnds) {
  WriteProfile("[main]\r\n");
  struct Case {
    const char* object;
    const char* text;
  } cases[] = {
      {"Global\\zuva_shared", "Der gemeinsame Speicherbereich für die Anwendungen konnte nicht initialisiert werden."},
      {"Global\\shared_dialog_info",
       "Der gemeinsame Speicherbereich für die Dialogdaten konnte nicht initialisiert werden."},
  };
  for (const Case& c : cases) {
    std::string path = IpcObjectPath(c.object);
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    zt::ScriptedAnswers answers;
    size_t before = zt::OwnLog().size();
    EXPECT_EQ(GuiStartup({}), 0) << c.object;
    rmdir(path.c_str());
    ASSERT_EQ(answers.asked.size(), 1u) << c.object;
    EXPECT_EQ(answers.asked[0].caption, "Initialisierung fehlgeschlagen");
    EXPECT_TRUE(answers.asked[0].text.startsWith(QString::fromUtf8(c.text))) << answers.asked[0].text.toStdString();
    EXPECT_TRUE(answers.asked[0].text.contains("'ZUVA Watch'"));
    EXPECT_EQ(answers.asked[0].type & MB_ICONMASK, MB_ICONERROR);
    EXPECT_EQ(GuiGetMainWindow(), nullptr);
    EXPECT_EQ(zt::OwnLog().find("application started", before), std::string::npos);
    // the instance lock was given back: a start now succeeds
    Start();
    GuiShutdown();
    started_ = false;
  }
}

// ------------------------------------------------ status and dialogs panes

class StatusPanes : public Gui {
 protected:
  void SetUp() override {
    // a rotation of an earlier case would take this minute's archive name
    zt::Shell("rm -rf " + Quote(zt::ServerLogPath()) + " " + Quote(zt::ServerLogPath()) + ".*.zip");
  }
  static QWidget* Pane(const char* className) {
    return GuiGetMainWindow()->findChild<QWidget*>(QString::fromLatin1(className));
  }
  static QTreeWidget* List(const char* className) { return static_cast<QTreeWidget*>(CtlItem(Pane(className), 1)); }
  // The row whose message contains text, or null.
  static QTreeWidgetItem* Row(QTreeWidget* list, const QString& text, int column = 1) {
    for (int r = list->topLevelItemCount() - 1; r >= 0; r--)
      if (list->topLevelItem(r)->text(column).contains(text)) return list->topLevelItem(r);
    return nullptr;
  }
  bool WaitRow(const QString& text) {
    return PumpUntil([&] { return Row(List("zuva_stat_server"), text) != nullptr; });
  }
  // A group box of the status pane by its place, or the value right of a label.
  static QString GroupText(int row) {
    for (QGroupBox* g : Pane("zuva_stat_server")->findChildren<QGroupBox*>())
      if (g->geometry().y() == CtlGridRect(1, row, 15, 1).y()) return g->title();
    return "?";
  }
  static QString Value(const char* label) {
    QWidget* pane = Pane("zuva_stat_server");
    for (QLabel* l : pane->findChildren<QLabel*>())
      if (l->text() == QString::fromUtf8(label))
        for (QLabel* v : pane->findChildren<QLabel*>())
          if (v->geometry().y() == l->geometry().y() && v->geometry().x() == CtlGridRect(10, 0, 1, 1).x())
            return v->text();
    return "?";
  }
  static void AppendLog(const std::string& lines) {
    zt::Shell("mkdir -p " + Quote(zt::Root() + "/lib/ZUVABOX/log"));
    zt::WriteFile(zt::ServerLogPath(), zt::ReadFile(zt::ServerLogPath()) + lines);
  }
  static std::string Zips() {
    std::string names;
    for (const auto& e : std::filesystem::directory_iterator(zt::Root() + "/lib/ZUVABOX/log")) {
      const std::string name = e.path().filename().string();
      if (name.rfind("zuva.log.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".zip") names += name;
    }
    return names;
  }
};

TEST_F(StatusPanes, LogLinesShowWithTheirKindColoursAndUmlauts) {
  WriteProfile("[main]\r\n");
  AppendLog("[01.02.2024 10:00:00] warning: x\r\n"
            "[01.02.2024 10:00:01] error: a, warning: b\r\n"
            "[01.02.2024 10:00:02] Gr\xFC\xDF" "e aus der Datei\r\n"
            "[01.02.2024 10:00:03]x\r\n");
  ASSERT_TRUE(server_.Start({}));
  Start();
  ASSERT_TRUE(WaitRow("-- ZUVA server started")) << server_.Log();
  QTreeWidget* list = List("zuva_stat_server");
  EXPECT_EQ(list->headerItem()->text(0), "Zeit");
  EXPECT_EQ(list->headerItem()->text(1), "Ereignis");
  EXPECT_EQ(list->geometry().x(), 216);
  struct Want {
    const char* message;
    int kind;
    uint32_t colour;
  } want[] = {
      {"warning: x", 2, 0x000080},
      {"error: a, warning: b", 1, 0x0000FF},
      {"Grüße aus der Datei", 0, 0x000000},
      {"-- ZUVA server started", 0, 0x000000},
  };
  for (const Want& w : want) {
    QTreeWidgetItem* row = Row(list, QString::fromUtf8(w.message));
    ASSERT_NE(row, nullptr) << w.message;
    EXPECT_EQ(row->data(0, Qt::UserRole).toInt(), w.kind) << w.message;
    EXPECT_EQ(row->foreground(1).color(), CtlColorRef(w.colour)) << w.message;
    const int r = list->indexOfTopLevelItem(row);
    EXPECT_EQ(row->background(0).color(), r % 2 ? CtlColorRef(0xDCDCDC) : QColor(Qt::white)) << w.message;
  }
  EXPECT_EQ(Row(list, "01.02.2024 10:00:00", 0)->text(1), "warning: x");
  EXPECT_EQ(Row(list, "01.02.2024 10:00:03", 0), nullptr);  // 22 characters: no message
  EXPECT_TRUE(PumpUntil([] { return GroupText(0) == "Dialogsteuerung ist inaktiv"; })) << GroupText(0).toStdString();
  EXPECT_TRUE(PumpUntil([] { return GroupText(26).startsWith("Laufzeit: 0 Tage, 00:"); })) << GroupText(26).toStdString();
  // The graphs (smoothed by the paint engine, so each channel near): black
  // boxes, the grid every 12 px, the dialogs curve at its bottom for no
  // dialogs; below the captions.
  const QImage pane = Pane("zuva_stat_server")->grab().toImage();
  struct Pixel {
    int x, y;
    uint32_t colour;
  } pixels[] = {
      {35, 370, 0x000000}, {42, 370, 0x408000}, {35, 372, 0x408000}, {30, 336 + 47, 0x00FFFF},
      {35, 426, 0x000000}, {42, 426, 0x408000}, {35, 448 + 24, 0x408000},
  };
  for (const Pixel& px : pixels) {
    const QColor got(pane.pixel(px.x, px.y)), want = CtlColorRef(px.colour);
    EXPECT_TRUE(abs(got.red() - want.red()) < 8 && abs(got.green() - want.green()) < 8 &&
                abs(got.blue() - want.blue()) < 8)
        << px.x << "," << px.y << ": " << got.name().toStdString() << " for " << want.name().toStdString();
  }
}

TEST_F(StatusPanes, ALogOverTheLimitIsRotatedWhenTheTailStarts) {
  WriteProfile("[main]\r\nmaxlogfilesize=2000\r\n");
  std::string lines;
  for (int i = 0; i < 80; i++) lines += "[01.02.2024 10:00:00] alte Zeile " + std::to_string(i) + "\r\n";
  AppendLog(lines);
  Start();
  ASSERT_TRUE(PumpUntil([] { return !Zips().empty(); })) << zt::ReadFile(zt::ServerLogPath()).size();
  EXPECT_EQ(GroupText(26), "Server ist inaktiv");
  // the server's fresh log is followed
  ASSERT_TRUE(server_.Start({}));
  ASSERT_TRUE(WaitRow("-- ZUVA server started")) << server_.Log();
}

TEST_F(StatusPanes, ALogUnderTheLimitStaysAndTheServersRotationIsFollowed) {
  WriteProfile("[main]\r\nmaxlogfilesize=2000\r\n");
  AppendLog("[01.02.2024 10:00:00] erste Zeile\r\n" + std::string(1950, '.') + "\r\n");
  struct stat before;
  ASSERT_EQ(stat(zt::ServerLogPath().c_str(), &before), 0);
  Start();
  ASSERT_TRUE(WaitRow("erste Zeile"));
  struct stat after;
  ASSERT_EQ(stat(zt::ServerLogPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Zips(), "");
  // Now over the limit: the server's first line rotates the file the GUI
  // has open, and the GUI reads the new one from its start.
  AppendLog("[01.02.2024 10:00:01] letzte alte Zeile\r\n");
  ASSERT_TRUE(WaitRow("letzte alte Zeile"));
  ASSERT_TRUE(server_.Start({}));
  EXPECT_NE(Zips(), "");
  ASSERT_TRUE(WaitRow("-- ZUVA server started")) << server_.Log();
}

// A log cut short in place (same file) is read again from its start.
TEST_F(StatusPanes, AShorterLogIsReadFromItsStart) {
  WriteProfile("[main]\r\n");
  std::string lines;
  for (int i = 0; i < 20; i++) lines += "[01.02.2024 10:00:00] lange alte Zeile " + std::to_string(i) + "\r\n";
  AppendLog(lines);
  struct stat before;
  ASSERT_EQ(stat(zt::ServerLogPath().c_str(), &before), 0);
  Start();
  ASSERT_TRUE(WaitRow("lange alte Zeile 19"));
  zt::WriteFile(zt::ServerLogPath(), "[01.02.2024 10:00:01] kurz\r\n");
  struct stat after;
  ASSERT_EQ(stat(zt::ServerLogPath().c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(WaitRow("kurz"));
}

// A log that cannot be read (a folder in its place) is logged by the GUI.
TEST_F(StatusPanes, AReadErrorIsLogged) {
  WriteProfile("[main]\r\n");
  zt::Shell("mkdir -p " + Quote(zt::ServerLogPath()));
  const std::string own = zt::Root() + "/lib/ZUVABOX/log/gui_test.log";
  Start();
  EXPECT_TRUE(PumpUntil([&] { return zt::ReadFile(own).find("fgets() error: Is a directory / 21/1") != std::string::npos; }))
      << zt::ReadFile(own);
}

// The dialogs list that cannot be mapped (a folder in the place of its
// shared memory) leaves the pane empty and is tried again every second.
TEST_F(StatusPanes, AnUnmappableDialogListIsTriedAgain) {
  WriteProfile("[main]\r\n");
  const std::string path = IpcObjectPath("Global\\zuvaSharedDialogList");
  unlink(path.c_str());
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  Start();
  GuiCommand(916);
  QTreeWidget* dialogs = List("zuva_stat_dialog");
  PumpUntil([] { return false; }, 1500);
  EXPECT_EQ(dialogs->topLevelItemCount(), 0);
  EXPECT_TRUE(ShowsEmptyText(dialogs));
  ASSERT_EQ(rmdir(path.c_str()), 0);
  EXPECT_TRUE(PumpUntil([&] {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }));
}

TEST_F(StatusPanes, CountersAndDialogRowsFollowACall) {
  WriteProfile(std::string("[main]\r\n") + kDemoRule);
  ASSERT_TRUE(server_.Start({"+r"}));
  ASSERT_TRUE(server_.WaitLog("dialog module started", 30000)) << server_.Log();
  SimLineDriver line;
  ASSERT_TRUE(line.Connect(SimLineDriver::DefaultPath(), 10000));
  ASSERT_EQ(line.Command("timing 200 200").substr(0, 2), "ok");
  Start();
  ASSERT_TRUE(WaitServerShown(true));
  EXPECT_TRUE(PumpUntil([] { return GroupText(0) == "Dialogsteuerung ist aktiv"; })) << GroupText(0).toStdString();
  EXPECT_EQ(Value("Laufende Dialoge:"), "0");
  GuiCommand(916);
  QTreeWidget* dialogs = List("zuva_stat_dialog");
  QStringList headers;
  for (int c = 0; c < dialogs->columnCount(); c++) headers << dialogs->headerItem()->text(c);
  EXPECT_EQ(headers, QStringList({"Name", "Dauer", "  ", "Gegenstelle", "Lokal", ""}));
  CtlPumpMessages(nullptr);
  EXPECT_EQ(dialogs->topLevelItemCount(), 0);
  EXPECT_TRUE(ShowsEmptyText(dialogs));
  std::string answer = line.Command("ring 1 0301 0123");
  ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
  ASSERT_TRUE(PumpUntil([&] { return dialogs->topLevelItemCount() == 1 && !dialogs->topLevelItem(0)->text(1).isEmpty(); }))
      << server_.Log();
  QTreeWidgetItem* row = dialogs->topLevelItem(0);
  EXPECT_EQ(row->text(0), "Demo Dialog");
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d$").match(row->text(1)).hasMatch()) << row->text(1).toStdString();
  EXPECT_EQ(row->text(3), "0301");
  EXPECT_EQ(row->text(4), "10123");  // as the rule translates it
  EXPECT_FALSE(ShowsEmptyText(dialogs));
  EXPECT_TRUE(PumpUntil([] { return Value("Laufende Dialoge:") == "1"; })) << Value("Laufende Dialoge:").toStdString();
  EXPECT_EQ(Value("Dialoge eingehend:"), QString::number(ProcInfoGetCounter(2)));
  line.Command("hangup " + answer.substr(3));
  EXPECT_TRUE(PumpUntil([&] { return dialogs->topLevelItemCount() == 0; })) << server_.Log();
  EXPECT_TRUE(ShowsEmptyText(dialogs));
  EXPECT_TRUE(PumpUntil([] { return Value("Laufende Dialoge:") == "0"; }));
}

// ------------------------------------------------------ system overview

class InfoPanes : public Gui {
 protected:
  void SetUp() override { ASSERT_TRUE(ShmOpen(&section_, "dmtpSharedClientList", 540680)); }
  void TearDown() override {
    memset(section_.view, 0, section_.size);
    ShmClose(&section_);
    Gui::TearDown();
  }
  uint32_t* Words() { return static_cast<uint32_t*>(section_.view); }
  DmtpClientRecord* Records() { return reinterpret_cast<DmtpClientRecord*>(Words() + 2); }
  void Publish(uint32_t count, uint32_t counter) {
    std::atomic_ref<uint32_t>(Words()[0]).store(count);
    std::atomic_ref<uint32_t>(Words()[1]).store(counter);
  }
  static QTabWidget* Tabs() {
    GuiCommand(921);
    return static_cast<QTabWidget*>(CtlItem(GuiGetMainWindow()->findChild<QWidget*>("zuva_info_dialog"), 10));
  }
  static QTreeWidget* Clients() {
    QWidget* pane = GuiGetMainWindow()->findChild<QWidget*>("client_info_window_class");
    return static_cast<QTreeWidget*>(CtlItem(pane, 2));
  }
  // Pumps until the page's timer fired twice more: a refresh has run.
  static void PassTicks() {
    QTimer* timer = GuiGetMainWindow()->findChild<QTimer*>("clientsTimer");
    ASSERT_NE(timer, nullptr);
    int ticks = 0;
    QMetaObject::Connection c = QObject::connect(timer, &QTimer::timeout, [&] { ticks++; });
    PumpUntil([&] { return ticks >= 2; });
    QObject::disconnect(c);
  }
  ShmSection section_ = {};
};

TEST_F(InfoPanes, ClientsPageShowsThePublishedRecordsWhenTheirCounterMoves) {
  Start();
  QTabWidget* tabs = Tabs();
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabText(0), "Verbundene Clients");
  QTreeWidget* list = Clients();
  ASSERT_NE(list, nullptr);
  CtlPumpMessages(nullptr);
  EXPECT_TRUE(ShowsEmptyText(list));
  DmtpClientRecord* r = Records();
  const uint8_t ip[4] = {10, 1, 2, 3};
  for (int i = 0; i < 2; i++) {
    r[i].address.family = 1;
    memcpy(r[i].address.address, ip, 4);
    r[i].service = DMTP_SERVICE_STATUS;
    r[i].status = 200;
    r[i].lastActivity = 1710403500;
  }
  strcpy(r[0].user, "anna");
  strcpy(r[0].osUser, "abauer");
  strcpy(r[0].agent, "ZUVA-Client/3.1 (Linux)");
  strcpy(r[1].user, "bert");
  Publish(2, 1);
  ASSERT_TRUE(PumpUntil([&] { return list->topLevelItemCount() == 2; }));
  QStringList cells;
  for (int c = 0; c < 5; c++) cells << list->topLevelItem(0)->text(c);
  EXPECT_EQ(cells, QStringList({"10.1.2.3", "anna (abauer)", "ZUVA-Client/3.1", "14.03.2024 09:05:00",
                                "Statusabfrage: Vorgang erfolgreich"}));
  EXPECT_EQ(list->topLevelItem(1)->text(1), "bert");
  // a record changed under the same counter is not shown, also across
  // hiding and showing the pane
  strcpy(r[1].user, "carl");
  PassTicks();
  GuiCommand(930);
  GuiCommand(921);
  PassTicks();
  EXPECT_EQ(list->topLevelItem(1)->text(1), "bert");
  Publish(2, 2);
  ASSERT_TRUE(PumpUntil([&] { return list->topLevelItem(1)->text(1) == "carl"; }));
  // a count beyond the section's 2048 records
  Publish(5000, 3);
  ASSERT_TRUE(PumpUntil([&] { return list->topLevelItemCount() == 2048; })) << list->topLevelItemCount();
  // nothing while hidden
  GuiCommand(930);
  Publish(1, 4);
  PassTicks();
  EXPECT_EQ(list->topLevelItemCount(), 2048);
  GuiCommand(921);
  ASSERT_TRUE(PumpUntil([&] { return list->topLevelItemCount() == 1; }));
}

TEST_F(InfoPanes, AClientOfTheRealServerAppears) {
  const int port = zt::FreeLoopbackPort();
  WriteProfile("[dmtp]\r\nport=" + std::to_string(port) + "\r\nconntype=2\r\n" + kDemoRule);
  ASSERT_TRUE(server_.Start({"+r"}));
  ASSERT_TRUE(server_.WaitLog("dialog module started", 30000)) << server_.Log();
  Start();
  GuiCommand(921);
  QTreeWidget* list = Clients();
  std::string out;
  ASSERT_EQ(AskDmtpOptions(port, &out), 0) << out;
  ASSERT_TRUE(PumpUntil([&] { return list->topLevelItemCount() == 1; })) << server_.Log();
  EXPECT_EQ(list->topLevelItem(0)->text(0), "127.0.0.1");
  EXPECT_EQ(list->topLevelItem(0)->text(4), "Statusabfrage: Vorgang erfolgreich");
}

// The upstream version of an installed Debian package ("4.5.0" of
// "4.5.0-6+deb12u1"), empty when it is not installed.
std::string PackageVersion(const std::string& package) {
  std::string out;
  if (zt::Shell("dpkg-query -W -f='${Version}' " + package, &out) != 0) return {};
  out = out.substr(out.find(':') + 1);
  return out.substr(0, out.rfind('-'));
}

QTreeWidgetItem* NamedRow(QTreeWidget* list, const QString& name) {
  for (int r = 0; r < list->topLevelItemCount(); r++)
    if (list->topLevelItem(r)->text(0) == name) return list->topLevelItem(r);
  return nullptr;
}

TEST_F(InfoPanes, ModulesPageShowsTheSuiteItsPluginsAndTheLibrariesItLoads) {
  Start();
  QTabWidget* tabs = Tabs();
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabText(1), "Modulübersicht");
  tabs->setCurrentIndex(1);
  QWidget* page = GuiGetMainWindow()->findChild<QWidget*>("zuva_info_modules_dialog");
  ASSERT_NE(page, nullptr);
  auto* list = static_cast<QTreeWidget*>(CtlItem(page, 2));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->headerItem()->text(1), "Produktversion");
  struct Want {
    const char* name;
    std::string product;
    std::string file;
  } want[] = {
      {"ZUVA-Server", "3.0.27.34", "3.0.27.34"},
      {"ZUVA-GUI", "3.0.27.34", "3.0.27.34"},
      {"Dialog 'Demo Dialog'", "3.0.27.34", "3.0.27.34"},
      {"libtiff", PackageVersion("libtiff6"), ""},
      {"libssl", PackageVersion("libssl3"), ""},
      {"libcrypto", PackageVersion("libssl3"), ""},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_FALSE(w.product.empty());
    QTreeWidgetItem* row = NamedRow(list, QString::fromUtf8(w.name));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(1).toStdString(), w.product);
    EXPECT_EQ(row->text(2).toStdString(), w.file);
    EXPECT_FALSE(row->text(3).isEmpty());
  }
  EXPECT_LT(list->indexOfTopLevelItem(NamedRow(list, "ZUVA-GUI")),
            list->indexOfTopLevelItem(NamedRow(list, "Dialog 'Demo Dialog'")));
  // the wheel turned over the main window scrolls the current page's list
  for (int i = 0; i < 60; i++) list->addTopLevelItem(new QTreeWidgetItem(QStringList{QString::number(i)}));
  QCoreApplication::processEvents();
  ASSERT_GT(list->verticalScrollBar()->maximum(), 0);
  const QPoint at(GuiGetMainWindow()->width() / 2, GuiGetMainWindow()->height() / 2);
  QWheelEvent wheel(at, GuiGetMainWindow()->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(GuiGetMainWindow(), &wheel);
  EXPECT_GT(list->verticalScrollBar()->value(), 0);
}

// Plug-ins with and without a version note, found by a scan of their own
// folder, next to no programs of the suite.
TEST(ModuleRows, APluginWithoutVersionNoteHasEmptyCells) {
  const std::string folder = zt::Root() + "/modules/";
  const std::string fixtures = zt::BinDir() + "/.fixtures/";
  ASSERT_EQ(zt::Shell("mkdir -p " + Quote(folder) + " && cp " + Quote(fixtures + "fx_adapter_noversion.so") + " " +
                      Quote(folder + "plain.zba") + " && cp " + Quote(fixtures + "fx_adapter_old.so") + " " +
                      Quote(folder + "old.zba")),
            0);
  AdapterScanFolder(folder.c_str());
  const std::vector<GuiModuleRow> rows = GuiModuleRows(folder.c_str());
  AdapterScan();
  std::map<std::string, std::string> cells;
  for (const GuiModuleRow& r : rows) cells[r.name.toStdString()] = (r.product + "|" + r.file).toStdString();
  EXPECT_EQ(cells["Fixture Line Unversioned"], "|");
  EXPECT_EQ(cells["Fixture Line Old"], "2.9.0.0|2.9.0.0");
  EXPECT_EQ(cells.count("ZUVA-Server"), 0u);
}

// ------------------------------------------- an adapter's own settings

class ModuleConfig : public Gui {
 protected:
  static std::string Fixture(const char* name) { return zt::BinDir() + "/.fixtures/" + name + ".so"; }
  static QLineEdit* Edit(QWidget* box, int id) { return qobject_cast<QLineEdit*>(CtlItem(box, id)); }
  static std::string Value(const char* key) {
    char value[260];
    return ProfileGetString("fxconf", key, value, sizeof value);
  }
  // Opens the form of the fixture with its fields; act runs on it.
  int Configure(std::function<void(QWidget*)> act) {
    BoxDriver driver("zuva_mod_config_dialog", std::move(act));
    const int result = GuiConfigureModule(Fixture("fx_config_fields").c_str(), "<Leitung> Konfiguration");
    EXPECT_TRUE(driver.seen);
    return result;
  }
};

TEST_F(ModuleConfig, OnlyALibraryWithATableIsConfigurable) {
  struct Case {
    std::string path;
    int configurable;
  } cases[] = {
      {Fixture("fx_config_fields"), 1},
      {Fixture("fx_config_failing"), 0},  // GetConfigInfo returns 0
      {Fixture("fx_adapter"), 0},         // no GetConfigInfo
      {Fixture("no_such_library"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GuiConfigureModule(c.path.c_str(), nullptr), c.configurable) << c.path;
}

TEST_F(ModuleConfig, OkWritesEveryFieldAndAbbrechenNone) {
  WriteProfile("[main]\r\n[fxconf]\r\nname=Anna\r\npin=1234\r\n");
  Start();
  const int result = Configure([](QWidget* box) {
    EXPECT_EQ(box->windowTitle(), "<Leitung> Konfiguration");
    EXPECT_EQ(Edit(box, 1000)->text(), "0");  // the key is missing
    EXPECT_EQ(Edit(box, 1001)->text(), "Anna");
    EXPECT_EQ(Edit(box, 1002)->text(), "1234");
    EXPECT_EQ(Edit(box, 1003)->text(), "/Applikationspfad/");
    EXPECT_TRUE(Edit(box, 1003)->isReadOnly());
    EXPECT_EQ(CtlItem(box, 1005), nullptr);
    bool unknown = false;
    for (QLabel* l : box->findChildren<QLabel*>()) unknown = unknown || l->text() == "#unknown type#";
    EXPECT_TRUE(unknown);
    // The buttons under the fields, Abbrechen flush with the widest row
    // (the folder's edit and its button), both above the box's bottom.
    QWidget* ok = CtlItem(box, IDOK);
    QWidget* cancel = CtlItem(box, IDCANCEL);
    EXPECT_EQ(cancel->geometry().right(), CtlItem(box, 2003)->geometry().right());
    EXPECT_EQ(cancel->geometry().right(), box->width() - 2);
    EXPECT_EQ(ok->geometry().translated(78, 0), cancel->geometry());
    EXPECT_EQ(ok->y(), CtlGridRect(0, 2 * 6 + 7, 1, 1).y());
    EXPECT_GT(ok->y(), Edit(box, 1004)->geometry().bottom());
    EXPECT_LT(ok->geometry().bottom(), box->height());
    // Typed: digits only where asked, each edit within its length; the
    // field without a maximum length keeps the default limit.
    Edit(box, 1000)->clear();
    QTest::keyClicks(Edit(box, 1000), "12x3");
    QTest::keyClicks(Edit(box, 1002), "9a999");
    QTest::keyClicks(Edit(box, 1004), QString(100, 'x'));
    EXPECT_EQ(Edit(box, 1000)->text(), "123");
    EXPECT_EQ(Edit(box, 1002)->text(), "123499");
    EXPECT_EQ(Edit(box, 1004)->text().size(), 100);
    QMetaObject::invokeMethod(ok, "click");
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ProfileGetInt("fxconf", "count"), 123);
  EXPECT_EQ(Value("name"), "Anna");
  EXPECT_EQ(Value("pin"), "123499");
  EXPECT_EQ(Value("free"), std::string(100, 'x'));
  const std::string profile = zt::ReadFile(zt::ServerProfilePath());
  EXPECT_NE(profile.find("folder=\r\n"), std::string::npos) << profile;  // stored empty
  EXPECT_EQ(profile.find("odd="), std::string::npos) << profile;
  // Abbrechen and closing after changes write nothing.
  for (bool close : {false, true}) {
    Configure([close](QWidget* box) {
      Edit(box, 1001)->setText("Bert");
      Edit(box, 1000)->setText("7");
      if (close)
        box->close();
      else
        QMetaObject::invokeMethod(CtlItem(box, IDCANCEL), "click");
    });
    EXPECT_EQ(Value("name"), "Anna") << close;
    EXPECT_EQ(ProfileGetInt("fxconf", "count"), 123) << close;
  }
}

// The folder picker's answer: the program folder itself shows as the
// placeholder, another folder as it is; the picker starts at the shown one.
TEST_F(ModuleConfig, SuchenPutsTheChosenFolderIntoTheEdit) {
  WriteProfile("[main]\r\n[fxconf]\r\nfolder=/var/spool/fx/\r\n");
  Start();
  zt::ScriptedAnswers answers;
  answers.script = {{1, QString::fromLocal8Bit(SysProgramFolder())}, {1, "/srv/ablage/"}};
  Configure([](QWidget* box) {
    QLineEdit* folder = Edit(box, 1003);
    EXPECT_EQ(folder->text(), "/var/spool/fx/");
    QMetaObject::invokeMethod(CtlItem(box, 2003), "click");
    EXPECT_EQ(folder->text(), "/Applikationspfad/");
    QMetaObject::invokeMethod(CtlItem(box, 2003), "click");
    EXPECT_EQ(folder->text(), "/srv/ablage/");
    QMetaObject::invokeMethod(CtlItem(box, IDOK), "click");
  });
  ASSERT_EQ(answers.asked.size(), 2u);
  EXPECT_EQ(answers.asked[0].kind, CtlAsk::Folder);
  EXPECT_EQ(answers.asked[0].text, "Ablage");
  EXPECT_EQ(answers.asked[0].path, "/var/spool/fx/");
  EXPECT_EQ(answers.asked[1].path.toStdString() + "/", SysProgramFolder());  // the current folder
  EXPECT_EQ(Value("folder"), "/srv/ablage/");
}

// ------------------------------------------------------------ rules pane

class RulesPane : public Gui {
 protected:
  static inline std::atomic<int32_t> now_{0};
  static int32_t Now() { return now_.load(); }
  void SetUp() override {
    now_ = 1700000000;
    GuiRulesSetClock(Now);
  }
  void TearDown() override {
    Gui::TearDown();
    GuiRulesSetClock(nullptr);
  }
  static QWidget* Pane() { return GuiGetMainWindow()->findChild<QWidget*>("zuva_rules_dialog"); }
  static QWidget* Item(int id) { return CtlItem(Pane(), id); }
  static QAbstractItemModel* Rules() { return static_cast<QTreeView*>(Item(123))->model(); }
  static void Show() {
    GuiCommand(919);
    ASSERT_TRUE(PumpUntil([] { return Pane()->isVisible(); }));
    CtlPumpMessages(nullptr);
  }
  // A choice of a drop list as the user makes it.
  static void Choose(int id, const char* text) {
    auto* c = static_cast<QComboBox*>(Item(id));
    const int i = c->findText(QString::fromUtf8(text));
    ASSERT_GE(i, 0) << text;
    c->setCurrentIndex(i);
    emit c->activated(i);
  }
  static bool Toggle(int row, bool on) {
    return Rules()->setData(Rules()->index(row, 0), on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
  }
  static uint32_t Flags(int row) { return Word(RuleGet(row)->flags); }
  static std::string Profile() { return zt::ReadFile(zt::ServerProfilePath()); }
};

// The pane's save timer looks once a second: a change is written ten
// seconds (of its clock) after the last one, and the rule takes a call once
// dialog handling starts; its check box still toggles it meanwhile.
TEST_F(RulesPane, AnAddedRuleIsSavedTenSecondsAfterTheLastChangeAndTakesACall) {
  WriteProfile("[main]\r\n");
  ASSERT_TRUE(server_.Start({}));
  Start();
  ASSERT_TRUE(WaitServerShown(true));
  Show();
  const int n = RuleCount();  // the server adds a rule for each internal module
  EXPECT_EQ(Item(123)->geometry(), QRect(266, 0, Pane()->width() - 276, Pane()->height() - 10));
  EXPECT_FALSE(Item(43)->isEnabled());
  Choose(3, "Demo Dialog");
  EXPECT_TRUE(Item(43)->isEnabled());
  QTest::keyClicks(Item(52), "0*=10*");
  QMetaObject::invokeMethod(Item(43), "click");
  ASSERT_EQ(RuleCount(), n + 1);
  EXPECT_EQ(Rules()->data(Rules()->index(n, 0)).toString(), "Demo Dialog");
  EXPECT_EQ(Rules()->data(Rules()->index(n, 4)).toString(), "0*=10*");
  EXPECT_EQ(Rules()->data(Rules()->index(n, 0), Qt::UserRole).toInt(), 1);
  EXPECT_TRUE(static_cast<QTreeView*>(Item(123))->selectionModel()->isRowSelected(n, {}));
  const int32_t changed = now_;
  now_ = changed + 8;
  QTest::qWait(2000);  // the timer looks at least once
  EXPECT_EQ(Profile().find("name=Demo Dialog"), std::string::npos) << Profile();
  now_ = changed + 12;
  ASSERT_TRUE(PumpUntil([] { return Profile().find("name=Demo Dialog") != std::string::npos; })) << Profile();
  const std::string profile = Profile(), head = "[script0" + std::to_string(n) + "]";
  const size_t at = profile.find(head);
  ASSERT_NE(at, std::string::npos) << profile;
  const std::string section = profile.substr(at, profile.find("\n[", at) - at);
  EXPECT_NE(section.find("name=Demo Dialog"), std::string::npos) << section;
  EXPECT_NE(section.find("target=0*=10*"), std::string::npos) << section;

  zt::ScriptedAnswers answers;
  GuiCommand(910);
  ASSERT_TRUE(server_.WaitLog("dialog module started", 30000)) << server_.Log();
  ASSERT_TRUE(PumpUntil([] { return ProcInfoDialogsActive() != 0; }));
  SimLineDriver line;
  ASSERT_TRUE(line.Connect(SimLineDriver::DefaultPath(), 10000));
  ASSERT_EQ(line.Command("timing 200 200").substr(0, 2), "ok");
  GuiCommand(916);
  auto* dialogs = static_cast<QTreeWidget*>(CtlItem(GuiGetMainWindow()->findChild<QWidget*>("zuva_stat_dialog"), 1));
  const std::string answer = line.Command("ring 1 0301 0123");
  ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
  ASSERT_TRUE(PumpUntil([&] { return dialogs->topLevelItemCount() == 1; })) << server_.Log();
  EXPECT_EQ(dialogs->topLevelItem(0)->text(0), "Demo Dialog");
  EXPECT_EQ(dialogs->topLevelItem(0)->text(4), "10123");
  line.Command("hangup " + answer.substr(3));

  Show();
  ASSERT_EQ(Flags(n) & 0x100, 0x100u);
  ASSERT_TRUE(Toggle(n, false));
  EXPECT_EQ(Flags(n) & 0x100, 0u);
  EXPECT_EQ(Rules()->data(Rules()->index(n, 0), Qt::UserRole).toInt(), 0);
  ASSERT_TRUE(Toggle(n, true));
  EXPECT_EQ(Flags(n) & 0x100, 0x100u);
  // the order and the editor stay locked while dialogs run
  QTest::mouseClick(static_cast<QTreeView*>(Item(123))->viewport(), Qt::LeftButton, {},
                    static_cast<QTreeView*>(Item(123))->visualRect(Rules()->index(n, 1)).center());
  EXPECT_FALSE(Item(42)->isEnabled());
  EXPECT_FALSE(Item(44)->isEnabled());
  EXPECT_FALSE(Item(52)->isEnabled());
}

// A rule whose module is missing has no check box and refuses a toggle; an
// internal rule keeps its module, cannot be deleted or duplicated and shows
// one instance at most.
TEST_F(RulesPane, MissingModuleAndInternalRules) {
  WriteProfile(
      "[main]\r\n"
      "[script00]\r\nname=Fehlt\r\nflags=268436224\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\n"
      "[script01]\r\nname=(intern) Weiterleitung\r\nflags=8976\r\nstartTime=0\r\nendTime=1440\r\nweekDayMask=127\r\n"
      "fOnce=0\r\ndsn=Kunden\r\n");
  const std::string odbc = zt::Root() + "/lib/ZUVABOX/odbc";
  zt::Shell("mkdir -p " + Quote(odbc));
  zt::WriteFile(odbc + "/odbcinst.ini", "[SQLite3]\nDriver=libsqlite3odbc.so\n");
  zt::WriteFile(odbc + "/odbc.ini", "[Kunden]\nDriver=SQLite3\n");
  Start();
  Show();
  ASSERT_GE(RuleCount(), 2);
  EXPECT_FALSE(Rules()->data(Rules()->index(0, 0), Qt::CheckStateRole).isValid());
  EXPECT_FALSE(Rules()->flags(Rules()->index(0, 0)) & Qt::ItemIsUserCheckable);
  EXPECT_FALSE(Toggle(0, false));
  EXPECT_EQ(Flags(0), 0x10000300u);
  EXPECT_EQ(Rules()->data(Rules()->index(0, 0), Qt::ForegroundRole).value<QColor>(), CtlColorRef(0x808080));
  EXPECT_EQ(Rules()->data(Rules()->index(1, 0), Qt::BackgroundRole).value<QColor>(), CtlColorRef(0xDCDCDC));

  auto* list = static_cast<QTreeView*>(Item(123));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(Rules()->index(1, 1)).center());
  EXPECT_TRUE(static_cast<QCheckBox*>(Item(53))->isChecked());
  EXPECT_FALSE(Item(3)->isEnabled());
  EXPECT_FALSE(Item(42)->isEnabled());
  EXPECT_FALSE(Item(44)->isEnabled());
  EXPECT_TRUE(Item(40)->isEnabled());
  // the profile keeps 31 characters of a secret
  auto* password = static_cast<QLineEdit*>(Item(62));
  ASSERT_TRUE(password->isEnabled());
  QTest::keyClicks(password, QString(40, 'x'));
  EXPECT_EQ(password->text(), QString(31, 'x'));
  EXPECT_STREQ(RuleGet(1)->dsnpass, std::string(31, 'x').c_str());

  // the internal choice of a new rule: forwarding with its own flags
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(5, list->viewport()->height() - 5));
  const int n = RuleCount();
  Choose(3, "(intern) Anrufumleitung");
  QMetaObject::invokeMethod(Item(43), "click");
  ASSERT_EQ(RuleCount(), n + 1);
  EXPECT_EQ(Flags(n), 0xE1700u);
  bool redirect = false;
  for (QLabel* l : Pane()->findChildren<QLabel*>()) redirect |= l->text() == "Leite Verbindungen um auf";
  EXPECT_TRUE(redirect);
}

// Moving, duplicating and deleting act on the selected rule and the
// selection follows it; deleting asks first.
TEST_F(RulesPane, OrderDuplicateAndDeleteFollowTheSelection) {
  WriteProfile(
      "[main]\r\n"
      "[script00]\r\nname=Demo Dialog\r\nflags=131840\r\nendTime=1440\r\nweekDayMask=127\r\ntarget=a\r\n"
      "[script01]\r\nname=Demo Dialog\r\nflags=131840\r\nendTime=1440\r\nweekDayMask=127\r\ntarget=b\r\n");
  Start();
  Show();
  const int n = RuleCount();
  ASSERT_GE(n, 2);
  auto* list = static_cast<QTreeView*>(Item(123));
  auto target = [](int row) { return std::string(RuleGet(row)->target); };
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(Rules()->index(1, 1)).center());
  EXPECT_TRUE(Item(40)->isEnabled());
  QMetaObject::invokeMethod(Item(40), "click");
  EXPECT_EQ(target(0) + target(1), "ba");
  EXPECT_TRUE(list->selectionModel()->isRowSelected(0, {}));
  EXPECT_EQ(static_cast<QLineEdit*>(Item(52))->text(), "b");
  EXPECT_FALSE(Item(40)->isEnabled());
  QMetaObject::invokeMethod(Item(44), "click");
  ASSERT_EQ(RuleCount(), n + 1);
  EXPECT_EQ(target(0) + target(1) + target(2), "bba");

  zt::ScriptedAnswers answers;
  answers.script = {{IDCANCEL, {}}, {IDOK, {}}};
  QMetaObject::invokeMethod(Item(42), "click");
  EXPECT_EQ(RuleCount(), n + 1);
  ASSERT_EQ(answers.asked.size(), 1u);
  EXPECT_EQ(answers.asked[0].caption, QString::fromUtf8("Regel löschen"));
  EXPECT_EQ(answers.asked[0].text, QString::fromUtf8("Wollen Sie diese Regel wirklich löschen?"));
  EXPECT_EQ(answers.asked[0].type, unsigned(MB_ICONQUESTION | MB_OKCANCEL));
  QMetaObject::invokeMethod(Item(42), "click");
  ASSERT_EQ(RuleCount(), n);
  EXPECT_EQ(target(0) + target(1), "ba");
  EXPECT_TRUE(list->selectionModel()->isRowSelected(0, {}));
}

// A window over midnight stays as it is when the rule moves and is saved
// (the editor is written back after every command).
TEST_F(RulesPane, ANightWindowSurvivesAMoveAndTheSave) {
  WriteProfile(
      "[main]\r\n"
      "[script00]\r\nname=Demo Dialog\r\nflags=131840\r\nendTime=1440\r\nweekDayMask=127\r\ntarget=a\r\n"
      "[script01]\r\nname=Demo Dialog\r\nflags=131840\r\nstartTime=1380\r\nendTime=60\r\nweekDayMask=127\r\n"
      "target=b\r\n");
  Start();
  Show();
  ASSERT_GE(RuleCount(), 2);
  auto* list = static_cast<QTreeView*>(Item(123));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(Rules()->index(1, 1)).center());
  QMetaObject::invokeMethod(Item(40), "click");
  ASSERT_STREQ(RuleGet(0)->target, "b");
  EXPECT_EQ(RuleGet(0)->startTime, 1380);
  EXPECT_EQ(RuleGet(0)->endTime, 60);
  now_ = now_ + 12;
  ASSERT_TRUE(PumpUntil([] { return Profile().find("target=a") > Profile().find("target=b"); })) << Profile();
  const std::string profile = Profile();
  const size_t at = profile.find("[script00]");
  ASSERT_NE(at, std::string::npos) << profile;
  const std::string section = profile.substr(at, profile.find("\n[", at) - at);
  EXPECT_NE(section.find("startTime=1380"), std::string::npos) << section;
  EXPECT_NE(section.find("endTime=60\r"), std::string::npos) << section;
}

// The directory profile list names each profile from the profile, also
// where no directory mirror runs.
TEST_F(RulesPane, DirectoryProfilesShowTheirNames) {
  WriteProfile(
      "[main]\r\n[ad00]\r\nname=Zentrale\r\nenabled=yes\r\n[ad02]\r\nname=Filiale\r\nenabled=no\r\n"
      "[ad03]\r\nenabled=yes\r\n");
  Start();
  Show();
  auto* c = static_cast<QComboBox*>(Item(70));
  c->showPopup();
  c->hidePopup();
  ASSERT_EQ(c->count(), 9);
  const char* const want[] = {"Standardprofil verwenden", "Zentrale",     "AD-Profil #2 (inaktiv)",
                              "Filiale (inaktiv)",        "AD-Profil #4", "AD-Profil #5 (inaktiv)"};
  for (int i = 0; i < int(std::size(want)); i++) EXPECT_EQ(c->itemText(i).toStdString(), want[i]) << i;
}

}  // namespace

// The configuration pages against the real server: what a control writes,
// and which changes make the server restart a service when a page is left.
class ConfigPages : public Gui {
 protected:
  void TearDown() override {
    GuiConfigSetUrlLauncher({});
    CtlSetAnswerer({});
    HttpSetApiLibraryHidden(0);
    Gui::TearDown();
  }
  // Starts the server and the GUI and shows the configuration pane.
  void StartWithServer(const std::string& profile = "[main]\r\n") {
    WriteProfile(profile);
    ASSERT_TRUE(server_.Start({}));
    Start({"/e"});
    ASSERT_TRUE(WaitServerShown(true));
    ShowPane();
  }
  // The pane learns that it shows through a queued call.
  static void ShowPane() {
    GuiCommand(913);
    CtlPumpMessages(nullptr);
  }
  static QTabWidget* Tabs() {
    return static_cast<QTabWidget*>(CtlItem(GuiGetMainWindow()->findChild<QWidget*>("zuva_config_dialog"), 10));
  }
  static QWidget* Page(const char* className) { return GuiGetMainWindow()->findChild<QWidget*>(className); }
  static void Show(const char* className) { Tabs()->setCurrentWidget(Page(className)); }
  static std::string Key(const char* section, const char* key) {
    char out[256] = "";
    return ProfileGetString(section, key, out, sizeof out);
  }
  static void Type(QWidget* page, int id, const char* text) {
    auto* e = static_cast<QLineEdit*>(CtlItem(page, id));
    e->setFocus();
    QTest::keyClicks(e, QString::fromUtf8(text));
  }
  static void Click(QWidget* page, int id) { static_cast<QAbstractButton*>(CtlItem(page, id))->click(); }
  // The GUI's own log (the server's is server_.Log()).
  static int GuiLogCount(const std::string& line) {
    char path[1024];
    LogGetPath(path, sizeof path, nullptr);
    const std::string log = zt::ReadFile(path);
    int n = 0;
    for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) n++;
    return n;
  }
};

TEST_F(ConfigPages, OnlyTheMailBoxesOnTopRestartTheSmtpInterface) {
  zt::Shell("mkdir -p " + Quote(zt::Root() + "/mailout"));
  StartWithServer("[smtp]\r\noutpath=" + zt::Root() + "/mailout\r\n");
  QWidget* mail = Page("zuva_config_mail_dialog");
  Show("zuva_config_mail_dialog");
  Type(mail, 21, "relay.example");
  Show("zuva_config_web_dialog");
  EXPECT_EQ(Key("smtp", "mailer"), "relay.example");
  EXPECT_EQ(GuiLogCount("SMTP module config changed"), 0);

  Show("zuva_config_mail_dialog");
  Click(mail, 12);
  EXPECT_EQ(Key("smtp", "online"), "yes");
  Show("zuva_config_web_dialog");
  Show("zuva_config_mail_dialog");
  Show("zuva_config_web_dialog");
  EXPECT_EQ(GuiLogCount("SMTP module config changed"), 1);
  EXPECT_EQ(server_.Count("SMTP interface started"), 1) << server_.Log();

  // switching host profiles and back loads them: no change to apply
  QWidget* web = Page("zuva_config_web_dialog");
  Click(web, 101);
  EXPECT_EQ(CtlItem(web, 101)->font(), CtlAltFont());
  EXPECT_EQ(CtlItem(web, 100)->font(), CtlFont());
  Click(web, 100);
  Show("zuva_config_ad_dialog");
  EXPECT_EQ(GuiLogCount("HTTP module config changed"), 0);
}

TEST_F(ConfigPages, ADirectoryEditRestartsTheDirectoryMirror) {
  StartWithServer();
  QWidget* ad = Page("zuva_config_ad_dialog");
  Show("zuva_config_ad_dialog");
  Type(ad, 24, "dc=example");
  EXPECT_EQ(Key("ad00", "base"), "dc=example");
  GuiCommand(921);  // leaving the pane leaves its page
  CtlPumpMessages(nullptr);
  EXPECT_EQ(GuiLogCount("AD module config changed"), 1);
  EXPECT_EQ(server_.Count("Active Directory interface stopped"), 1) << server_.Log();
  EXPECT_GE(server_.Count("Active Directory interface started"), 2) << server_.Log();
}

TEST_F(ConfigPages, LocalOnlyBoxWritesAcceptAllInverted) {
  WriteProfile("[smtpd]\r\nacceptAll=yes\r\nsecure=no\r\n");
  Start();
  ShowPane();
  QWidget* mail = Page("zuva_config_mail_dialog");
  EXPECT_FALSE(CtlIsChecked(CtlItem(mail, 54)));
  for (const char* expected : {"no", "yes"}) {
    Click(mail, 54);
    EXPECT_EQ(Key("smtpd", "acceptAll"), expected);
  }
  EXPECT_EQ(Key("smtpd", "secure"), "no");
}

TEST_F(ConfigPages, ServerApiRowsOnlyWithItsVersionTwo) {
  for (int hidden : {0, 1}) {
    SCOPED_TRACE(hidden);
    HttpSetApiLibraryHidden(hidden);
    WriteProfile("[http00]\r\nserverType=1\r\n");
    Start({"/e"});
    QWidget* web = Page("zuva_config_web_dialog");
    for (int id : {17, 18, 16}) EXPECT_EQ(CtlItem(web, id) != nullptr, hidden == 0) << id;
    if (!hidden) {
      EXPECT_TRUE(CtlItem(web, 18)->isEnabled());
    }
    GuiShutdown();
    started_ = false;
  }
}

TEST_F(ConfigPages, TestenOpensTheHostsAddressOrSaysTheServerIsDown) {
  std::vector<QString> urls, boxes;
  GuiConfigSetUrlLauncher([&](const QString& url) { urls.push_back(url); });
  CtlSetAnswerer([&](const CtlAsk& ask) {
    boxes.push_back(ask.caption + "|" + ask.text);
    return CtlAnswer{IDOK, {}};
  });
  WriteProfile("[http00]\r\nusessl=yes\r\nport=443\r\n");
  Start();
  ShowPane();
  QWidget* web = Page("zuva_config_web_dialog");
  Show("zuva_config_web_dialog");
  Click(web, 25);
  EXPECT_EQ(boxes, std::vector<QString>{"Webserver-Test|Der ZUVABOX-Server ist nicht aktiv."});
  EXPECT_TRUE(urls.empty());

  WriteProfile("[http00]\r\nusessl=yes\r\nport=443\r\n");
  ASSERT_TRUE(server_.Start({}));
  ASSERT_TRUE(WaitServerShown(true));
  Click(web, 25);
  EXPECT_EQ(urls, std::vector<QString>{"https://127.0.0.1:443/"});
}

TEST_F(ConfigPages, KonfigurationTestenRunsTheMailTestWithThePageAsOwner) {
  Start({"/e"});
  ShowPane();
  Show("zuva_config_mail_dialog");
  QWidget* page = Page("zuva_config_mail_dialog");
  auto* button = static_cast<QPushButton*>(CtlItem(page, 40));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Konfiguration testen");
  ProfileSetString("smtp", "from", "");
  zt::ScriptedAnswers answers;
  button->click();
  ASSERT_EQ(answers.asked.size(), 1u);
  EXPECT_EQ(answers.asked[0].caption, "E-Mail-Test");
  EXPECT_EQ(answers.asked[0].text, "Bitte geben Sie eine Absendeadresse an.");
  EXPECT_TRUE(page->isEnabled());
}

// The window manager closes the main window while the e-mail test waits for
// a relay that never greets: the wait ends before the session does, no box
// is shown, and the program's event loop ends. The page that ran the test
// is gone with the window (AddressSanitizer).
TEST_F(ConfigPages, ClosingTheMainWindowEndsTheMailTestsWaitAndTheProgram) {
  int relay = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(relay, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(relay, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(relay, 4), 0);
  ASSERT_EQ(getsockname(relay, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const std::string out = zt::Root() + "/mailout/";
  zt::Shell("mkdir -p " + Quote(out));
  WriteProfile("[smtp]\r\nfrom=box@example.org\r\nmailer=127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
               "\r\noutpath=" + out + "\r\n");
  Start({"/e"});
  ShowPane();
  Show("zuva_config_mail_dialog");
  QPointer<QWidget> page = Page("zuva_config_mail_dialog");
  zt::ScriptedAnswers answers;
  // Without accepting, the relay is silent; closing it (a while after the
  // main window, or at last after a minute) resets the session.
  std::atomic<int> relayFd{relay};
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    for (int i = 0; i < 600 && !closed; i++) usleep(100 * 1000);
    if (closed) usleep(5000 * 1000);
    if (int fd = relayFd.exchange(-1); fd >= 0) close(fd);
  });
  bool stuck = false, relayHeldWhenWaitEnded = false;
  QTimer watcher;
  watcher.setInterval(20);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    QWidget* wait = TopLevel("zuva_wait_window");
    if (closed || !wait) return;
    QObject::connect(wait->windowHandle(), &QWindow::visibleChanged, &watcher, [&](bool visible) {
      if (!visible) relayHeldWhenWaitEnded = relayFd >= 0;
    });
    closed = true;
    GuiGetMainWindow()->close();
  });
  watcher.start();
  QTimer::singleShot(0, &watcher, [&] { static_cast<QPushButton*>(CtlItem(page, 40))->click(); });
  QTimer::singleShot(90000, &watcher, [&] {
    stuck = true;
    QApplication::quit();
  });
  QApplication::exec();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(stuck);
  EXPECT_TRUE(relayHeldWhenWaitEnded);
  EXPECT_TRUE(answers.asked.empty()) << answers.asked.size();
  EXPECT_TRUE(page.isNull());
}

TEST_F(ConfigPages, PasswordEditsRefuseA32ndCharacterAndTextsFit) {
  Start({"/e"});
  ShowPane();
  const std::string forty(40, 'p');
  for (auto [page, id] : {std::pair{"zuva_config_mail_dialog", 23}, {"zuva_config_ad_dialog", 27}}) {
    SCOPED_TRACE(page);
    Show(page);
    Type(Page(page), id, forty.c_str());
    EXPECT_EQ(static_cast<QLineEdit*>(CtlItem(Page(page), id))->text().size(), 31);
  }
  for (const char* page : {"zuva_config_mail_dialog", "zuva_config_web_dialog", "zuva_config_ad_dialog",
                           "zuva_config_ext_dialog"}) {
    SCOPED_TRACE(page);
    for (QCheckBox* b : Page(page)->findChildren<QCheckBox*>())
      EXPECT_LE(b->sizeHint().width(), b->width()) << b->text().toStdString();
    for (QPushButton* b : Page(page)->findChildren<QPushButton*>())
      EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()) + 6, b->width()) << b->text().toStdString();
    for (QLabel* l : Page(page)->findChildren<QLabel*>())
      EXPECT_LE(l->sizeHint().width(), l->width()) << l->text().toStdString();
  }
}
