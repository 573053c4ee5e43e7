// ctl.cpp - the control kit (see ctl.h).
#include "common/gui/ctl.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QThread>
#include <QStringDecoder>
#include <QStyleFactory>
#include <QTimeEdit>
#include <QTimer>
#include <QToolTip>
#include <QValidator>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"

namespace {

// Builds the dialog controls on a 12-pixel grid and provides the message boxes, file pickers,
// drawing helpers and window-position storage that go with them. CtlInitApp comes first, on the
// GUI thread and after QApplication exists: it sets up icons, style, palette, fonts and the call
// queue. The control factories then create a Qt widget and pass it through Place, which stores the
// numeric id that CtlItem later searches for. Questions to the user travel as a CtlAsk through
// Ask, which hands them to an installed answerer or to the Qt dialogs of CtlDefaultAnswer. Other
// threads reach widgets through CtlRunOnGuiThread, which blocks until the GUI thread has run their
// function.
const char kIdProperty[] = "ctlId";
// Set by CtlCheckBox and read by CtlStyle::pixelMetric; it holds the gap between box and text in
// pixels.
const char kSpacingProperty[] = "ctlLabelSpacing";

// Fusion, except that a check box may carry its own label spacing (a text
// that begins with a blank takes that blank as the spacing).
class CtlStyle : public QProxyStyle {
 public:
  // QProxyStyle takes ownership of the style created here.
  CtlStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    if (metric == PM_CheckBoxLabelSpacing && widget) {
      QVariant v = widget->property(kSpacingProperty);
      // A widget without the property gives an invalid QVariant and so keeps Fusion's own spacing.
      // Testing isValid() rather than the number lets a spacing of 0 count as set.
      if (v.isValid()) return v.toInt();
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

// The size is in pixels, not points, so the text keeps its proportion to the 12-pixel grid
// whatever resolution the screen reports.
QFont MakeFont(const char* family, bool bold) {
  QFont f(QString::fromLatin1(family));
  f.setPixelSize(11);
  f.setBold(bold);
  f.setStyleStrategy(QFont::PreferDefault);
  return f;
}

// Control texts may hold only Latin-1 characters: the stores they end up
// in are Latin-1.
class Latin1Validator : public QValidator {
 public:
  using QValidator::QValidator;
  // Invalid rather than Intermediate makes the edit refuse the keystroke or paste at once. The
  // test is per UTF-16 unit: 'é' (U+00E9) passes, the euro sign (U+20AC) does not.
  State validate(QString& input, int&) const override {
    for (QChar c : input)
      if (c.unicode() > 0xFF) return Invalid;
    return Acceptable;
  }
};

// For QPlainTextEdit, which takes no validator. Characters above U+00FF are dropped, not replaced,
// so "5 €" becomes "5 ". Both halves of a surrogate pair lie above 0xFF and vanish together.
QString StripNonLatin1(const QString& s) {
  QString out;
  for (QChar c : s)
    if (c.unicode() <= 0xFF) out += c;
  return out;
}

// Leading marks of labels and edits: '<' left, '|' centre, '>' right, and
// for edits '!' read-only; they may be combined and are not shown.
struct Marks {
  Qt::Alignment align = Qt::AlignLeft;
  bool readOnly = false;
};
// Removes the leading marks from *text and returns what they mean. Reading stops at the first
// other character, and of several alignment marks the last wins: "|!Name" gives a centred,
// read-only "Name", and "<>x" a right-aligned "x". Where allowReadOnly is false, a '!' ends the
// marks and stays in the text.
Marks TakeMarks(QString* text, bool allowReadOnly) {
  Marks m;
  int i = 0;
  for (; i < text->size(); i++) {
    QChar c = text->at(i);
    if (c == '<') m.align = Qt::AlignLeft;
    else if (c == '|') m.align = Qt::AlignHCenter;
    else if (c == '>') m.align = Qt::AlignRight;
    else if (c == '!' && allowReadOnly) m.readOnly = true;
    else break;
  }
  text->remove(0, i);
  return m;
}

// Last step of the factories: id, geometry, font, then show(). The explicit show() matters because
// Qt does not show a child by itself when it is added to a parent that is already visible. A
// control that should start hidden must therefore be hidden after its factory returns.
template <typename W>
W* Place(W* w, int id, double column, double row, double columns, double rows, bool font = true) {
  w->setProperty(kIdProperty, id);
  w->setGeometry(CtlGridRect(column, row, columns, rows));
  if (font) w->setFont(CtlFont());
  w->show();
  w->update();
  return w;
}

// A nonzero icon number wins and the text is then not used. For a missing icon CtlIconSize returns
// 0, and the button keeps its default icon size.
void SetButtonText(QAbstractButton* b, const CtlTextArg& t) {
  if (t.icon) {
    QIcon icon = CtlLoadIcon(t.icon);
    b->setIcon(icon);
    QSize s;
    if (CtlIconSize(icon, &s)) b->setIconSize(s);
  } else {
    b->setText(t.text);
  }
}

// Common body of the plain, digits-only and password edits. The digit pattern also matches an
// empty text, so a number field can be cleared; it has no place for a sign.
QLineEdit* MakeLineEdit(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                        double columns, double rows, bool digits, bool password) {
  QString s = text.text;
  // In a password field a leading '!' is not a mark but part of the text.
  Marks m = TakeMarks(&s, !password);
  QLineEdit* e = new QLineEdit(parent);
  e->setAlignment(m.align | Qt::AlignVCenter);
  e->setReadOnly(m.readOnly);
  if (digits)
    e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
  else
    e->setValidator(new Latin1Validator(e));
  if (password) e->setEchoMode(QLineEdit::Password);
  e->setText(s);
  return Place(e, id, column, row, columns, rows);
}

// Static text with an etched line from 2 pixels behind the text to the
// right edge, at half the text height plus 2.
class Heading : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  // With a text 50 pixels wide and a font height of 13, the dark line starts at x = 52, y = 8 and
  // the light one lies right below at y = 9, which together look engraved. When the text fills the
  // width no line is drawn.
  void paintEvent(QPaintEvent* e) override {
    QLabel::paintEvent(e);
    QPainter p(this);
    QFontMetrics fm(font());
    int x = fm.horizontalAdvance(text()) + 2;
    int y = fm.height() / 2 + 2;
    if (x >= width()) return;
    p.setPen(palette().color(QPalette::Dark));
    p.drawLine(x, y, width() - 1, y);
    p.setPen(palette().color(QPalette::Light));
    p.drawLine(x, y + 1, width() - 1, y + 1);
  }
};

// Which widget belongs to which level, and the level now in force. The QPointer turns null when
// its widget is destroyed, so the table may outlive the windows entered in it. There is no lock;
// use it from the GUI thread.
struct Levels {
  std::vector<std::pair<QPointer<QWidget>, int>> table;
  int current = 0;
};
Levels& L() {
  static Levels levels;
  return levels;
}

// Guards the function returned by Answerer(), which is set and fetched under this lock.
std::mutex& AnswererLock() {
  static std::mutex m;
  return m;
}
CtlAnswerer& Answerer() {
  static CtlAnswerer a;
  return a;
}

// The answerer is copied under the lock but called without it. It may run for as long as a dialog
// is open, and it may itself ask again or call CtlSetAnswerer, which would deadlock if the lock
// were still held.
CtlAnswer Ask(const CtlAsk& ask) {
  CtlAnswerer a;
  {
    std::lock_guard<std::mutex> lock(AnswererLock());
    a = Answerer();
  }
  return a ? a(ask) : CtlDefaultAnswer(ask);
}

// Packs an already formatted text into a CtlAsk. A timeoutMs of 0 means the box waits without
// limit; a null caption becomes an empty one.
int BoxFormatted(unsigned type, const char* caption, const char* text, int timeoutMs, QWidget* owner) {
  CtlAsk ask{CtlAsk::MessageBox, owner, type, CtlFromBytes(caption ? caption : ""), CtlFromBytes(text), {}, {},
             timeoutMs};
  return Ask(ask).result;
}

QString ProgramFolder() { return QString::fromLocal8Bit(SysProgramFolder()); }

// A path inside the program folder comes back relative to it.
QString RelativeToProgram(const QString& path) {
  // The folder ends with '/', so a neighbour that merely begins with the same name does not match:
  // with "/opt/app/", "/opt/app/a.txt" becomes "a.txt", while "/opt/app2/a.txt" stays whole.
  QString folder = ProgramFolder();
  return path.startsWith(folder) ? path.mid(folder.size()) : path;
}

// `file` is both input and output: it brings the preset name and receives the chosen one. Returns
// 0 and leaves the buffer as it was when the user cancels or the result does not fit. The title
// travels in the text field of the CtlAsk, where CtlDefaultAnswer looks for a file dialog's title.
int FilePicker(CtlAsk::Kind kind, QWidget* owner, const char* title, const char* filter, char* file,
               size_t size) {
  QString preset = QString::fromLocal8Bit(file ? file : "");
  // Undoes RelativeToProgram, so a name stored by an earlier pick opens in the same place again.
  if (!preset.isEmpty() && !preset.startsWith('/')) preset = ProgramFolder() + preset;
  CtlAsk ask{kind, owner, 0, {}, CtlFromBytes(title ? title : ""), CtlFromBytes(filter ? filter : ""),
             preset.isEmpty() ? ProgramFolder() : preset, 0};
  CtlAnswer a = Ask(ask);
  if (a.result != 1 || a.path.isEmpty()) return 0;
  QByteArray out = RelativeToProgram(a.path).toLocal8Bit();
  // The >= keeps one byte for the terminating zero, which the memcpy below copies along with the
  // text.
  if (!file || static_cast<size_t>(out.size()) >= size) return 0;
  memcpy(file, out.constData(), out.size() + 1);
  return 1;
}

// The rectangle around all screens. Its origin can be negative, when a screen lies left of or
// above the primary one.
QRect VirtualDesktop() {
  QRect r;
  for (QScreen* s : QGuiApplication::screens()) r = r.united(s->geometry());
  return r;
}

// Calls from other threads onto the GUI thread. Qt's queued calls would do,
// but they synchronise through futexes that ThreadSanitizer cannot see;
// this queue hands work over under a std::mutex and wakes the GUI thread's
// event loop through an eventfd.
struct GuiCalls {
  std::mutex lock;
  std::condition_variable done;
  // Both pointers refer to the stack of the waiting caller. They stay valid only until that caller
  // sees its flag set, so an entry must not be touched after that.
  std::deque<std::pair<std::function<void()>*, bool*>> queue;
  int fd = -1;
  QSocketNotifier* notifier = nullptr;
  // The GUI thread while the queue is in service, null before StartGuiCalls and after the
  // application is gone. CtlRunOnGuiThread decides by it whether to queue.
  QThread* thread = nullptr;

