// mainwindow.cpp - start-up, single instance, the main window, its toolbar
// and the server-control commands (see gui.h).
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMoveEvent>
#include <QWheelEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/crash.h"
#include "common/files.h"
#include "common/gui/ctl.h"
#include "common/gui/waitwindow.h"
#include "common/log.h"
#include "common/logsnapshot.h"
#include "common/process.h"
#include "common/procinfo.h"
#include "common/profile.h"
#include "common/strings.h"
#include "gui/gui.h"
#include "gui/panes.h"
#include "platform/ipc/ipc.h"
#include "server/plugins.h"
#include "server/rules.h"

namespace {

// Every instance opens the lock under this same name; who holds it is the running instance.
const char kMutexName[] = "Global\\zuva_gui_mutex";
const char kSocketName[] = "zuva_gui.sock";

// The order is the order on screen from left to right. A separator has command 0 and its width in
// the first field, and all entries start with the framed bit set.
ToolbarButton g_toolbar[GUI_TOOLBAR_ENTRIES] = {
    {311, 312, GUI_CMD_SERVER, "Server", "Serverstatus", 1, nullptr},
    {309, 0, GUI_CMD_START_SERVER, "Starten", "Server starten", 1, nullptr},
    {310, 0, GUI_CMD_STOP_SERVER, "Stoppen", "Server stoppen", 1, nullptr},
    {16, 0, 0, nullptr, nullptr, 1, nullptr},
    {305, 313, GUI_CMD_DIALOGS, "Dialoge", "Dialogstatistik", 1, nullptr},
    {300, 0, GUI_CMD_START_DIALOGS, "Starten", "Dialoge starten", 1, nullptr},
    {301, 0, GUI_CMD_STOP_DIALOGS, "Stoppen", "Dialoge stoppen", 1, nullptr},
    {16, 0, 0, nullptr, nullptr, 1, nullptr},
    {306, 0, GUI_CMD_RULES, "Regeln", "Dialogregeln einstellen", 1, nullptr},
    {302, 0, GUI_CMD_CONFIG, "Config", "Konfiguration", 1, nullptr},
    {308, 0, GUI_CMD_INFO, "Info", "Systemübersicht", 1, nullptr},
};

class MainWindow;

// Everything from GuiStartup to GuiShutdown.
struct GuiState {
  // The QPointers become null by themselves when Qt deletes the object, which happens to the main
  // window and its children as soon as it is closed.
  QPointer<MainWindow> main;
  QPointer<QWidget> toolbar;
  QPointer<QWidget> panes[5];  // status, dialogs, config, rules, overview
  QPointer<QWidget> current;
  int currentId = -1;
  // Built by the first GuiUpdateTitle and kept until GuiShutdown, so it shows the watchdog state
  // of that moment.
  QString titlePrefix;
  IpcMutex instance{};
  bool instanceHeld = false;
  QPointer<QLocalServer> raiseServer;
  QPointer<QTimer> lookup;
  // Set while GuiRequest waits for its worker; it keeps GuiLookupServer from exchanging the
  // current entry under the worker.
  bool inRequest = false;
};
GuiState& G() {
  static GuiState s;
  return s;
}

// Boxes that a request's worker asks for, shown by the GUI thread.
struct PendingBoxes {
  std::mutex lock;
  std::deque<std::pair<std::string, std::string>> boxes;
  // Written once in GuiStartup before the message hook is installed, so the hook can compare
  // against it from either thread.
  std::thread::id gui;
};
PendingBoxes& Boxes() {
  static PendingBoxes b;
  return b;
}

// Shows the queued boxes one after the other, on the GUI thread only. The lock is released before
// each box opens: a box waits for the user, and a worker adding another message must not be
// blocked that long.
void ShowPendingBoxes() {
  for (;;) {
    std::pair<std::string, std::string> box;
    {
      std::lock_guard<std::mutex> l(Boxes().lock);
      if (Boxes().boxes.empty()) return;
      box = Boxes().boxes.front();
      Boxes().boxes.pop_front();
    }
    CtlMessageBox(MB_OK | MB_ICONERROR, box.second.c_str(), "%s", box.first.c_str());
  }
}

// The socket server goes first, while the lock is still held. Deleting it removes the socket file,
// and after the unlock that path may already belong to the next instance. Calling this without a
// held lock is harmless.
void ReleaseInstance() {
  GuiState& g = G();
  if (g.raiseServer) delete g.raiseServer.data();
  if (g.instanceHeld) {
    IpcMutexUnlock(&g.instance);
    IpcMutexClose(&g.instance);
    g.instanceHeld = false;
  }
}

// May be called on either thread. On the GUI thread the box is shown at once; a worker only queues
// its text, and the poll timer in GuiRequest shows it.
void MessageHook(const char* text, const char* caption) {
  {
    std::lock_guard<std::mutex> l(Boxes().lock);
    Boxes().boxes.emplace_back(text ? text : "", caption ? caption : "");
    // The inner block ends before ShowPendingBoxes is called, because that function takes the same
    // mutex, which is not recursive.
    if (std::this_thread::get_id() != Boxes().gui) return;
  }
  ShowPendingBoxes();
}

// The main window's X11 id for the server entry's window field (0 on
// other platforms).
uint32_t NativeWindowId(QWidget* w) {
  if (!w || QGuiApplication::platformName() != "xcb") return 0;
  return static_cast<uint32_t>(w->winId());
}

// The pane area lies below the toolbar with a gap of 5. With a text height of 17 the toolbar is 32
// + 17 + 12 + 4 = 65 high, so the panes start at 70 and are 530 high.
QRect PaneRect() {
  int top = G().toolbar ? G().toolbar->height() + 5 : 0;
  return QRect(0, top, 800, 600 - top);
}

// The sample has a capital and a descender, so the height covers both.
int TextHeight() { return QFontMetrics(CtlFont()).boundingRect("Mg").height(); }

// A toolbar button drawn from its table entry.
class ToolButton : public QToolButton {
 public:
  ToolButton(QWidget* parent, ToolbarButton* entry) : QToolButton(parent), entry_(entry) {
    setProperty("commandId", entry->command);
    setObjectName(QString::number(entry->command));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setIconSize(QSize(32, 32));
    setAutoRaise(true);
    setText(QString::fromUtf8(entry->text));
    setIcon(CtlLoadIcon(entry->icon));
    setFont(CtlFont());
    setAttribute(Qt::WA_Hover);
    // Registers the button in the table, through which GuiUpdateToolbar enables it and changes its
    // tool tip.
    entry_->button = this;
  }
  // The table outlives the window: a closed main window leaves no button
  // behind for GuiUpdateToolbar.
  ~ToolButton() override {
    // The comparison keeps an old button from clearing the entry when a newer one has already
    // registered itself there.
    if (entry_->button == this) entry_->button = nullptr;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    bool framed = entry_->drawFlags & 1;
    bool hot = underMouse() && isEnabled();
    bool current = entry_->command == G().currentId;
    // Moving the edges in by half a pixel puts the one-pixel outline on pixel centres, where
    // antialiasing keeps it sharp.
    QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.fillRect(rect(), CtlFaceColor());
    // The current pane's button wins over the mouse: it keeps its white face even when hovered.
    if (framed && current) {
      p.setPen(Qt::black);
      p.setBrush(Qt::white);
      p.drawRoundedRect(r, 2.5, 2.5);
    } else if (framed && hot) {
      p.setPen(CtlColorRef(isDown() ? 0xFF0000 : 0xFF8080));
      p.setBrush(CtlColorRef(0xFFC0C0));
      p.drawRoundedRect(r, 2.5, 2.5);
    }
    int th = TextHeight();
    // Icon and text are centred as one block, with dy as the space above the icon and below the
    // text. A button 48 wide gets dx = 8.
    int dx = (width() - 32) / 2, dy = (height() - th - 32) / 2;
    int iconId = entry_->altIcon && (entry_->drawFlags & 2) ? entry_->altIcon : entry_->icon;
    QIcon icon = CtlLoadIcon(iconId);
    p.drawPixmap(dx, dy, icon.pixmap(32, 32, isEnabled() ? QIcon::Normal : QIcon::Disabled));
    // White text is used only on the hover face; on the white face of the current button it could
    // not be read.
    QColor color = !isEnabled() ? CtlColorRef(0xA0A0A0) : (framed && hot && !current) ? Qt::white : Qt::black;
    p.setPen(color);
    p.setFont(CtlFont());
    p.drawText(QRect(0, height() - dy - th, width(), th), Qt::AlignHCenter | Qt::AlignBottom, text());
  }

