// boxes.cpp - the two modal boxes of server control: the text box of the
// log snapshot and the box that asks why dialog handling is stopped. Both
// run a nested event loop until closed; they have no Qt parent (a disabled
// owner would disable them too) but stay on top.
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <cstring>

#include "common/gui/ctl.h"
#include "common/log.h"
#include "common/profile.h"
#include "gui/gui.h"

namespace {

struct Reason {
  const char* logKey;
  const char* text;
};
const Reason kReasons[] = {
    {"configuration", "Neukonfiguration"},
    {"maintenance", "Allgemeinen Wartungsarbeiten"},
    {"update", "Software/Hardware-Update"},
    {"security problem", "Sicherheitsproblem"},
    {"software error", "Softwarefehler"},
};

// A top-level box with the white 48-pixel banner and its 32 x 32 icon.
class Box : public QWidget {
 public:
  Box(const char* className, int bannerIcon, const QString& caption)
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

void Foreground(QWidget* owner) {
  if (!owner) return;
  if (QGuiApplication::platformName() != "offscreen") owner->raise();
  owner->activateWindow();
}

class TextBox : public Box {
 public:
  TextBox(const QString& caption, const QString& prompt, char* buffer, size_t size)
      : Box("zuva_snapshot_dialog", 407, caption), prompt_(prompt), buffer_(buffer), size_(size) {
    QRect measured = QFontMetrics(CtlFont()).boundingRect(QRect(12, 66, 468, 100000), Qt::TextWordWrap, prompt_);
    promptRect_ = QRect(12, 66, std::max(468, measured.width()), (measured.height() + 11) / 12 * 12);
    buffer_[0] = 0;
    setFixedSize(promptRect_.width() + 24, promptRect_.height() + 234);
    if (QScreen* s = QGuiApplication::primaryScreen()) move(s->geometry().center() - rect().center());
    int r = (promptRect_.height() + 18) / 12 + 5;
    edit_ = static_cast<QPlainTextEdit*>(CtlMultiLineEdit(this, 10, "", 1, r, 39, 10));
    edit_->setFocus();
    QObject::connect(edit_, &QPlainTextEdit::textChanged, this, [this] { Copy(); });
    auto* ok = static_cast<QPushButton*>(CtlButton(this, IDOK, "OK", 1, r + 11, 6, 2));
    auto* cancel = static_cast<QPushButton*>(CtlButton(this, IDCANCEL, "Abbrechen", 7.5, r + 11, 6, 2));
    QObject::connect(ok, &QPushButton::clicked, this, [this] {
      ok_ = true;
      Finish();
    });
    QObject::connect(cancel, &QPushButton::clicked, this, [this] { Finish(); });
  }
  bool ok_ = false;

 private:
  // Every change goes into the caller's buffer, bounded by its size; the
  // edit keeps no more than fits.
  void Copy() {
    QByteArray text = edit_->toPlainText().toLatin1();
    if (static_cast<size_t>(text.size()) > size_ - 1) {
      text.truncate(static_cast<int>(size_ - 1));
      QSignalBlocker block(edit_);
      edit_->setPlainText(QString::fromLatin1(text));
      edit_->moveCursor(QTextCursor::End);
    }
    memcpy(buffer_, text.constData(), text.size());
    buffer_[text.size()] = 0;
  }
  void PaintMore(QPainter* p) override {
    p->setFont(CtlFont());
    p->setPen(Qt::black);
    p->drawText(promptRect_, Qt::TextWordWrap, prompt_);
  }

  QString prompt_;
  QRect promptRect_;
  char* buffer_;
  size_t size_;
  QPlainTextEdit* edit_;
};

class ReasonBox : public Box {
 public:
  ReasonBox() : Box("zuva_shutdown_dialog", 401, "Dialogbehandlung beenden") {
    setFixedSize(288, 288);
    move(320, 240);
    CtlLabel(this, 20, "Die Dialogbehandlung wird beendet wegen", 1, 5, 22, 2);
    for (int i = 0; i < 5; i++) {
      auto* b = static_cast<QPushButton*>(CtlButton(this, i, kReasons[i].text, 1, 7 + 2 * i, 22, 2));
      QObject::connect(b, &QPushButton::clicked, this, [this, i] {
        ProfileSetYesNo("main", "noshutdownreason", CtlIsChecked(CtlItem(this, 11)));
        reason_ = i;
        Finish();
      });
    }
    auto* keep = static_cast<QPushButton*>(CtlButton(this, 10, "Dialogbehandlung nicht beenden", 1, 18, 22, 2));
    QObject::connect(keep, &QPushButton::clicked, this, [this] { Finish(); });
    CtlCheckBox(this, 11, "Nicht mehr nachfragen", 1, 21, 22, 2);
  }
  int reason_ = -1;
};

}  // namespace

int GuiTextInputBox(QWidget* owner, const char* caption, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  QPointer<QWidget> o = owner;
  TextBox box(CtlFromBytes(caption), CtlFromBytes(buffer), buffer, size);
  if (o) o->setEnabled(false);
  box.Run();
  if (o) {
    o->setEnabled(true);
    Foreground(o);
  }
  return box.ok_ ? 1 : 0;
}

int GuiAskShutdownReason(QWidget* owner) {
  if (ProfileGetYesNo("main", "noshutdownreason")) return 1;
  QPointer<QWidget> o = owner;
  ReasonBox box;
  box.Run();
  if (box.reason_ >= 0) LogWrite("request to stop dialog module, reason: %s", kReasons[box.reason_].logKey);
  Foreground(o);
  return box.reason_ >= 0 ? 1 : 0;
}
