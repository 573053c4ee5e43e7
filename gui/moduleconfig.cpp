// moduleconfig.cpp - the form an adapter's own settings are edited in,
// built from the table its GetConfigInfo hands out (audio/moduleconfig.h).
#include <dlfcn.h>

#include <QEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "common/gui/ctl.h"
#include "common/profile.h"
#include "gui/box.h"
#include "gui/gui.h"

namespace {

// Shown for an empty folder value, which means the program folder.
const char kProgramFolder[] = "/Applikationspfad/";

// Builds one row per entry of the settings table, fills it from the profile and writes the edits
// back when OK is pressed. The constructor lays everything out. Store copies each edit to its key
// and sets ok_, and GuiModuleConfigDialog reads that flag once RunOver returns. The box keeps only
// a pointer to the table, so the table must outlive it. GuiConfigureModule takes the table from a
// library and opens the box on it.
class ModuleConfigBox : public GuiBox {
 public:
  ModuleConfigBox(const QString& title, const ModuleConfigField* table, int count)
      : GuiBox("zuva_mod_config_dialog", 406, title), table_(table), count_(count) {
    const QFontMetrics metrics(CtlFont());
    int widest = 0;
    for (int i = 0; i < count; i++)
      widest = std::max(widest, metrics.horizontalAdvance(QString::fromLatin1(table[i].label ? table[i].label : "")));
    // Average character width in grid units of 12 pixels: the sample has 63 characters, and 63 *
    // 12 = 756.
    const double c =
        metrics.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ")) /
        756.0;
    // Grid column where the edits start, derived from the widest label. A label of 133 pixels
    // gives (133 + 35) / 12 - 1 = 13.
    const int f = (widest + 35) / 12 - 1;
    double rowWidth = 0;
    for (int i = 0; i < count; i++) {
      const ModuleConfigField& field = table[i];
      const double y = 5 + 2 * i;
      QWidget* control = nullptr;
      if (field.type < MODULE_CONFIG_INT || field.type > MODULE_CONFIG_FOLDER) {
        CtlLabel(this, -1, "#unknown type#", 1, y, 8, 1.8);
        // The null keeps edits_ in step with the table, because Store and Browse use the row
        // number as index into both.
        edits_.push_back(nullptr);
        continue;
      }
      CtlLabel(this, -1, QString::fromLatin1(field.label ? field.label : ""), 1, y, f - 1, 1.8);
      if (field.type == MODULE_CONFIG_INT) {
        control = CtlNumberEdit(this, 1000 + i, QStringLiteral(">%1").arg(ProfileGetInt(field.section, field.key)), f,
                                y, 4, 1.8);
        // Nine digits stay below the int limit of 2147483647, so toInt in Store cannot overflow on
        // them.
        static_cast<QLineEdit*>(control)->setMaxLength(9);
        rowWidth = std::max(rowWidth, 4.0);
      } else {
        char value[260];
        ProfileGetString(field.section, field.key, value, sizeof value);
        QString text = QString::fromLatin1(value);
        // The stored value's own length counts too, so a value longer than the field's maxLength
        // is not cut when it is shown.
        const int n = std::max<int>(int(strlen(value)), int(std::min<uint32_t>(field.maxLength, 32767)));
        // Room for n average characters plus some margin, at most 16 units. With n = 10 and c =
        // 0.6 this is int(7.9) = 7.
        const int w = std::min(16, int(n * c + 1.9));
        if (field.type == MODULE_CONFIG_FOLDER) {
          if (text.isEmpty()) text = QString::fromLatin1(kProgramFolder);
          control = CtlEdit(this, 1000 + i, "!", f, y, w, 1.8);
          auto* browse = static_cast<QPushButton*>(CtlButton(this, 2000 + i, "Suchen", f + w + 0.5, y, 4, 1.8));
          connect(browse, &QPushButton::clicked, this, [this, i] { Browse(i); });
          rowWidth = std::max(rowWidth, w + 4.5);
        } else {
          control = field.type == MODULE_CONFIG_DIGITS ? CtlNumberEdit(this, 1000 + i, "", f, y, w, 1.8)
                                                       : CtlEdit(this, 1000 + i, "", f, y, w, 1.8);
          rowWidth = std::max(rowWidth, double(w));
        }
        // set apart from the control's creation, whose leading marks
        // ('<', '|', '>', '!') would be taken from the value
        static_cast<QLineEdit*>(control)->setText(text);
        // 0 would refuse every character: without a length the edit keeps
        // its default limit.
        if (n > 0) static_cast<QLineEdit*>(control)->setMaxLength(n);
      }
      control->installEventFilter(this);
      edits_.push_back(static_cast<QLineEdit*>(control));
    }
    // Right edge of the widest row. Both buttons are placed back from it, so Abbrechen ends
    // exactly there.
    const double x = f + rowWidth;
    auto* ok = static_cast<QPushButton*>(CtlButton(this, IDOK, "OK", x - 12.5, 2 * count + 7, 6, 2));
    auto* cancel = static_cast<QPushButton*>(CtlButton(this, IDCANCEL, "Abbrechen", x - 6, 2 * count + 7, 6, 2));
    connect(ok, &QPushButton::clicked, this, [this] { Store(); });
    connect(cancel, &QPushButton::clicked, this, [this] { Finish(); });
    setFixedSize(int(x * 12), count * 24 + 108);
    if (QScreen* s = QGuiApplication::primaryScreen()) move(s->geometry().center() - rect().center());
  }
  bool ok_ = false;