 private:
  ToolbarButton* entry_;
};

// Builds the buttons from the table and places them by hand. Each button's width follows from its
// text, so the font decides how far the row reaches.
QWidget* MakeToolbar(QWidget* parent) {
  QWidget* bar = new QWidget(parent);
  bar->setObjectName("ToolbarWindow32");
  bar->setProperty("ctlId", 900);
  QFontMetrics fm(CtlFont());
  int height = 32 + TextHeight() + 12;
  int x = 0;
  for (ToolbarButton& e : g_toolbar) {
    if (!e.command) {
      // In a separator this field is no icon but the gap in pixels.
      x += e.icon;
      continue;
    }
    ToolButton* b = new ToolButton(bar, &e);
    // At least the icon's 32 pixels plus 16 of margin: a text 20 wide gives 48, one 45 wide gives
    // 61.
    int width = std::max(fm.horizontalAdvance(QString::fromUtf8(e.text)), 32) + 16;
    b->setGeometry(x, 2, width, height);
    b->setToolTip(QString::fromUtf8(e.toolTip));
    QObject::connect(b, &QToolButton::clicked, b, [id = e.command] { GuiCommand(id); });
    x += width;
  }
  bar->setGeometry(0, 0, 800, height + 4);
  // The window manager's menu cannot be extended: the two system commands
  // form the toolbar's context menu.
  bar->setContextMenuPolicy(Qt::ActionsContextMenu);
  QAction* extended = new QAction(QString::fromUtf8("Erweiterte Menüs"), bar);
  extended->setProperty("commandId", GUI_SYS_EXTENDED);
  // The level is read once, here, so GuiParseSwitches must have run before the window is created.
  // In extended mode the action is greyed out.
  extended->setEnabled(CtlGetLevel() == 0);
  QObject::connect(extended, &QAction::triggered, bar, [] { GuiSysCommand(GUI_SYS_EXTENDED); });
  QAction* snapshot = new QAction("Logfile-Snapshot", bar);
  snapshot->setProperty("commandId", GUI_SYS_SNAPSHOT);
  QObject::connect(snapshot, &QAction::triggered, bar, [] { GuiSysCommand(GUI_SYS_SNAPSHOT); });
  bar->addAction(extended);
  bar->addAction(snapshot);
  bar->show();
  return bar;
}

class MainWindow : public QWidget {
 public:
  MainWindow() {
    setObjectName("zuva_main_window");
    // Closing deletes the window, so code that runs a nested event loop has to check its pointer
    // to it afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(CtlLoadIcon(100));
    setFixedSize(800, 600);
    setWindowTitle("ZUVA Dialogmanager");
  }

