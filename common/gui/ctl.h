// ctl.h - the control kit of the suite's windows (Qt 6 Widgets).
//
// Every control is created in code on a grid of 12 pixels: a control at
// (column, row) with (columns, rows) gets x = column*12 + 1,
// y = row*12 + 1, width = columns*12 - 2, height = rows*12 - 2 (truncated),
// set with setGeometry on a fixed-size parent; no Qt layout where the grid
// fixes positions. A control's id is its property "ctlId".
//
// The look is the same on every machine: Fusion style with a fixed palette
// (button face #F0F0F0) and fonts we ship with the packages (CtlInitApp).
// Texts given as char* are UTF-8 (the sources' German texts); texts that
// come from the profile, the stores, shared memory or the log are Latin-1
// and are converted at the call site (QString::fromLatin1/toLatin1).
//
// Message boxes and file or folder pickers all go through one replaceable
// answerer (CtlSetAnswerer), so a test scripts them and nothing modal
// blocks it. Everything here runs on the GUI thread, except WaitWindow*,
// which may be called from any thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;
class QComboBox;
class QPainter;
class QPixmap;
class QIcon;
class QApplication;

// A text argument: text, or an icon resource number (below 65536) shown as
// an icon by buttons, check boxes, radio buttons and labels.
struct CtlTextArg {
  QString text;
  int icon = 0;
  CtlTextArg(const char* utf8) : text(QString::fromUtf8(utf8)) {}
  CtlTextArg(const QString& s) : text(s) {}
  CtlTextArg(int resource) : icon(resource > 0 && resource < 65536 ? resource : 0) {}
};

// After QApplication is made: Fusion style, the fixed palette, CtlFont as
// the application font, and LC_NUMERIC/LC_TIME back to "C" (QApplication
// sets the locale from the environment).
void CtlInitApp();

// Runs fn on the GUI thread (set up by CtlInitApp) and waits for it; on the
// GUI thread it runs at once. From another thread before CtlInitApp it
// does nothing.
void CtlRunOnGuiThread(std::function<void()> fn);

const QFont& CtlFont();       // "Liberation Sans", 11 px
const QFont& CtlAltFont();    // the same, bold
const QFont& CtlFixedFont();  // "DejaVu Sans Mono", 11 px
QColor CtlFaceColor();        // #F0F0F0
// A Windows COLORREF (0x00BBGGRR) as a colour.
QColor CtlColorRef(uint32_t colorRef);

// Bytes from the sources are UTF-8; bytes from the suite's stores, the log
// or shared memory are Latin-1. Bytes that are not valid UTF-8 are taken as
// Latin-1.
QString CtlFromBytes(const char* bytes);

QRect CtlGridRect(double column, double row, double columns, double rows);

// The icons of the suite by resource number (":/icons/<n>.png"); a null
// icon for an unknown number.
QIcon CtlLoadIcon(int resource);
void CtlEnsureIcons();
QPixmap CtlLoadPixmap(int resource);

// Control factories: a visible child of parent with the id, text and grid
// rectangle, in CtlFont where it has text.
QWidget* CtlButton(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                   double columns, double rows);
QWidget* CtlCheckBox(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                     double columns, double rows);
QWidget* CtlRadioButton(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                        double columns, double rows);
QWidget* CtlDropList(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                     double columns, double rows);
QWidget* CtlComboBox(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                     double columns, double rows);
QWidget* CtlLabel(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                  double columns, double rows);
QWidget* CtlText(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                 double columns, double rows);
QWidget* CtlHeading(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                    double columns, double rows);
QWidget* CtlEdit(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                 double columns, double rows);
QWidget* CtlNumberEdit(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                       double columns, double rows);
QWidget* CtlMultiLineEdit(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                          double columns, double rows);
QWidget* CtlSpinEdit(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                     double columns, double rows, int minimum, int maximum);
QWidget* CtlPasswordEdit(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                         double columns, double rows);
QWidget* CtlGroupBox(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                     double columns, double rows);
QWidget* CtlDatePicker(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                       double columns, double rows);
QWidget* CtlTimePicker(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                       double columns, double rows);
QWidget* CtlProgressBar(QWidget* parent, int id, const CtlTextArg& text, double column, double row,
                        double columns, double rows);

// The child of parent with that control id, or null.
QWidget* CtlItem(QWidget* parent, int id);
int CtlId(const QWidget* control);

int CtlToolTip(QWidget* parent, QWidget* control, const QString& text);

