// boxes.cpp - the two modal boxes of server control: the text box of the
// log snapshot and the box that asks why dialog handling is stopped (both
// GuiBox windows, gui/box.h).
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <cstring>

#include "common/gui/ctl.h"
#include "common/log.h"
#include "common/profile.h"
#include "gui/box.h"
#include "gui/gui.h"

namespace {

// Builds and runs the two modal windows, each on the stack of one of the functions at the end.
// GuiBox supplies the nested event loop: the button handlers store a result in a public field and
// call Finish, and once the loop ends the function turns that field into 1 or 0. The text box also
// writes through to the caller's buffer while the user types.
struct Reason {
  const char* logKey;
  const char* text;
};
// The position is button id, loop index and reason_ at once. The constructor loop counts to 5 and
// its last button sits in row 15, so another entry needs the loop bound and the rows below changed
// too.
const Reason kReasons[] = {
    {"configuration", "Neukonfiguration"},
    {"maintenance", "Allgemeinen Wartungsarbeiten"},
    {"update", "Software/Hardware-Update"},
    {"security problem", "Sicherheitsproblem"},
    {"software error", "Softwarefehler"},
};

class TextBox : public GuiBox {
 public:
  TextBox(const QString& caption, const QString& prompt, char* buffer, size_t size)
      : GuiBox("zuva_snapshot_dialog", 407, caption), prompt_(prompt), buffer_(buffer), size_(size) {
    QRect measured = QFontMetrics(CtlFont()).boundingRect(QRect(12, 66, 468, 100000), Qt::TextWordWrap, prompt_);
    // Rounded up to whole steps of 12 pixels: a measured height of 30 gives 41 / 12 * 12 = 36. The
    // width passes 468 only for a prompt that cannot be wrapped that narrow.
    promptRect_ = QRect(12, 66, std::max(468, measured.width()), (measured.height() + 11) / 12 * 12);
    // The buffer brought the prompt in; prompt_ already holds its own copy, so the buffer can
    // start over as an empty result.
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
    // One byte is kept for the terminator: with a size of 16, 15 characters stay. Latin-1 has one
    // byte per character, so the cut never splits one.
    if (static_cast<size_t>(text.size()) > size_ - 1) {
      text.truncate(static_cast<int>(size_ - 1));
      // Without the blocker setPlainText would emit textChanged and enter Copy again.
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

class ReasonBox : public GuiBox {
 public:
  ReasonBox() : GuiBox("zuva_shutdown_dialog", 401, "Dialogbehandlung beenden") {
    setFixedSize(288, 288);
    move(320, 240);
    CtlLabel(this, 20, "Die Dialogbehandlung wird beendet wegen", 1, 5, 22, 2);
    for (int i = 0; i < 5; i++) {
      auto* b = static_cast<QPushButton*>(CtlButton(this, i, kReasons[i].text, 1, 7 + 2 * i, 22, 2));
      QObject::connect(b, &QPushButton::clicked, this, [this, i] {
        // The check box is stored only together with a chosen reason; keeping the dialogs running
        // discards it.
        ProfileSetYesNo("main", "noshutdownreason", CtlIsChecked(CtlItem(this, 11)));
        reason_ = i;
        Finish();
      });
    }
    auto* keep = static_cast<QPushButton*>(CtlButton(this, 10, "Dialogbehandlung nicht beenden", 1, 18, 22, 2));
    QObject::connect(keep, &QPushButton::clicked, this, [this] { Finish(); });
    CtlCheckBox(this, 11, "Nicht mehr nachfragen", 1, 21, 22, 2);
  }
  // Stays -1 when the box is closed or the last button is used.
  int reason_ = -1;
};

}  // namespace

int GuiTextInputBox(QWidget* owner, const char* caption, char* buffer, size_t size) {
  // A size of 0 would make size_ - 1 wrap around in Copy.
  if (!buffer || size == 0) return 0;
  TextBox box(CtlFromBytes(caption), CtlFromBytes(buffer), buffer, size);
  box.RunOver(owner);
  return box.ok_ ? 1 : 0;
}

// Returns 1 when handling may stop. With the question switched off that happens at once, without a
// log line.
int GuiAskShutdownReason(QWidget* owner) {
  if (ProfileGetYesNo("main", "noshutdownreason")) return 1;
  QPointer<QWidget> o = owner;
  ReasonBox box;
  box.Run();
  if (box.reason_ >= 0) LogWrite("request to stop dialog module, reason: %s", kReasons[box.reason_].logKey);
  GuiForeground(o);
  return box.reason_ >= 0 ? 1 : 0;
}