 protected:
  void moveEvent(QMoveEvent* e) override {
    QWidget::moveEvent(e);
    // Negative coordinates are stored as 0, since each half of the value is unsigned. A window at
    // x = 100, y = 50 is stored as 0x00320064, which GuiCreateMainWindow takes apart again.
    int left = std::max(0, x()), top = std::max(0, y());
    // needs write access to the machine store; without it the place is not kept
    RegSetDword(0, "pos", (static_cast<uint32_t>(top) << 16) | (static_cast<uint32_t>(left) & 0xFFFF));
  }
  void focusInEvent(QFocusEvent* e) override {
    QWidget::focusInEvent(e);
    update();
  }
  // Qt paints the children after this window; asking them again from here
  // would start the next pass at once.
  void paintEvent(QPaintEvent*) override {
    CtlPaintBackground(this, 1);
    GuiUpdateTitle();
  }
  // The wheel goes to the current pane wherever it turns.
  void wheelEvent(QWheelEvent* e) override {
    // A wheel event that the pane ignores travels up to its parent, which is this window. Without
    // the flag it would be sent to the pane again without end.
    static bool passing = false;
    QWidget* pane = G().current;
    if (!pane || passing) return e->ignore();
    passing = true;
    QCoreApplication::sendEvent(pane, e);
    passing = false;
  }
};

void Repaint() {
  if (G().main) G().main->update();
  GuiUpdateToolbar();
  GuiUpdateTitle();
}

// The timer is a child of the main window and ends with it, so no lookup runs after the window is
// gone.
void StartLookup() {
  QTimer* t = new QTimer(G().main);
  t->setInterval(200);
  QObject::connect(t, &QTimer::timeout, t, [] { GuiLookupServer(); });
  t->start();
  G().lookup = t;
}

// The indexes match the order in which GuiCreateMainWindow fills the panes. An id without a pane
// leaves the pointer null, which ChangeClient reports in a box.
void ShowPane(int id) {
  QWidget* pane = nullptr;
  switch (id) {
    case GUI_CMD_SERVER: pane = G().panes[0]; break;
    case GUI_CMD_DIALOGS: pane = G().panes[1]; break;
    case GUI_CMD_CONFIG: pane = G().panes[2]; break;
    case GUI_CMD_RULES: pane = G().panes[3]; break;
    case GUI_CMD_INFO: pane = G().panes[4]; break;
  }
  ChangeClient(id, pane);
}

// Whether the main window is still open. The window manager closes it also
// while it is disabled; Qt deletes it once control is back in an event loop.
bool MainOpen(const QPointer<MainWindow>& main) { return main && main->isVisible(); }

// Asks for a reason, then pauses dialog handling and waits until no dialog is active before it
// sends the stop. With no active dialog the pause and the wait are skipped.
void StopDialogs() {
  ShowPane(GUI_CMD_SERVER);
  // The box, the wait loop and the requests all run events in which the window can be closed and
  // deleted, hence the guarded pointer.
  QPointer<MainWindow> main = G().main;
  if (main) main->setEnabled(false);
  if (GuiAskShutdownReason(main)) {
    if (ProcInfoGetCounter(0) != 0) {
      WaitWindow wait =
          WaitWindowShow("Dialoge aktiv", "Es sind Dialoge aktiv.\nWarte auf das Beenden aller Dialoge ...", 1);
      // The main window is already disabled, so GuiRequest finds it so and leaves it disabled for
      // the wait that follows.
      GuiRequest(PROCINFO_CMD_PAUSE_DIALOGS);
      // A closed main window ends the wait, and with it the program: the
      // calls run on, and dialog handling stays paused.
      while (WaitWindowExists(wait) && MainOpen(main)) {
        CtlPumpMessages(WaitWindowWidget(wait));
        if (ProcInfoGetCounter(0) == 0) break;
      }
      WaitWindowClose(wait);
    }
    if (!MainOpen(main)) return;
    GuiRequest(PROCINFO_CMD_STOP_DIALOGS);
  }
  if (main) main->setEnabled(true);
}

// Asks for a description, creates the snapshot and copies it to a place the user picks. Cancelling
// either dialog ends it without a copy.
void Snapshot() {
  // One buffer serves both ways: the prompt goes in as Latin-1 and the typed text comes back in
  // its place.
  char text[4096];
  StrLCpy(text,
          "Geben Sie hier relevante Informationen zu den Logdateien ein, insbesondere Name, Systemdaten und eine "
          "n\xE4here Beschreibung.",
          sizeof text);
  if (!GuiTextInputBox(G().main, "Logfile-Snapshot erzeugen", text, sizeof text)) return;
  char path[ZUVA_MAX_PATH];
  if (!SysCreateLogSnapshot(path, sizeof path, text)) return;
  char target[ZUVA_MAX_PATH];
  // The save dialog starts with the snapshot's own path as its proposal.
  StrLCpy(target, path, sizeof target);
  if (!CtlSaveFileDialog(G().main, "Snapshot speichern", "*.zip", target, sizeof target)) return;
  QString to = QString::fromLocal8Bit(target);
  // A relative name is taken from the program folder, which GuiStartup also makes the working
  // directory.
  if (!to.startsWith('/')) to = QString::fromLocal8Bit(SysProgramFolder()) + to;
  QString from = QString::fromLocal8Bit(path);
  // Must come before the remove below: if the user keeps the proposed path, source and target are
  // one file, and removing it would delete the snapshot.
  if (to == from) return;
  QFile::remove(to);  // an existing file is overwritten
  if (!QFile::copy(from, to)) LogWrite("error: can't copy the snapshot to %s", to.toLocal8Bit().constData());
}

}  // namespace

