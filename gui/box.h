// box.h - the modal boxes of the GUI: a top-level window with a white
// 48-pixel banner and its 32 x 32 icon that runs a nested event loop until
// closed. A box has no Qt parent (a disabled owner would disable it too)
// but stays on top.
#pragma once

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPainter>
#include <QPaintEvent>
#include <QPointer>
#include <QWidget>

#include "common/gui/ctl.h"

inline void GuiForeground(QWidget* owner) {
  if (!owner) return;
  if (QGuiApplication::platformName() != "offscreen") owner->raise();
  owner->activateWindow();
}

// A top-level box with the white 48-pixel banner and its 32 x 32 icon.
class GuiBox : public QWidget {
 public:
  GuiBox(const char* className, int bannerIcon, const QString& caption)
      : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowCloseButtonHint),
        banner_(CtlLoadPixmap(bannerIcon)) {
    setObjectName(className);
    setWindowTitle(caption);
    setWindowIcon(CtlLoadIcon(100));
  }
  // Runs until the box is closed.
  void Run() {
    show();
    if (QGuiApplication::platformName() != "offscreen") {
      raise();
      activateWindow();
    }
    if (!closed_) loop_.exec();
  }
  // Runs with the owner disabled, then gives the owner the input back.
  void RunOver(QWidget* owner) {
    QPointer<QWidget> o = owner;
    if (o) o->setEnabled(false);
    Run();
    if (o) {
      o->setEnabled(true);
      GuiForeground(o);
    }
  }
  void Finish() {
    closed_ = true;
    hide();
    loop_.quit();
  }

 protected:
  void closeEvent(QCloseEvent* e) override {
    Finish();
    e->accept();
  }
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    p.fillRect(e->rect(), CtlFaceColor());
    p.fillRect(QRect(0, 0, width(), 48), Qt::white);
    p.drawPixmap(QRect(8, 8, 32, 32), banner_);
    PaintMore(&p);
  }
  virtual void PaintMore(QPainter*) {}

 private:
  QPixmap banner_;
  QEventLoop loop_;
  bool closed_ = false;
};

