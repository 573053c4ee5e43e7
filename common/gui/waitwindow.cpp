// waitwindow.cpp - the wait window (see waitwindow.h).
#include "common/gui/waitwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <map>
#include <mutex>

#include "common/gui/ctl.h"

namespace {

// One animation counter for every wait window of the process.
std::atomic<int> g_frame{0};

// Steps the counter through 0 to 9, with 9 going back to 0. A failed exchange reloads f and tries
// again; after success f still holds the old value, so the new one is computed again for the
// result.
int NextFrame() {
  int f = g_frame.load();
  while (!g_frame.compare_exchange_weak(f, (f + 1) % 10)) {
  }
  return (f + 1) % 10;
}

// The lock guards both the map and the next handle. Handles count up from 1, so 0 can stand for no
// window.
struct Registry {
  std::mutex lock;
  std::map<int, QWidget*> windows;
  int next = 1;
};
Registry& R() {
  static Registry r;
  return r;
}

// A closed window is gone for the caller at once, before Qt deletes it.
void Forget(int handle) {
  std::lock_guard<std::mutex> lock(R().lock);
  R().windows.erase(handle);
}

class WaitWidget : public QWidget {
 public:
  WaitWidget(const QString& caption, const QString& text, bool cancel)
      : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowCloseButtonHint),
        text_(text) {
    setObjectName("zuva_wait_window");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(caption);
    setWindowIcon(CtlLoadIcon(100));
    QFontMetrics fm(CtlFont());
    QRect measured = fm.boundingRect(QRect(12, 60, 360, 100000), Qt::TextWordWrap, text_);
    int columns = (measured.width() + 11) / 12;
    int rows = (measured.height() + 11) / 12;
    textRect_ = QRect(12, 60, measured.width(), measured.height());
    int height = rows * 12 + 66;
    if (cancel) {
      height += 36;
      // The button starts one row below the text, which begins at row 5, and its right side lines
      // up with the text area.
      QWidget* b = CtlButton(this, IDCANCEL, "Abbrechen", columns - 5, rows + 6, 6, 2);
      connect(static_cast<QPushButton*>(b), &QPushButton::clicked, this, &QWidget::close);
    }
    setFixedSize(columns * 12 + 24, height);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen) move(screen->geometry().center() - QPoint(width() / 2, height / 2));
    timer_.setInterval(200);
    connect(&timer_, &QTimer::timeout, this, [this] {
      NextFrame();
      update(QRect(8, 8, 32, 32));
    });
    timer_.start();
  }

 protected:
  void closeEvent(QCloseEvent* e) override {
    // closeEvent runs inside close(), so the handle is gone before close() returns, for the button
    // and for WaitWindowClose alike.
    Forget(handle_);
    QWidget::closeEvent(e);
  }
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    p.fillRect(e->rect(), CtlFaceColor());
    p.fillRect(QRect(0, 0, width(), 48), Qt::white);
    p.drawPixmap(QRect(8, 8, 32, 32), CtlLoadPixmap(500 + g_frame.load()));
    p.setFont(CtlFont());
    p.setPen(Qt::black);
    p.drawText(textRect_, Qt::TextWordWrap, text_);
  }

 private:
  QString text_;
  QRect textRect_;

 public:
  int handle_ = 0;

 private:
  QTimer timer_;
};

// The lock covers the lookup, not the use of the result. The widget is deleted on the GUI thread,
// so only code there may follow the pointer.
QWidget* Find(WaitWindow handle) {
  std::lock_guard<std::mutex> lock(R().lock);
  auto it = R().windows.find(handle);
  return it == R().windows.end() ? nullptr : it->second;
}

}  // namespace

WaitWindow WaitWindowShow(const char* caption, const char* text, int cancel) {
  QString c = CtlFromBytes(caption), t = CtlFromBytes(text);
  WaitWindow handle = 0;
  // The lambda writes to locals by reference, which works because the call returns only after it
  // has run.
  CtlRunOnGuiThread([&] {
    WaitWidget* w = new WaitWidget(c, t, cancel != 0);
    w->show();
    if (QGuiApplication::platformName() != "offscreen") w->raise();
    std::lock_guard<std::mutex> lock(R().lock);
    handle = R().next++;
    w->handle_ = handle;
    R().windows[handle] = w;
  });
  return handle;
}

void WaitWindowClose(WaitWindow handle) {
  CtlRunOnGuiThread([handle] {
    // Find has released the lock before close() runs. That order matters: closeEvent takes the
    // same non-recursive mutex in Forget, and holding it here would deadlock.
    if (QWidget* w = Find(handle)) w->close();
  });
}

int WaitWindowExists(WaitWindow handle) {
  return Find(handle) ? 1 : 0;
}

QWidget* WaitWindowWidget(WaitWindow handle) { return Find(handle); }