ToolbarButton* GuiToolbarTable() { return g_toolbar; }

namespace {
// A command that is not in the table yields the first entry, so callers should pass only commands
// the table has.
ToolbarButton& Entry(int command) {
  for (ToolbarButton& e : g_toolbar)
    if (e.command == command) return e;
  return g_toolbar[0];
}
}  // namespace

// Only the character after the dash or slash counts, so "/e" and "-extended" both switch the
// level. A lone "-" is logged as an unknown switch, and "file.txt" as an extra argument.
void GuiParseSwitches(const QStringList& args) {
  for (const QString& a : args) {
    QByteArray item = a.toLatin1();
    if (!item.startsWith('-') && !item.startsWith('/')) {
      LogWrite("extra command argument '%s'", item.constData());
    } else if (item.size() > 1 && item[1] == 'e') {
      CtlSetCurrentLevel(1);
    } else {
      LogWrite("unknown command switch '%s'", item.constData());
    }
  }
}

// Whoever gets the lock also listens on a local socket, through which later instances ask it to
// come forward. Calling it again while the lock is held just returns 1.
int GuiClaimInstance() {
  GuiState& g = G();
  if (g.instanceHeld) return 1;
  if (!IpcMutexOpen(&g.instance, kMutexName)) return 1;  // no lock to be had: run alone
  // An instance that restarts itself ends within 500 ms.
  if (!IpcMutexLock(&g.instance, 500)) {
    IpcMutexClose(&g.instance);
    char folder[ZUVA_MAX_PATH];
    if (SysRuntimeFolder(folder, sizeof folder)) {
      QLocalSocket socket;
      socket.connectToServer(QString::fromLocal8Bit(folder) + "/" + kSocketName);
      // The waits are bounded, so a running instance that does not answer cannot hang this one.
      // The result is 0 either way, because the lock is taken.
      if (socket.waitForConnected(2000)) {
        socket.write("raise\n");
        socket.waitForBytesWritten(2000);
        socket.disconnectFromServer();
      }
    }
    return 0;
  }
  g.instanceHeld = true;
  char folder[ZUVA_MAX_PATH];
  if (SysRuntimeFolder(folder, sizeof folder)) {
    QString path = QString::fromLocal8Bit(folder) + "/" + kSocketName;
    // We hold the instance lock: a socket file left there is stale.
    QLocalServer::removeServer(path);
    QLocalServer* server = new QLocalServer(QCoreApplication::instance());
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // Without the socket the instance still runs; later ones then end without being able to raise
    // it.
    if (server->listen(path)) {
      QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        // One signal may stand for several connections, so all waiting ones are taken.
        while (QLocalSocket* s = server->nextPendingConnection()) {
          QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
          QObject::connect(s, &QLocalSocket::readyRead, s, [s] {
            if (!s->readAll().contains("raise")) return;
            // The main window may not exist yet, or no longer, when a request arrives; it is then
            // dropped.
            if (QWidget* w = G().main) {
              // Only the minimized bit is cleared; the other state bits are kept.
              w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
              w->show();
              w->raise();
              w->activateWindow();
            }
          });
        }
      });
      g.raiseServer = server;
    } else {
      delete server;
    }
  }
  return 1;
}