// Visibility levels: CtlApplyLevel shows every registered window whose level
// is at most the current level and hides the others.
void CtlSetLevel(QWidget* window, int level);
void CtlSetCurrentLevel(int level);
int CtlGetLevel();
void CtlApplyLevel();

int CtlIsChecked(QWidget* button);
int CtlGetInt(QWidget* window);
void CtlSetInt(QWidget* window, int value);
// 1 when an item with exactly that text was selected; else 0 and the first
// item is selected.
int CtlSelectString(QWidget* combo, const QString& text);
void CtlSetTextIfChanged(QWidget* window, const QString& text);
QString CtlGetText(QWidget* window);
void CtlShow(QWidget* window, int show);
void CtlSetEditable(QWidget* edit, int editable);
void CtlMoveBy(QWidget* window, int dx, int dy);
void CtlUpdateChildren(QWidget* window);
// Fills the whole widget (full) or the region being painted with the face
// colour; call from a paintEvent.
void CtlPaintBackground(QWidget* window, int full);

// Bitmap helpers. alignment bits 0-1: 0 left of x, 1 centred, 2 right;
// bits 2-3: 0 top at y, 1 middle, 2 bottom. alpha 0..255 on top of the
// image's own alpha.
int CtlDrawBitmap(QPainter* device, const QPixmap& bitmap, int x, int y, int alpha, int alignment);
int CtlBlendBitmap(QPainter* device, int x, int y, int alpha, const QPixmap& bitmap, int sourceX,
                   int sourceY, int width, int height);
int CtlBitmapSize(const QPixmap& bitmap, QSize* size);
int CtlIconSize(const QIcon& icon, QSize* size);
QPixmap CtlIconToBitmap(const QIcon& icon);
void CtlDrawIconCentered(QPainter* device, const QIcon& icon, int x, int y);

// Message box types (the Windows bits) and results.
enum : unsigned {
  MB_OK = 0, MB_OKCANCEL = 1, MB_ABORTRETRYIGNORE = 2, MB_YESNOCANCEL = 3, MB_YESNO = 4,
  MB_RETRYCANCEL = 5, MB_TYPEMASK = 0xF,
  MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20, MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40,
  MB_ICONMASK = 0xF0,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7,
             IDTIMEOUT = 32000 };

// What a box or picker asks. kind: message box, open, save or folder
// picker. For pickers, `path` is the preset file or start folder and the
// answer's path the chosen one (absolute).
struct CtlAsk {
  enum Kind { MessageBox, OpenFile, SaveFile, Folder } kind;
  QWidget* owner;
  unsigned type;     // message boxes
  QString caption;
  QString text;      // message text or picker title
  QString filter;    // file pickers
  QString path;
  int timeoutMs;     // self-closing box, else 0
};
struct CtlAnswer {
  int result = 0;  // message boxes: IDOK ...; pickers: 1 chosen, 0 cancelled
  QString path;
};
using CtlAnswerer = std::function<CtlAnswer(const CtlAsk&)>;
// Replaces the answerer (an empty one restores the modal Qt dialogs).
void CtlSetAnswerer(CtlAnswerer answerer);

int CtlMessageBox(unsigned type, const char* caption, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int CtlMessageBoxError(unsigned type, const char* caption, int error, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int CtlMessageBoxTimeout(QWidget* owner, const char* text, const char* caption, unsigned type,
                         int milliseconds);

// Handles pending events, then sleeps 10 ms. It deletes nothing itself: a
// window closed meanwhile goes once control is back in an event loop (or
// at once, by Qt's rules for nested handling); a caller holds what it still
// touches after a pump by QPointer.
void CtlPumpMessages(QWidget* dialog);

// Pickers start in the program folder; a result inside it comes back
// relative to it. file: in the preset (may be empty), out the result.
int CtlOpenFileDialog(QWidget* owner, const char* title, const char* filter, char* file, size_t size);
int CtlSaveFileDialog(QWidget* owner, const char* title, const char* filter, char* file, size_t size);
// path: the start folder (absolute as is, relative to the program folder);
// out the chosen folder ending in '/', relative when inside the program
// folder.
int CtlBrowseFolder(QWidget* owner, const char* title, char* path, size_t size);
int CtlIsDrivePath(const char* path);

// The window's left, top, width and height as four little-endian int32 in
// the user registry store; restoring reads the user, then the machine
// store, and keeps the window on the union of the screens.
void CtlSaveWindowPos(QWidget* window, const char* valueName);
int CtlRestoreWindowPos(QWidget* window, const char* valueName, int flags);

// Runs the default answerer for one request (the modal Qt dialogs).
CtlAnswer CtlDefaultAnswer(const CtlAsk& ask);
