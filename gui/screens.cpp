// screens.cpp - `guiscreens <folder>`: renders the main window and the two
// boxes of server control offscreen into PNG files (main.png,
// shutdown_reason.png, snapshot_text.png) for the documentation, then the
// main window with the server status, active dialogs, connected clients and
// modules panes and the rules pane (status.png, dialogs.png, clients.png,
// modules.png, rules.png); each
// of those waits a little for a row to show (a running call, a client).
// Last the configuration pages (config_mail.png, config_web.png,
// config_ad.png, config_ext.png). The GUI runs in extended mode.
// `guiscreens <folder> <library>` also renders the settings form of an
// adapter library that describes its settings (module_config.png).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QAbstractItemView>
#include <QTimer>
#include <QWidget>
#include <cstdio>

#include "common/gui/ctl.h"
#include "gui/gui.h"

#ifdef ZUVA_TEST_BUILD
#include <sanitizer/lsan_interface.h>
// fontconfig keeps its caches for the life of the process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif

namespace {

bool g_ok = true;

// Grabs the box as soon as it shows, then presses the button that leaves
// everything as it was.
void GrabBox(const QString& className, const QString& file, int leave) {
  QTimer* t = new QTimer;
  t->setInterval(20);
  QObject::connect(t, &QTimer::timeout, [t, className, file, leave] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() != className || !w->isVisible()) continue;
      g_ok = w->grab().save(file, "PNG") && g_ok;
      if (QWidget* b = CtlItem(w, leave)) QMetaObject::invokeMethod(b, "click");
      t->deleteLater();
      return;
    }
  });
  t->start();
}

// Shows a pane (and a page of the overview), waits up to 10 s for its
// list to hold a row and grabs the main window.
void GrabPane(QWidget* main, int command, const char* listClass, int listId, int page, const QString& file) {
  GuiCommand(command);
  if (page >= 0)
    if (auto* tabs = static_cast<QTabWidget*>(CtlItem(main->findChild<QWidget*>("zuva_info_dialog"), 10)))
      tabs->setCurrentIndex(page);
  auto* list = qobject_cast<QAbstractItemView*>(CtlItem(main->findChild<QWidget*>(listClass), listId));
  QElapsedTimer waited;
  waited.start();
  while (list && list->model()->rowCount() == 0 && waited.elapsed() < 10000) CtlPumpMessages(nullptr);
  // a second more: the timers fill in the rest (counters, durations)
  for (waited.restart(); waited.elapsed() < 1100;) CtlPumpMessages(nullptr);
  g_ok = main->grab().save(file, "PNG") && g_ok;
}

// The configuration pages, one file each. The pane is refused while dialog
// handling runs, which the other panes need: it is shown directly.
void GrabConfigPages(QWidget* main, const QDir& dir) {
  QWidget* pane = main->findChild<QWidget*>("zuva_config_dialog");
  auto* tabs = static_cast<QTabWidget*>(CtlItem(pane, 10));
  if (!tabs) return void(g_ok = false);
  ChangeClient(GUI_CMD_CONFIG, pane);
  const char* const files[] = {"config_mail.png", "config_web.png", "config_ad.png", "config_ext.png"};
  if (tabs->count() != 4) g_ok = false;
  for (int i = 0; i < tabs->count() && i < 4; i++) {
    tabs->setCurrentIndex(i);
    QApplication::processEvents();
    g_ok = main->grab().save(dir.filePath(files[i]), "PNG") && g_ok;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: guiscreens <folder> [adapter library]\n");
    return 2;
  }
  QApplication app(argc, argv);
  CtlInitApp();
  // absolute: the start-up makes the program folder the current one
  QDir dir(QDir(QString::fromLocal8Bit(argv[1])).absolutePath());
  if (!dir.mkpath(".")) return 1;
  // Extended mode: every control and the "Erweitert" page show.
  if (!GuiStartup({"/e"})) return 1;
  QWidget* main = GuiGetMainWindow();
  QApplication::processEvents();
  g_ok = main->grab().save(dir.filePath("main.png"), "PNG");
  GrabBox("zuva_shutdown_dialog", dir.filePath("shutdown_reason.png"), 10);
  GuiAskShutdownReason(main);
  GrabBox("zuva_snapshot_dialog", dir.filePath("snapshot_text.png"), IDCANCEL);
  char text[4096] =
      "Geben Sie hier relevante Informationen zu den Logdateien ein, insbesondere Name, Systemdaten und eine "
      "n\xE4here Beschreibung.";
  GuiTextInputBox(main, "Logfile-Snapshot erzeugen", text, sizeof text);
  GrabPane(main, GUI_CMD_SERVER, "zuva_stat_server", 1, -1, dir.filePath("status.png"));
  GrabPane(main, GUI_CMD_DIALOGS, "zuva_stat_dialog", 1, -1, dir.filePath("dialogs.png"));
  GrabPane(main, GUI_CMD_INFO, "client_info_window_class", 2, 0, dir.filePath("clients.png"));
  GrabPane(main, GUI_CMD_INFO, "zuva_info_modules_dialog", 2, 1, dir.filePath("modules.png"));
  GrabPane(main, GUI_CMD_RULES, "zuva_rules_dialog", 123, -1, dir.filePath("rules.png"));
  GrabConfigPages(main, dir);
  if (argc == 3) {
    GrabBox("zuva_mod_config_dialog", dir.filePath("module_config.png"), IDCANCEL);
    g_ok = GuiConfigureModule(argv[2], "<Leitung> Konfiguration") && g_ok;
  }
  GuiShutdown();
  return g_ok ? 0 : 1;
}