// The steps depend on each other: the lock comes before the shared tables, and the adapter scan,
// the rules and the switches come before the window whose panes and toolbar use them. Each failure
// undoes what was set up so far.
int GuiStartup(const QStringList& args) {
  CrashCleanupDumps(14, 16);
  CrashInstallHandler(CRASH_FORM_GUI);
  Boxes().gui = std::this_thread::get_id();
  if (!GuiClaimInstance()) return 0;
  if (chdir(SysProgramFolder()) != 0) LogWrite("warning: can't change to %s", SysProgramFolder());
  // Installed before the table is opened, so messages from then on go through the hook.
  ProcInfoSetMessageHook(MessageHook);
  if (!ProcInfoOpen()) {
    CtlMessageBox(MB_ICONERROR, "Initialisierung fehlgeschlagen", "%s",
                  "Der gemeinsame Speicherbereich für die Anwendungen konnte nicht initialisiert werden. \n"
                  "Überprüfen Sie bitte, ob der Systemdienst 'ZUVA Watch' gestartet ist und ob Sie \n"
                  "ausreichende Benutzerrechte besitzen.");
    ProcInfoSetMessageHook(nullptr);
    ReleaseInstance();
    return 0;
  }
  AdapterScan();
  if (RuleLoad(0) < 0) {
    CtlMessageBox(MB_ICONERROR, "Initialisierung fehlgeschlagen", "%s",
                  "Der gemeinsame Speicherbereich für die Dialogdaten konnte nicht initialisiert werden. \n"
                  "Überprüfen Sie bitte, ob der Systemdienst 'ZUVA Watch' gestartet ist und ob Sie \n"
                  "ausreichende Benutzerrechte besitzen.");
    ProcInfoSetMessageHook(nullptr);
    ProcInfoClose();
    ReleaseInstance();
    return 0;
  }
  GuiParseSwitches(args);
  GuiCreateMainWindow(1);
  GuiRepaint();
  LogWrite("application started");
  // Looks for the server at once instead of waiting for the first timer tick.
  GuiLookupServer();
  return 1;
}