 protected:
  // An edit that gets the focus selects its whole text (after the focus
  // handling has placed the cursor).
  bool eventFilter(QObject* watched, QEvent* e) override {
    // The edit is the timer's context object, so the call is dropped if the edit is destroyed
    // first. The event itself still goes on to GuiBox.
    if (e->type() == QEvent::FocusIn)
      if (auto* edit = qobject_cast<QLineEdit*>(watched)) QTimer::singleShot(0, edit, [edit] { edit->selectAll(); });
    return GuiBox::eventFilter(watched, e);
  }

 private:
  void Store() {
    for (int i = 0; i < count_; i++) {
      const ModuleConfigField& field = table_[i];
      if (!edits_[i]) continue;
      // 259 bytes and the closing NUL just fill the 260-byte buffer the constructor reads the
      // value back into.
      QByteArray text = edits_[i]->text().toLatin1().left(259);
      if (field.type == MODULE_CONFIG_INT) {
        // An empty edit is stored as 0, which is what toInt returns for text that is no number.
        ProfileSetInt(field.section, field.key, text.toInt());
        continue;
      }
      // Turns the displayed placeholder back into the empty value it stands for, the reverse of
      // the step in the constructor.
      if (field.type == MODULE_CONFIG_FOLDER && text == kProgramFolder) text.clear();
      ProfileSetString(field.section, field.key, text.constData());
    }
    // Must be set before Finish, since the caller tells OK from Abbrechen by this flag alone.
    ok_ = true;
    Finish();
  }
  void Browse(int i) {
    QByteArray start = edits_[i]->text().toLocal8Bit();
    // The placeholder is no real path, so the folder dialog gets an empty start instead.
    if (start == kProgramFolder) start.clear();
    char path[260];
    snprintf(path, sizeof path, "%s", start.constData());
    // path is both the start folder and the result. When the call returns false the edit keeps its
    // text.
    if (!CtlBrowseFolder(this, table_[i].label, path, sizeof path)) return;
    edits_[i]->setText(*path ? QString::fromLocal8Bit(path) : QString::fromLatin1(kProgramFolder));
  }

  const ModuleConfigField* table_;
  int count_;
  std::vector<QLineEdit*> edits_;  // per field; null for an unknown type
};

}  // namespace

// Returns 1 only after OK. Abbrechen, a null table and a count of 0 or less all give 0.
int GuiModuleConfigDialog(QWidget* owner, const char* title, const ModuleConfigField* table, int count) {
  if (!table || count <= 0) return 0;
  ModuleConfigBox box(CtlFromBytes(title ? title : "Konfiguration"), table, count);
  box.RunOver(owner);
  return box.ok_ ? 1 : 0;
}

int GuiConfigureModule(const char* path, const char* title) {
  if (!path) return 0;
  // stays loaded: the dialog reads the library's table
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) return 0;
  auto getConfigInfo = reinterpret_cast<GetConfigInfoFn>(dlsym(library, "GetConfigInfo"));
  const ModuleConfigField* table = nullptr;
  int count = 0;
  // The checks run from left to right, so the function is called only if the symbol was found, and
  // table and count are judged only after it reported success.
  if (!getConfigInfo || !getConfigInfo(&table, &count) || !table || count <= 0) return 0;
  // With a null title nothing opens and the call merely tells whether the library has settings.
  // The result stays 1 even if the user cancels the dialog.
  if (title) GuiModuleConfigDialog(GuiGetMainWindow(), title, table, count);
  return 1;
}