  // Runs on the GUI thread when the eventfd becomes readable. One read takes the sum of several
  // writes, so the loop has to empty the whole queue instead of running one function per wake-up.
  void RunPending() {
    uint64_t n;
    // Read before looking at the queue: a call queued later writes again and wakes the loop anew.
    // Read afterwards, that wake-up could be swallowed and its caller left waiting. The descriptor
    // is non-blocking, so a counter already at zero fails here instead of stopping the GUI.
    if (read(fd, &n, sizeof n) < 0) {
      // nothing to take: another pass emptied the queue
    }
    std::unique_lock<std::mutex> l(lock);
    while (!queue.empty()) {
      auto [fn, finished] = queue.front();
      // Taken off before it runs, because the function may open a dialog whose event loop enters
      // RunPending again; the inner pass must not find the same entry.
      queue.pop_front();
      // Unlocked during the call, so other threads can queue work meanwhile and a nested
      // RunPending can take the lock.
      l.unlock();
      (*fn)();
      // The flag is set under the lock that the waiter tests it with, so the notification cannot
      // fall between its test and its sleep. notify_all is needed because callers share one
      // condition variable and each waits for its own flag.
      l.lock();
      *finished = true;
      done.notify_all();
    }
  }
};
GuiCalls& Calls() {
  static GuiCalls c;
  return c;
}

}  // namespace

// Returns after fn has run, so fn may refer to the caller's local variables. The caller must not
// hold a lock that fn, or anything else the GUI thread is busy with, needs: both threads would
// then wait for each other.
void CtlRunOnGuiThread(std::function<void()> fn) {
  GuiCalls& c = Calls();
  QThread* gui = nullptr;
  {
    std::lock_guard<std::mutex> l(c.lock);
    gui = c.thread;
  }
  // On the GUI thread fn runs directly; queued, it would wait for an event loop that this very
  // call is holding up. It also runs directly when there is neither a dispatcher nor an
  // application object.
  if (!gui || QThread::currentThread() == gui) {
    if (!gui && QCoreApplication::instance() && QThread::currentThread() != QCoreApplication::instance()->thread())
      return;  // no dispatcher yet: nothing may touch widgets from here
    fn();
    return;
  }
  bool finished = false;
  std::unique_lock<std::mutex> l(c.lock);
  c.queue.emplace_back(&fn, &finished);
  uint64_t one = 1;
  // The lock has been held since emplace_back, so the last entry is still this call's own. It must
  // go, since it points into this stack frame; fn is then not run.
  if (write(c.fd, &one, sizeof one) < 0) {
    c.queue.pop_back();
    return;
  }
  c.done.wait(l, [&] { return finished; });
}

// Must be called on the GUI thread, with the application object in place: the calling thread is
// recorded as the one that runs the queue. A second call changes nothing while the first is in
// force.
static void StartGuiCalls() {
  GuiCalls& c = Calls();
  std::lock_guard<std::mutex> l(c.lock);
  if (c.thread) return;
  c.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.fd < 0) return;
  c.notifier = new QSocketNotifier(c.fd, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(c.notifier, &QSocketNotifier::activated, [] { Calls().RunPending(); });
  // The notifier is a child of the application and is deleted with it, so only the pointer is
  // cleared here. With thread back at null, CtlRunOnGuiThread no longer queues, and StartGuiCalls
  // could set up a new queue.
  QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] {
    GuiCalls& calls = Calls();
    std::lock_guard<std::mutex> lock(calls.lock);
    calls.thread = nullptr;
    calls.notifier = nullptr;
    close(calls.fd);
    calls.fd = -1;
  });
  // Set last, once descriptor and notifier exist. If eventfd failed, it stays null and other
  // threads' calls are dropped rather than queued with nobody to run them.
  c.thread = QThread::currentThread();
}