// The entry's window field is cleared while the table is still open. The main window goes before
// the rules and the table, since its panes and its lookup timer work with them.
void GuiShutdown() {
  GuiState& g = G();
  if (ProcInfoEntry* e = ProcInfoGetCurrent()) std::atomic_ref<uint32_t>(e->window).store(0);
  ProcInfoSetCurrent(nullptr);
  ProcInfoSetMessageHook(nullptr);
  if (g.main) delete g.main.data();
  RuleUnload();
  ProcInfoClose();
  ReleaseInstance();
  // Back to the initial values, so that another GuiStartup in the same process starts clean: with
  // currentId left at its old value, ChangeClient could take the first pane for the one already
  // shown.
  g.currentId = -1;
  g.titlePrefix.clear();
  for (ToolbarButton& e : g_toolbar) {
    e.drawFlags = 1;
    e.button = nullptr;
  }
  LogWrite("application stopped");
  LogFlushAll();
}

// GuiShutdown runs while the QApplication still exists, because the widgets it deletes must not
// outlive it.
int GuiWinMain(int argc, char** argv) {
  QApplication app(argc, argv);
  CtlInitApp();
  QStringList args;
  for (int i = 1; i < argc; i++) args << QString::fromLocal8Bit(argv[i]);
  if (!GuiStartup(args)) return 0;
  app.exec();
  GuiShutdown();
  return 0;
}

int GuiCreateMainWindow(int show) {
  GuiState& g = G();
  MainWindow* w = new MainWindow;
  g.main = w;
  // "pos": low 16 bits x, high 16 bits y; 0 leaves the place to the window
  // manager; a place off the screen goes to 0 on that axis.
  uint32_t pos = RegGetDword("pos");
  if (pos) {
    // 0x00320064 gives x = 100 and y = 50. Without a primary screen the size is 0, so any positive
    // coordinate becomes 0.
    int x = pos & 0xFFFF, y = pos >> 16;
    QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
    if (x > screen.width()) x = 0;
    if (y > screen.height()) y = 0;
    w->move(x, y);
  }
  // The toolbar has to exist before PaneRect is asked, because its height decides where the panes
  // begin.
  g.toolbar = MakeToolbar(w);
  QRect rect = PaneRect();
  g.panes[0] = GuiCreateStatusPane(w, rect);
  g.panes[1] = GuiCreateDialogsPane(w, rect);
  g.panes[2] = GuiCreateConfigPane(w, rect);
  g.panes[3] = GuiCreateRulesPane(w, rect);
  g.panes[4] = GuiCreateInfoPane(w, rect);
  GuiUpdateTitle();
  ChangeClient(GUI_CMD_SERVER, g.panes[0]);
  GuiUpdateToolbar();
  if (show) {
    w->show();
    w->activateWindow();
  }
  CtlApplyLevel();
  StartLookup();
  return 1;
}

QWidget* GuiGetMainWindow() { return G().main; }

void GuiRepaint() { Repaint(); }

