// screens.cpp - `guiscreens <folder>`: renders the main window and the two
// boxes of server control offscreen into PNG files (main.png,
// shutdown_reason.png, snapshot_text.png) for the documentation.
#include <QApplication>
#include <QDir>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: guiscreens <folder>\n");
    return 2;
  }
  QApplication app(argc, argv);
  CtlInitApp();
  // absolute: the start-up makes the program folder the current one
  QDir dir(QDir(QString::fromLocal8Bit(argv[1])).absolutePath());
  if (!dir.mkpath(".")) return 1;
  if (!GuiStartup({})) return 1;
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
  GuiShutdown();
  return g_ok ? 0 : 1;
}