// Takes the bytes as UTF-8, and if they are not valid UTF-8 the whole string as Latin-1. The bytes
// C3 A4 and the single byte E4 thus both give 'ä'. Null gives an empty string.
QString CtlFromBytes(const char* s) {
  QByteArray bytes(s ? s : "");
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

// A function of its own at global scope, because Q_INIT_RESOURCE cannot be used inside a
// namespace.
static void InitIcons() { Q_INIT_RESOURCE(icons); }

void CtlEnsureIcons() {
  static std::once_flag once;
  std::call_once(once, InitIcons);
}

// The order counts: the style is set before its standard palette is taken as the base for the
// colours. The setlocale calls have to follow the QApplication constructor, which on Unix takes
// over the user's locale.
void CtlInitApp() {
  CtlEnsureIcons();
  StartGuiCalls();
  QApplication::setStyle(new CtlStyle);
  QPalette pal = QApplication::style()->standardPalette();
  QColor face = CtlFaceColor();
  pal.setColor(QPalette::Window, face);
  pal.setColor(QPalette::Button, face);
  pal.setColor(QPalette::Base, Qt::white);
  pal.setColor(QPalette::WindowText, Qt::black);
  pal.setColor(QPalette::ButtonText, Qt::black);
  pal.setColor(QPalette::Text, Qt::black);
  pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xA0, 0xA0, 0xA0));
  pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xA0, 0xA0, 0xA0));
  pal.setColor(QPalette::Disabled, QPalette::Text, QColor(0xA0, 0xA0, 0xA0));
  QApplication::setPalette(pal);
  QApplication::setFont(CtlFont());
  // Number and date formats of the suite do not follow the user's locale.
  setlocale(LC_NUMERIC, "C");
  setlocale(LC_TIME, "C");
}