// Derives the buttons' state from the server, the dialogs and the rule store. It runs on most
// lookup ticks, so buttons are repainted only when something they draw has changed.
void GuiUpdateToolbar() {
  int running = ProcInfoServerRunning();
  int active = ProcInfoDialogsActive();
  int rules = RuleStorePresent();
  struct {
    int command;
    bool enabled;
  } table[] = {
      {GUI_CMD_START_SERVER, !running},
      {GUI_CMD_STOP_SERVER, running && !active},
      {GUI_CMD_DIALOGS, running != 0},
      {GUI_CMD_START_DIALOGS, running && !active},
      {GUI_CMD_STOP_DIALOGS, running && active},
      {GUI_CMD_RULES, rules != 0},
      {GUI_CMD_CONFIG, !(running && active)},
  };
  // Packs the two bits of each button into one number for the comparison below: server 3 and
  // dialogs 1 give 3 * 4 + 1 = 13.
  uint32_t flagsBefore = Entry(GUI_CMD_SERVER).drawFlags << 2 | Entry(GUI_CMD_DIALOGS).drawFlags;
  for (ToolbarButton& e : g_toolbar) {
    for (auto& t : table)
      if (t.command == e.command && e.button) e.button->setEnabled(t.enabled);
    if (e.command == GUI_CMD_SERVER) {
      if (running) e.drawFlags |= 2;
      else e.drawFlags &= ~2u;
      if (e.button) e.button->setToolTip(running ? "Server ist aktiv" : "Server ist inaktiv");
    }
    if (e.command == GUI_CMD_DIALOGS && running) {
      if (active) e.drawFlags |= 3;
      else e.drawFlags &= ~3u;
    }
  }
  // Enabling repaints a button by itself; a changed draw flag needs asking.
  uint32_t flagsAfter = Entry(GUI_CMD_SERVER).drawFlags << 2 | Entry(GUI_CMD_DIALOGS).drawFlags;
  if (flagsAfter != flagsBefore && G().toolbar) {
    for (QWidget* b : G().toolbar->findChildren<QWidget*>()) b->update();
  }
}

// A profile with a name gives "<name> - prefix", one without a name its file name in round
// brackets.
void GuiUpdateTitle() {
  GuiState& g = G();
  if (g.titlePrefix.isEmpty())
    g.titlePrefix = QString::fromUtf8("ZUVA Dialogmanager (%1)")
                        .arg(QString::fromUtf8(ProcInfoWatchdogAlive() ? "Überwacht" : "Nicht überwacht"));
  const char* file = ProfileGetFileName();
  const char* name = file ? ProfileReadName(file) : nullptr;
  QString title = name && *name ? QString("<%1> - %2").arg(QString::fromLatin1(name), g.titlePrefix)
                                : QString("(%1) - %2").arg(QString::fromLatin1(file ? FileNamePart(file) : ""),
                                                           g.titlePrefix);
  // This also runs on every paint of the window, so the title is set only when it differs.
  if (g.main && g.main->windowTitle() != title) g.main->setWindowTitle(title);
}

// Without a current entry it looks for one and writes the window id into it; with one it checks
// whether the process id has become 0 and then lets go of the entry. The next call starts
// searching again.
void GuiLookupServer() {
  GuiState& g = G();
  // The request's worker works on the current entry meanwhile.
  if (g.inRequest) return GuiUpdateToolbar();
  ProcInfoEntry* e = ProcInfoGetCurrent();
  if (!e) {
    e = ProcInfoGetEntry("zuva");
    if (!e) return;
    ProcInfoSetCurrent(e);
    // The entry lies in memory shared with other processes, hence the atomic access to its fields.
    std::atomic_ref<uint32_t>(e->window).store(NativeWindowId(g.main));
    Repaint();
  } else if (std::atomic_ref<uint32_t>(e->processId).load() == 0) {
    ProcInfoSetCurrent(nullptr);
    Repaint();
  } else {
    GuiUpdateToolbar();
  }
}

