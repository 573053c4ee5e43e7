// watchwindow.cpp - the control window of the watchdog (see watchwindow.h).
#include "watch/watchwindow.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "platform/service/service.h"

namespace {

const char kServiceName[] = "zuvaWatchService";

// The suite's grid: a cell is 12 pixels, a control keeps a pixel free on
// each side.
QRect Grid(int column, int row, int columns, int rows) {
  // Grid(0, 2, 12, 2) gives x 1, y 25 and 142 by 22 pixels. The 144 by 96 window is 12 columns by
  // 8 rows, which four two-row controls fill.
  return QRect(column * 12 + 1, row * 12 + 1, columns * 12 - 2, rows * 12 - 2);
}

class ControlWindow : public QWidget {
 public:
  ControlWindow() {
    setWindowTitle("ZUVA Watch");
    setObjectName("ZuvaWatchControl");
    setFixedSize(144, 96);
    // The window frees itself on close, so it must be created with new, and a kept pointer dangles
    // afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    status_ = new QLabel(QString::fromUtf8("Prüfe Status ..."), this);
    status_->setObjectName("20");
    status_->setGeometry(Grid(0, 0, 12, 2));
    install_ = Button("10", "Service installieren", 2, [] { WatchInstallService(kServiceName, "ZUVA Watch"); });
    start_ = Button("11", "Service starten", 4, [] { WatchStartService(kServiceName); });
    stop_ = Button("12", "Service stoppen", 6, [] { WatchStopService(kServiceName); });
    timer_.setInterval(5000);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
    timer_.start();
    // The first query waits for the event loop, so a failure cannot open the error box or close
    // the window inside the constructor.
    QTimer::singleShot(0, this, [this] { Refresh(); });
  }

 private:
  template <typename Action>
  QPushButton* Button(const char* id, const char* text, int row, Action action) {
    QPushButton* b = new QPushButton(QString::fromUtf8(text), this);
    b->setObjectName(id);
    b->setGeometry(Grid(0, row, 12, 2));
    b->setEnabled(false);
    QObject::connect(b, &QPushButton::clicked, this, [this, action] {
      action();
      // Shows the result of the action at once instead of at the next tick.
      Refresh();
    });
    return b;
  }

  void Refresh() {
    if (refreshing_) return;  // a tick during the error box
    refreshing_ = true;
    status_->setText(QString::fromUtf8("Prüfe Status ..."));
    int state = WatchQueryService(kServiceName);
    // -1 means not installed, 0 stopped, 1 running and -2 a failed query, which leaves all three
    // buttons disabled.
    install_->setEnabled(state == -1);
    start_->setEnabled(state == 0);
    stop_->setEnabled(state == 1);
    if (state == -2) {
      // The box runs its own event loop, which would go on delivering ticks.
      timer_.stop();
      QMessageBox::critical(this, "ZUVA-Watch",
                            QString::fromUtf8("Fehler beim Abfragen des Dienst-Status. \nEventuell "
                                              "sind Administratorrechte erforderlich. "));
      close();
      // refreshing_ stays true here, so no later call queries again while the window goes away.
      return;
    }
    status_->setText(QString::fromUtf8(state == 1   ? "Service aktiv"
                                       : state == 0 ? "Service nicht aktiv"
                                                    : "Service nicht installiert"));
    refreshing_ = false;
  }

  QLabel* status_;
  QPushButton *install_, *start_, *stop_;
  QTimer timer_;
  bool refreshing_ = false;
};

}  // namespace

QWidget* WatchControlWindowCreate() {
  ControlWindow* w = new ControlWindow;
  w->show();
  return w;
}

int WatchControlWindowRun(int argc, char** argv) {
  QApplication app(argc, argv);
  // The result can be dropped: closing this last window deletes it and ends exec().
  WatchControlWindowCreate();
  return app.exec();
}