const QFont& CtlFont() {
  static const QFont f = MakeFont("Liberation Sans", false);
  return f;
}
const QFont& CtlAltFont() {
  static const QFont f = MakeFont("Liberation Sans", true);
  return f;
}
const QFont& CtlFixedFont() {
  static const QFont f = [] {
    QFont font = MakeFont("DejaVu Sans Mono", false);
    font.setStyleHint(QFont::Monospace);
    return font;
  }();
  return f;
}
QColor CtlFaceColor() { return QColor(0xF0, 0xF0, 0xF0); }
// Red is in the lowest byte, the reverse of the usual RRGGBB notation: 0x0000FF is red and
// 0xFF0000 is blue.
QColor CtlColorRef(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// A cell is 12 pixels, and one pixel is left free on each side. Column 2, row 1, 10 by 2 cells
// gives x 25, y 13, 118 by 22 pixels; a neighbour at column 12 starts at 145, two pixels behind
// the right edge. Fractions of a cell are allowed and cut to whole pixels.
QRect CtlGridRect(double column, double row, double columns, double rows) {
  return QRect(static_cast<int>(column * 12 + 1), static_cast<int>(row * 12 + 1),
               static_cast<int>(columns * 12 - 2), static_cast<int>(rows * 12 - 2));
}

// A number without a resource gives a null icon, which callers can test with isNull() or
// CtlIconSize.
QIcon CtlLoadIcon(int resource) {
  CtlEnsureIcons();
  QString path = QString(":/icons/%1.png").arg(resource);
  return QFile::exists(path) ? QIcon(path) : QIcon();
}
QPixmap CtlLoadPixmap(int resource) {
  CtlEnsureIcons();
  QString path = QString(":/icons/%1.png").arg(resource);
  return QFile::exists(path) ? QPixmap(path) : QPixmap();
}

QWidget* CtlButton(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                   double columns, double rows) {
  QPushButton* b = new QPushButton(parent);
  b->setFocusPolicy(Qt::StrongFocus);
  SetButtonText(b, text);
  return Place(b, id, column, row, columns, rows);
}

QWidget* CtlCheckBox(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                     double columns, double rows) {
  QCheckBox* b = new QCheckBox(parent);
  CtlTextArg t = text;
  // Only the first blank is turned into spacing; further ones stay in the text. Works together
  // with CtlStyle, which reads the property.
  if (!t.icon && t.text.startsWith(' ')) {
    t.text.remove(0, 1);
    b->setProperty(kSpacingProperty, QFontMetrics(CtlFont()).horizontalAdvance(' '));
  }
  SetButtonText(b, t);
  return Place(b, id, column, row, columns, rows);
}

QWidget* CtlRadioButton(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                        double columns, double rows) {
  QPushButton* b = new QPushButton(parent);
  b->setCheckable(true);
  // Qt applies auto-exclusion among siblings, so two independent groups of these buttons need
  // different parents.
  b->setAutoExclusive(true);
  SetButtonText(b, text);
  return Place(b, id, column, row, columns, rows);
}

QWidget* CtlDropList(QWidget* parent, int id, const CtlTextArg&, double column, double row,
                     double columns, double rows) {
  QComboBox* c = new QComboBox(parent);
  // The closed part is always 2 cells, or 22 pixels, high; `rows` serves to limit the list.
  Place(c, id, column, row, columns, 2);
  // rows*12 bounds the whole control, closed part and dropped list.
  int item = QFontMetrics(CtlFont()).height() + 4;
  int list = static_cast<int>(rows * 12) - c->height();
  // With rows = 10 and a font height of 13, the list has 120 - 22 = 98 pixels and an item 17, so 5
  // items show before it scrolls. With rows = 2 the division gives 0, and max keeps one item.
  c->setMaxVisibleItems(std::max(1, list / item));
  c->view()->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  return c;
}

QWidget* CtlComboBox(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                     double columns, double rows) {
  QComboBox* c = new QComboBox(parent);
  c->setEditable(true);
  c->lineEdit()->setValidator(new Latin1Validator(c));
  Place(c, id, column, row, columns, 2);
  int item = QFontMetrics(CtlFont()).height() + 4;
  c->setMaxVisibleItems(std::max(1, (static_cast<int>(rows * 12) - c->height()) / item));
  c->setEditText(text.text);
  return c;
}

QWidget* CtlLabel(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                  double columns, double rows) {
  QLabel* l = new QLabel(parent);
  if (text.icon) {
    l->setPixmap(CtlLoadPixmap(text.icon));
    l->setAlignment(Qt::AlignCenter);
  } else {
    QString s = text.text;
    Marks m = TakeMarks(&s, false);
    l->setText(s);
    l->setAlignment(m.align | Qt::AlignVCenter);
  }
  // Without this QLabel guesses the format, and a text containing tags would be shown as markup.
  l->setTextFormat(Qt::PlainText);
  return Place(l, id, column, row, columns, rows);
}

QWidget* CtlText(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                 double columns, double rows) {
  QLabel* l = new QLabel(text.text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setWordWrap(true);
  return Place(l, id, column, row, columns, rows);
}

QWidget* CtlHeading(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                    double columns, double rows) {
  Heading* h = new Heading(text.text, parent);
  h->setTextFormat(Qt::PlainText);
  h->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Place(h, id, column, row, columns, rows);
  // The height follows from the font, not from `rows`: with a font height of 13 it is 15 pixels,
  // enough for the lines that Heading draws at 8 and 9.
  h->resize(h->width(), QFontMetrics(CtlFont()).height() + 2);
  return h;
}

QWidget* CtlEdit(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                 double columns, double rows) {
  return MakeLineEdit(parent, id, text, column, row, columns, rows, false, false);
}

QWidget* CtlNumberEdit(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                       double columns, double rows) {
  return MakeLineEdit(parent, id, text, column, row, columns, rows, true, false);
}

QWidget* CtlPasswordEdit(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                         double columns, double rows) {
  return MakeLineEdit(parent, id, text, column, row, columns, rows, false, true);
}

QWidget* CtlMultiLineEdit(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                          double columns, double rows) {
  QPlainTextEdit* e = new QPlainTextEdit(parent);
  e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  e->setPlainText(StripNonLatin1(text.text));
  // Filters typed and pasted text after the fact. setPlainText raises textChanged again, but on
  // that second pass the text is already filtered, so the recursion ends there.
  QObject::connect(e, &QPlainTextEdit::textChanged, e, [e] {
    QString s = e->toPlainText();
    QString clean = StripNonLatin1(s);
    if (clean != s) e->setPlainText(clean);
  });
  return Place(e, id, column, row, columns, rows);
}

// The limits may come in either order, and equal ones mean that no range is given. The range is
// set before the value because QSpinBox clamps to the range in force; a text that is no number
// counts as 0.
QWidget* CtlSpinEdit(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                     double columns, double rows, int minimum, int maximum) {
  QString s = text.text;
  Marks m = TakeMarks(&s, true);
  QSpinBox* e = new QSpinBox(parent);
  e->setAlignment(m.align | Qt::AlignVCenter);
  e->setReadOnly(m.readOnly);
  // Without a range of its own the up-down control counts 0 to 100.
  if (minimum != maximum)
    e->setRange(std::min(minimum, maximum), std::max(minimum, maximum));
  else
    e->setRange(0, 100);
  e->setValue(s.toInt());
  return Place(e, id, column, row, columns, rows);
}

QWidget* CtlGroupBox(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                     double columns, double rows) {
  QGroupBox* g = new QGroupBox(text.text, parent);
  Place(g, id, column, row, columns, rows);
  // Six pixels lower than the grid gives: 4 rows are 46 pixels and become 40.
  g->resize(g->width(), g->height() - 6);
  return g;
}

QWidget* CtlDatePicker(QWidget* parent, int id, const CtlTextArg&, double column, double row,
                       double columns, double rows) {
  QDateEdit* d = new QDateEdit(QDate::currentDate(), parent);
  // Fixes the month names to German whatever the user's locale, as in " 05. Mai 2024 ".
  d->setLocale(QLocale(QLocale::German, QLocale::Germany));
  d->setDisplayFormat(" dd'. 'MMM yyyy ");
  d->setCalendarPopup(true);
  return Place(d, id, column, row, columns, rows);
}

QWidget* CtlTimePicker(QWidget* parent, int id, const CtlTextArg&, double column, double row,
                       double columns, double rows) {
  QTimeEdit* t = new QTimeEdit(QTime::currentTime(), parent);
  t->setDisplayFormat(" HH':'mm':'ss ");
  return Place(t, id, column, row, columns, rows);
}

QWidget* CtlProgressBar(QWidget* parent, int id, const CtlTextArg&, double column, double row,
                        double columns, double rows) {
  QProgressBar* p = new QProgressBar(parent);
  p->setRange(0, 0);  // busy indicator: runs from the start
  p->setTextVisible(false);
  return Place(p, id, column, row, columns, rows, false);
}

// Searches children at any depth. The isValid() test keeps widgets without an id, such as the
// inner parts of Qt's own controls, from matching id 0. With duplicate ids the first one found is
// returned, and null when there is none.
QWidget* CtlItem(QWidget* parent, int id) {
  if (!parent) return nullptr;
  for (QWidget* w : parent->findChildren<QWidget*>()) {
    QVariant v = w->property(kIdProperty);
    if (v.isValid() && v.toInt() == id) return w;
  }
  return nullptr;
}

// -1 stands for a null pointer or a widget without an id.
int CtlId(const QWidget* control) {
  QVariant v = control ? control->property(kIdProperty) : QVariant();
  return v.isValid() ? v.toInt() : -1;
}

int CtlToolTip(QWidget*, QWidget* control, const QString& text) {
  if (!control) return 0;
  control->setToolTip(text);
  return 1;
}

// Enters the window or changes its level; visibility follows at the next CtlApplyLevel.
void CtlSetLevel(QWidget* window, int level) {
  auto& t = L().table;
  for (auto& e : t)
    if (e.first == window) {
      e.second = level;
      return;
    }
  t.emplace_back(window, level);
}
void CtlSetCurrentLevel(int level) { L().current = level; }
int CtlGetLevel() { return L().current; }
// Shows what is at or below the current level: at level 1 a level 2 widget is hidden, at level 2
// it appears. It also overrides an earlier CtlShow on the widgets in the table.
void CtlApplyLevel() {
  for (auto& e : L().table)
    if (e.first) e.first->setVisible(e.second <= L().current);
}

int CtlIsChecked(QWidget* button) {
  auto* b = qobject_cast<QAbstractButton*>(button);
  return b && b->isChecked() ? 1 : 0;
}

// Each kind of control keeps its text elsewhere, hence the chain of casts. Any other widget gives
// its window title, and null an empty string.
QString CtlGetText(QWidget* w) {
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* e = qobject_cast<QAbstractSpinBox*>(w)) return e->text();
  if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return e->toPlainText();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  return w ? w->windowTitle() : QString();
}

// Reads as strtol does: an empty text gives 0, and "12 min" gives 12 because reading stops at the
// first character that does not belong to the number.
int CtlGetInt(QWidget* window) {
  QByteArray text = CtlGetText(window).left(127).toLatin1();
  return static_cast<int>(strtol(text.constData(), nullptr, 10));
}

void CtlSetInt(QWidget* window, int value) { CtlSetTextIfChanged(window, QString::number(value)); }

// The match is exact and case-sensitive. Without one the first entry is selected and 0 returned,
// so the selection alone does not tell whether the text was there.
int CtlSelectString(QWidget* combo, const QString& text) {
  auto* c = qobject_cast<QComboBox*>(combo);
  if (!c) return 0;
  int i = c->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
  c->setCurrentIndex(i >= 0 ? i : (c->count() ? 0 : -1));
  return i >= 0 ? 1 : 0;
}

// Leaving an equal text alone avoids needless change signals and keeps the cursor and selection of
// a field the user is working in.
void CtlSetTextIfChanged(QWidget* w, const QString& text) {
  if (!w || CtlGetText(w) == text) return;
  if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(text);
  else if (auto* e = qobject_cast<QSpinBox*>(w)) e->setValue(text.toInt());
  else if (auto* e = qobject_cast<QPlainTextEdit*>(w)) e->setPlainText(text);
  else if (auto* c = qobject_cast<QComboBox*>(w)) c->setEditText(text);
  else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(text);
  else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(text);
  else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(text);
  else w->setWindowTitle(text);
}

void CtlShow(QWidget* window, int show) {
  if (window) window->setVisible(show != 0);
}
void CtlSetEditable(QWidget* edit, int editable) {
  if (auto* e = qobject_cast<QLineEdit*>(edit)) e->setReadOnly(!editable);
  else if (auto* e = qobject_cast<QPlainTextEdit*>(edit)) e->setReadOnly(!editable);
  else if (auto* e = qobject_cast<QAbstractSpinBox*>(edit)) e->setReadOnly(!editable);
}
void CtlMoveBy(QWidget* window, int dx, int dy) {
  if (window) window->move(window->pos() + QPoint(dx, dy));
}
void CtlUpdateChildren(QWidget* window) {
  if (!window) return;
  for (QWidget* w : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->update();
}

// Call it from the widget's paintEvent, since Qt does not allow a QPainter on a widget outside it.
// Unless `full` is set, only the rectangle around the visible region is filled.
void CtlPaintBackground(QWidget* window, int full) {
  QPainter p(window);
  if (full) p.fillRect(window->rect(), CtlFaceColor());
  else p.fillRect(window->visibleRegion().boundingRect(), CtlFaceColor());
}

// Bits 0 and 1 of `alignment` say what x means (0 left edge, 1 centre, 2 right edge), and bits 2
// and 3 do the same for y. With alignment 5, both centred, a 64 by 32 bitmap at 100,100 is drawn
// from 68,84.
int CtlDrawBitmap(QPainter* device, const QPixmap& bitmap, int x, int y, int alpha, int alignment) {
  if (!device || bitmap.isNull()) return 0;
  int w = bitmap.width(), h = bitmap.height();
  switch (alignment & 3) {
    case 1: x -= w / 2; break;
    case 2: x -= w; break;
  }
  switch ((alignment >> 2) & 3) {
    case 1: y -= h / 2; break;
    case 2: y -= h; break;
  }
  return CtlBlendBitmap(device, x, y, alpha, bitmap, 0, 0, -1, -1);
}

// A negative width or height stands for that of the whole bitmap. alpha is clamped to 0 to 255 and
// replaces the painter's opacity during the call; the old opacity is put back for the caller's
// further drawing.
int CtlBlendBitmap(QPainter* device, int x, int y, int alpha, const QPixmap& bitmap, int sourceX,
                   int sourceY, int width, int height) {
  if (!device || bitmap.isNull()) return 0;
  if (width < 0) width = bitmap.width();
  if (height < 0) height = bitmap.height();
  qreal old = device->opacity();
  device->setOpacity(std::clamp(alpha, 0, 255) / 255.0);
  device->drawPixmap(x, y, bitmap, sourceX, sourceY, width, height);
  device->setOpacity(old);
  return 1;
}

int CtlBitmapSize(const QPixmap& bitmap, QSize* size) {
  if (bitmap.isNull() || !size) return 0;
  *size = bitmap.size();
  return 1;
}

int CtlIconSize(const QIcon& icon, QSize* size) {
  if (icon.isNull() || !size) return 0;
  QList<QSize> sizes = icon.availableSizes();
  *size = sizes.isEmpty() ? QSize(32, 32) : sizes.first();
  return 1;
}

QPixmap CtlIconToBitmap(const QIcon& icon) {
  QSize s;
  if (!CtlIconSize(icon, &s)) return QPixmap();
  QPixmap out(s);
  // A new QPixmap has undefined content, and the face colour shows through the icon's transparent
  // parts.
  out.fill(CtlFaceColor());
  QPainter p(&out);
  icon.paint(&p, QRect(QPoint(0, 0), s));
  return out;
}

void CtlDrawIconCentered(QPainter* device, const QIcon& icon, int x, int y) {
  QSize s;
  if (!device || !CtlIconSize(icon, &s)) return;
  icon.paint(device, QRect(x - s.width() / 2, y - s.height() / 2, s.width(), s.height()));
}

// An empty function brings back the Qt dialogs. A question already under way keeps the copy that
// Ask took.
void CtlSetAnswerer(CtlAnswerer answerer) {
  std::lock_guard<std::mutex> lock(AnswererLock());
  Answerer() = std::move(answerer);
}

// Shows the real dialog and blocks until it closes. Message boxes answer with an ID value; file
// dialogs set result 1 and the path when something was accepted. It creates widgets, so it belongs
// on the GUI thread.
CtlAnswer CtlDefaultAnswer(const CtlAsk& ask) {
  CtlAnswer a;
  if (ask.kind == CtlAsk::MessageBox) {
    QMessageBox box(ask.owner);
    box.setWindowTitle(ask.caption);
    box.setText(ask.text);
    switch (ask.type & MB_ICONMASK) {
      case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
      case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
      case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
      case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    }
    struct Choice {
      QMessageBox::StandardButton button;
      int id;
    };
    std::vector<Choice> choices;
    switch (ask.type & MB_TYPEMASK) {
      case MB_OKCANCEL: choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
      case MB_ABORTRETRYIGNORE:
        choices = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
        break;
      case MB_YESNOCANCEL:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
      case MB_YESNO: choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
      case MB_RETRYCANCEL: choices = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
      default: choices = {{QMessageBox::Ok, IDOK}}; break;
    }
    QMessageBox::StandardButtons buttons;
    for (const Choice& c : choices) buttons |= c.button;
    box.setStandardButtons(buttons);
    // The flag is needed because the number returned by exec() does not by itself say that the
    // time ran out. The box is the timer's context object, so a timer still pending when the box
    // is gone does not fire into it.
    bool timedOut = false;
    if (ask.timeoutMs > 0)
      QTimer::singleShot(ask.timeoutMs, &box, [&] {
        timedOut = true;
        box.done(0);
      });
    int r = box.exec();
    if (timedOut) return CtlAnswer{IDTIMEOUT, {}};
    // A result that matches none of the offered buttons counts as Cancel. In a box with OK alone
    // that is turned into IDOK below, so closing it is the same as confirming.
    a.result = IDCANCEL;
    for (const Choice& c : choices)
      if (c.button == r) a.result = c.id;
    if ((ask.type & MB_TYPEMASK) == MB_OK && a.result == IDCANCEL) a.result = IDOK;
    return a;
  }
  QFileDialog dialog(ask.owner, ask.text);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  QFileInfo start(ask.path);
  if (ask.kind == CtlAsk::Folder) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setDirectory(ask.path);
  } else {
    dialog.setNameFilter(ask.filter);
    dialog.setFileMode(ask.kind == CtlAsk::OpenFile ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setAcceptMode(ask.kind == CtlAsk::OpenFile ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    // A folder is opened as such. Otherwise the dialog opens the folder part and preselects the
    // name: "/a/b.txt" opens "/a" with "b.txt" filled in.
    if (start.isDir()) {
      dialog.setDirectory(ask.path);
    } else {
      dialog.setDirectory(start.absolutePath());
      dialog.selectFile(start.fileName());
    }
  }
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
    a.result = 1;
    a.path = dialog.selectedFiles().first();
  }
  return a;
}

// printf-style; the text is cut to 2047 bytes. The format must not be null, the caption may be.
int CtlMessageBox(unsigned type, const char* caption, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return BoxFormatted(type, caption, text, 0, nullptr);
}

// Appends the system's text for `error` on a line of its own: "Cannot open" with ENOENT becomes
// "Cannot open", a line break and "No such file or directory". The number is passed in because
// later calls may change errno.
int CtlMessageBoxError(unsigned type, const char* caption, int error, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  size_t n = strlen(text);
  // The test for n == 0 comes first, else text[n - 1] would read before the buffer.
  if (n == 0 || text[n - 1] != '\n') StrLCat(text, "\n", sizeof text);
  char system[512];
  StrLCpy(system, strerror(error), sizeof system);
  StrLCat(text, system, sizeof text);
  return BoxFormatted(type, caption, text, 0, nullptr);
}

// Zero or a negative time means no timeout. When the time runs out, the default dialog answers
// IDTIMEOUT.
int CtlMessageBoxTimeout(QWidget* owner, const char* text, const char* caption, unsigned type,
                         int milliseconds) {
  return BoxFormatted(type, caption, text ? text : "", milliseconds > 0 ? milliseconds : 0, owner);
}

// One pass for loops that wait for something while the window stays alive. The 10 ms pause keeps
// such a loop from taking a whole processor. Event handlers run inside this call, so the caller's
// state may have changed when it returns.
void CtlPumpMessages(QWidget*) {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  usleep(10 * 1000);
}

int CtlOpenFileDialog(QWidget* owner, const char* title, const char* filter, char* file, size_t size) {
  return FilePicker(CtlAsk::OpenFile, owner, title, filter, file, size);
}

int CtlSaveFileDialog(QWidget* owner, const char* title, const char* filter, char* file, size_t size) {
  return FilePicker(CtlAsk::SaveFile, owner, title, filter, file, size);
}

// True for "C:/" and "C:\", not for a bare "C:". The tests run from left to right and stop at the
// first mismatch, so a shorter string is not read beyond its terminating zero.
int CtlIsDrivePath(const char* path) {
  return path && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                 (path[2] == '/' || path[2] == '\\')
             ? 1
             : 0;
}

// `path` brings the starting folder and receives the chosen one, ending with '/'. It stays
// unchanged when the user cancels or the result does not fit. An empty path starts in the current
// directory.
int CtlBrowseFolder(QWidget* owner, const char* title, char* path, size_t size) {
  if (!path || size == 0) return 0;
  QString start = QString::fromLocal8Bit(path);
  if (start.isEmpty()) start = QDir::currentPath();
  else if (!start.startsWith('/')) start = ProgramFolder() + start;
  CtlAsk ask{CtlAsk::Folder, owner, 0, {}, CtlFromBytes(title ? title : ""), {}, start, 0};
  CtlAnswer a = Ask(ask);
  if (a.result != 1 || a.path.isEmpty()) return 0;
  QString chosen = a.path;
  // Added before the comparison in RelativeToProgram, so the program folder itself matches too and
  // comes back as an empty string.
  if (!chosen.endsWith('/')) chosen += '/';
  QByteArray out = RelativeToProgram(chosen).toLocal8Bit();
  if (static_cast<size_t>(out.size()) >= size) return 0;
  memcpy(path, out.constData(), out.size() + 1);
  return 1;
}

// Stores x, y, width and height as four 32-bit values, lowest byte first whatever the machine's
// byte order: 300 becomes 2C 01 00 00. The cast to unsigned gives negative positions a defined
// shift; CtlRestoreWindowPos reverses both steps.
void CtlSaveWindowPos(QWidget* window, const char* valueName) {
  if (!window) return;
  unsigned char data[16];
  int32_t v[4] = {window->x(), window->y(), window->width(), window->height()};
  for (int i = 0; i < 4; i++)
    for (int b = 0; b < 4; b++) data[i * 4 + b] = static_cast<unsigned char>(static_cast<uint32_t>(v[i]) >> (8 * b));
  RegSetBinary(1, valueName, data, sizeof data);
}

int CtlRestoreWindowPos(QWidget* window, const char* valueName, int) {
  if (!window) return 0;
  unsigned char data[16] = {};
  // the user's store first, then the machine's
  if (!RegGetBinary(valueName, data, sizeof data)) memset(data, 0, sizeof data);
  int32_t v[4];
  for (int i = 0; i < 4; i++) {
    uint32_t u = 0;
    for (int b = 0; b < 4; b++) u |= static_cast<uint32_t>(data[i * 4 + b]) << (8 * b);
    v[i] = static_cast<int32_t>(u);
  }
  int left = v[0], top = v[1], width = v[2], height = v[3];
  QRect desk = VirtualDesktop();
  LogWrite("restore window sized %dx%d at %d,%d on desktop sized %dx%d at %d,%d", width, height, left, top,
           desk.width(), desk.height(), desk.x(), desk.y());
  // The minimum is applied last and so wins over the desktop size: a stored width of 3000 on a
  // 1920 desktop becomes 1920, and 100 becomes 384.
  int w = std::max(std::min(width, desk.width()), 384);
  int h = std::max(std::min(height, desk.height()), 256);
  int x = left, y = top;
  int right = desk.x() + desk.width(), bottom = desk.y() + desk.height();
  // Brings back a window left on a screen that is gone. On a 1920 by 1080 desktop at 0,0, an 800
  // by 600 window stored at 2000,1050 moves to x = 1920 - 800 = 1120 and, as 1050 lies in the
  // lowest 64 pixels, to y = 1080 - 600 = 480. The max steps come last, so the top left corner
  // stays on the desktop when the window is larger than it.
  if (x > right) x = right - w;
  x = std::max(x, desk.x());
  if (y > bottom - 64) y = bottom - h;
  y = std::max(y, desk.y());
  if (x != left || y != top) LogWrite(" changed window position to %d,%d", x, y);
  if (w != width || h != height) LogWrite(" changed window size to %dx%d", w, h);
  window->resize(w, h);
  window->move(x, y);
  return 1;
}