// Swaps the visible pane. Hiding and showing happen at once, while both paneShown calls are queued
// and run when control returns to the event loop, the old pane's before the new one's.
void ChangeClient(int id, QWidget* pane) {
  GuiState& g = G();
  if (!pane) {
    CtlMessageBoxError(MB_OK, "Debug", EINVAL, "ChangeClient: window handle is NULL");
    return;
  }
  // Choosing the pane already shown does nothing, so it gets no second paneShown.
  if (id == g.currentId) return;
  if (g.current) {
    g.current->hide();
    QMetaObject::invokeMethod(g.current, "paneShown", Qt::QueuedConnection, Q_ARG(bool, false));
  }
  // Set before the toolbar update, since the buttons compare their command with it when they
  // paint.
  g.currentId = id;
  g.current = pane;
  QRect rect = PaneRect();
  pane->setGeometry(rect);
  pane->show();
  QMetaObject::invokeMethod(pane, "paneShown", Qt::QueuedConnection, Q_ARG(bool, true));
  pane->update();
  GuiUpdateToolbar();
}

QWidget* GuiCurrentPane() { return G().current; }
int GuiCurrentPaneId() { return G().currentId; }

void GuiCommand(int id) {
  switch (id) {
    case GUI_CMD_START_DIALOGS:
      // Without rules no request is sent; the user is taken to the rules pane and told why.
      if (RuleCount() != 0) {
        ShowPane(GUI_CMD_SERVER);
        GuiRequest(PROCINFO_CMD_START_DIALOGS);
      } else {
        ShowPane(GUI_CMD_RULES);
        CtlMessageBox(MB_ICONERROR, "ZUVA DM Fehler", "%s",
                      "Es sind keine Dialogregeln definiert.\nDas Dialogmodul wird nicht gestartet.");
      }
      break;
    case GUI_CMD_STOP_DIALOGS: StopDialogs(); break;
    case GUI_CMD_CLOSE:
      // Queued, so that the window is closed only after the handler that issued the command has
      // returned.
      if (G().main) QMetaObject::invokeMethod(G().main, "close", Qt::QueuedConnection);
      break;
    case GUI_CMD_CONFIG:
    case GUI_CMD_DIALOGS:
    case GUI_CMD_RULES:
    case GUI_CMD_INFO:
    case GUI_CMD_SERVER: ShowPane(id); break;
    case GUI_CMD_START_SERVER:
      ShowPane(GUI_CMD_SERVER);
      if (!ProcInfoStartServer()) LogWrite("error: can't start the server");
      break;
    case GUI_CMD_STOP_SERVER:
      ShowPane(GUI_CMD_SERVER);
      GuiRequest(PROCINFO_CMD_STOP_SERVER);
      break;
  }
  // Follows every command, so that its effect on the server's state shows without waiting for the
  // timer.
  GuiLookupServer();
  GuiUpdateToolbar();
}

void GuiSysCommand(int id) {
  if (id == GUI_SYS_EXTENDED) {
    // The switch is the one GuiParseSwitches reads. The new process waits up to 500 ms for the
    // instance lock, which gives this one time to end.
    const char* args[] = {"/e", nullptr};
    RestartProcess(args);  // ends this process when the start succeeded
  } else if (id == GUI_SYS_SNAPSHOT) {
    Snapshot();
  }
}

// The request blocks its worker while a local event loop keeps this thread alive; to the caller it
// still looks like an ordinary call that returns the result.
int GuiRequest(uint32_t code) {
  GuiState& g = G();
  QPointer<QWidget> main = g.main.data();
  // The window is enabled again only if it was enabled before, so a caller that disabled it, such
  // as StopDialogs, keeps control of that.
  bool wasEnabled = main && main->isEnabled();
  if (main) main->setEnabled(false);
  std::atomic<int> result{0};
  std::atomic<bool> done{false};
  // The worker uses locals of this function by reference, so it must be joined before the function
  // returns.
  std::thread worker([&] {
    result = ProcInfoRequest(code);
    done = true;
  });
  // The main window keeps repainting while the server takes its time (up
  // to 13 s); the worker's boxes are shown here, on the GUI thread.
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    ShowPendingBoxes();
    // The result is stored before the flag, so it is complete once the flag is seen.
    if (done) loop.quit();
  });
  poll.start();
  g.inRequest = true;
  loop.exec();
  g.inRequest = false;
  // Also covers a loop that ended early because the application is quitting: the request is then
  // still waited for.
  worker.join();
  // Shows messages queued after the last poll, which would otherwise stay until the next request.
  ShowPendingBoxes();
  if (main && wasEnabled) main->setEnabled(true);
  return result;
}
