// ctl_test.cpp - the control kit and the wait window on Qt's offscreen
// platform: grid placement, text marks, the stored window position, the
// scripted boxes and pickers, and the wait window's measures.
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QPainter>
#include <QProgressBar>
#include <QTimeEdit>
#include <QDir>
#include <QScreen>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>
#include <atomic>
#include <thread>

#include "common/files.h"
#include "common/gui/ctl.h"
#include "common/gui/tests/qtapp.h"
#include "common/gui/waitwindow.h"
#include "testsupport/testsupport.h"

// fontconfig keeps its caches for the life of the process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this hook up by its symbol name, hence the C linkage and default
  // visibility. Each line of the string is a suppression, and a leak whose stack passes through
  // the named library is not reported.
  return "leak:libfontconfig.so\n";
}

namespace {

// The registration runs during static initialization, before the test runner starts. GoogleTest
// takes ownership of the environment and deletes it, so this pointer must not be deleted here.
[[maybe_unused]] ::testing::Environment* const g_app = ::testing::AddGlobalTestEnvironment(new zt::QtApp);

// A parent of fixed size for controls built on the stack. Qt deletes child widgets with their
// parent, so a test deletes a control itself only when it needs it gone earlier.
struct Parent {
  QWidget w;
  Parent() { w.setFixedSize(800, 600); }
};

using Factory = QWidget* (*)(QWidget*, int, const CtlTextArg&, double, double, double, double);

// A grid unit is 12 px, and a control is set in by 1 px on each side. The button at column 2, row
// 3, 6 by 2 units gives x = 2*12+1 = 25, y = 3*12+1 = 37, width 6*12-2 = 70 and height 2*12-2 =
// 22. Fractions work the same way: column 0.5 gives x = 7.
TEST(Ctl, FactoriesPlaceTheirControlsOnTheGrid) {
  Parent p;
  struct Case {
    const char* name;
    Factory make;
    double column, row, columns, rows;
    QRect want;
  } cases[] = {
      {"button", CtlButton, 2, 3, 6, 2, QRect(25, 37, 70, 22)},
      {"label", CtlLabel, 0.5, 1, 7.5, 2, QRect(7, 13, 88, 22)},
      {"edit", CtlEdit, 1, 1, 10.25, 2, QRect(13, 13, 121, 22)},
      {"group box: 6 px shorter", CtlGroupBox, 1, 1, 10, 5, QRect(13, 13, 118, 52)},
      {"drop list: closed as a two-row control", CtlDropList, 1, 4, 10, 8, QRect(13, 49, 118, 22)},
      {"check box", CtlCheckBox, 1, 21, 22, 2, QRect(13, 253, 262, 22)},
  };
  // Ids count up from 100 in table order, so the drop list, fifth in the table, gets 104. The
  // lookup after the loop relies on that; a case inserted before it changes the id.
  int id = 100;
  for (const Case& c : cases) {
    QWidget* w = c.make(&p.w, id, "x", c.column, c.row, c.columns, c.rows);
    EXPECT_EQ(w->geometry(), c.want) << c.name;
    EXPECT_EQ(CtlId(w), id) << c.name;
    EXPECT_EQ(CtlItem(&p.w, id), w) << c.name;
    EXPECT_EQ(w->font(), CtlFont()) << c.name;
    id++;
  }
  // A drop list of 8 rows keeps its dropped list within 96 pixels.
  auto* drop = static_cast<QComboBox*>(CtlItem(&p.w, 104));
  // An estimate of one list row: the font's height plus 4 px.
  int item = QFontMetrics(CtlFont()).height() + 4;
  // The limit is 8 rows * 12 px = 96, and it includes the 22 px of the closed control. That leaves
  // 74 px for the items.
  EXPECT_LE(22 + drop->maxVisibleItems() * item, 96);
  EXPECT_GE(drop->maxVisibleItems(), 1);
}

// Marks are read from the front until the first ordinary character, and for edits in either order:
// "!|123" and ">!abc" both work. A mark character further back, as in "a|b", is plain text.
TEST(Ctl, LeadingMarksSetAlignmentAndReadOnlyAndAreNotShown) {
  Parent p;
  struct Case {
    Factory make;
    const char* text;
    const char* shown;
    Qt::Alignment align;
    bool readOnly;
  } cases[] = {
      {CtlLabel, "|Mitte", "Mitte", Qt::AlignHCenter, false},
      {CtlLabel, ">Rechts", "Rechts", Qt::AlignRight, false},
      {CtlLabel, "<Links", "Links", Qt::AlignLeft, false},
      {CtlLabel, "Links", "Links", Qt::AlignLeft, false},
      {CtlLabel, "!Text", "!Text", Qt::AlignLeft, false},  // labels have no read-only mark
      {CtlEdit, "!|123", "123", Qt::AlignHCenter, true},
      {CtlEdit, ">!abc", "abc", Qt::AlignRight, true},
      {CtlEdit, "a|b", "a|b", Qt::AlignLeft, false},  // marks only lead
      {CtlNumberEdit, "!42", "42", Qt::AlignLeft, true},
      {CtlPasswordEdit, "|geheim", "geheim", Qt::AlignHCenter, false},
  };
  for (const Case& c : cases) {
    // Every case uses id 1 on the same parent, which is why the control is deleted at the end of
    // each round.
    QWidget* w = c.make(&p.w, 1, c.text, 0, 0, 10, 2);
    EXPECT_EQ(CtlGetText(w), QString::fromUtf8(c.shown)) << c.text;
    Qt::Alignment align;
    // Stays false for a label, which has no such state, so the label cases expect false.
    bool readOnly = false;
    if (auto* l = qobject_cast<QLabel*>(w)) align = l->alignment();
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      align = e->alignment();
      readOnly = e->isReadOnly();
    }
    // The alignment also carries vertical flags, so only the horizontal part is compared.
    EXPECT_EQ(align & Qt::AlignHorizontal_Mask, c.align) << c.text;
    EXPECT_EQ(readOnly, c.readOnly) << c.text;
    delete w;
  }
}

// The umlaut and the sharp s of the first text have Latin-1 codes below 256. The euro sign is
// U+20AC and does not fit, so that text is refused.
TEST(Ctl, EditsTakeOnlyLatin1AndNumberEditsOnlyDigits) {
  Parent p;
  auto* edit = static_cast<QLineEdit*>(CtlEdit(&p.w, 1, "", 0, 0, 10, 2));
  auto* number = static_cast<QLineEdit*>(CtlNumberEdit(&p.w, 2, "", 0, 2, 10, 2));
  struct Case {
    QLineEdit* e;
    QString typed;
    bool accepted;
  } cases[] = {
      {edit, QString::fromUtf8("Grüße"), true},
      {edit, QString::fromUtf8("5 €"), false},
      {number, "0815", true},
      {number, "12a", false},
  };
  for (const Case& c : cases) {
    // validate() takes its text and cursor position by non-const reference and may change them, so
    // it gets a copy and the table entry stays as it was.
    QString s = c.typed;
    int pos = 0;
    // Anything but Acceptable counts as refused, including the Intermediate state that a validator
    // may give to unfinished input.
    EXPECT_EQ(c.e->validator()->validate(s, pos) == QValidator::Acceptable, c.accepted) << c.typed.toStdString();
  }
}

// Equal limits mean that no range was asked for. Had 5 to 5 been set as a range, the spin box
// would have clamped the value 7 to 5.
TEST(Ctl, SpinEditTakesItsRangeOnlyWhenMinimumAndMaximumDiffer) {
  Parent p;
  auto* ranged = static_cast<QSpinBox*>(CtlSpinEdit(&p.w, 1, "250", 0, 0, 6, 2, 1, 300));
  EXPECT_EQ(ranged->minimum(), 1);
  EXPECT_EQ(ranged->maximum(), 300);
  EXPECT_EQ(CtlGetInt(ranged), 250);
  // The leading "!" makes the spin box read-only, as it does for an edit, and is not part of the
  // number.
  auto* plain = static_cast<QSpinBox*>(CtlSpinEdit(&p.w, 2, "!7", 0, 2, 6, 2, 5, 5));
  EXPECT_NE(plain->maximum(), 5);
  EXPECT_EQ(CtlGetInt(plain), 7);
  EXPECT_TRUE(plain->isReadOnly());
}

// The comparison covers the whole text and respects case, so "Zwei" and "zwe" both miss. A miss
// returns 0 but still moves the selection to the first item, so callers must look at the result to
// tell it from a hit there.
TEST(Ctl, SelectStringSelectsAnExactMatchOrTheFirstItem) {
  Parent p;
  auto* c = static_cast<QComboBox*>(CtlDropList(&p.w, 1, "", 0, 0, 10, 8));
  c->addItems({"eins", "zwei", "drei"});
  struct Case {
    const char* text;
    int result, index;
  } cases[] = {{"zwei", 1, 1}, {"drei", 1, 2}, {"Zwei", 0, 0}, {"vier", 0, 0}, {"zwe", 0, 0}};
  for (const Case& k : cases) {
    // Starting at the last item makes the fallback visible: a miss has to move the index from 2 to
    // 0.
    c->setCurrentIndex(2);
    EXPECT_EQ(CtlSelectString(c, k.text), k.result) << k.text;
    EXPECT_EQ(c->currentIndex(), k.index) << k.text;
  }
}

// The type of the text argument decides: an integer names a picture, a string is shown as text. A
// button takes the picture as its icon, a label as its pixmap.
TEST(Ctl, ResourceNumbersShowIconsAndTextsShowText) {
  Parent p;
  auto* icon = static_cast<QPushButton*>(CtlButton(&p.w, 1, 312, 0, 0, 4, 4));
  EXPECT_TRUE(icon->text().isEmpty());
  EXPECT_FALSE(icon->icon().isNull());
  EXPECT_EQ(icon->iconSize(), QSize(32, 32));
  auto* label = static_cast<QLabel*>(CtlLabel(&p.w, 2, 401, 0, 4, 4, 4));
  EXPECT_FALSE(label->pixmap().isNull());
  auto* text = static_cast<QPushButton*>(CtlButton(&p.w, 3, "OK", 0, 8, 6, 2));
  EXPECT_EQ(text->text(), "OK");
  EXPECT_TRUE(text->icon().isNull());
  // The numbers listed must each load at 32 by 32; an unknown one such as 499 gives a null pixmap.
  for (int n : {100, 300, 301, 302, 305, 306, 308, 309, 310, 311, 312, 313, 401, 407, 500, 509})
    EXPECT_EQ(CtlLoadPixmap(n).size(), QSize(32, 32)) << n;
  EXPECT_TRUE(CtlLoadPixmap(499).isNull());
}

// Alignment bits 0-1 place the bitmap left of, centred on or right of x;
// bits 2-3 below, centred on or above y. alpha blends over what is there.
TEST(Ctl, DrawBitmapAlignsAndBlends) {
  // At 4 by 4 pixels, centring shifts the bitmap by 2 and placing it before the point shifts it by
  // 4. Value 1|4 therefore draws from 10-2 = 8 on both axes, and 2|8 from 10-4 = 6.
  QPixmap red(4, 4);
  red.fill(Qt::red);
  struct Case {
    int alignment;
    QPoint topLeft;
  } cases[] = {{0, {10, 10}}, {1, {8, 10}}, {2, {6, 10}}, {4, {10, 8}}, {8, {10, 6}}, {1 | 4, {8, 8}}, {2 | 8, {6, 6}}};
  for (const Case& c : cases) {
    QImage canvas(20, 20, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter p(&canvas);
    EXPECT_EQ(CtlDrawBitmap(&p, red, 10, 10, 255, c.alignment), 1);
    // The painter has to finish before the pixels are read back.
    p.end();
    // Grows to the bounding box of the red pixels. A null QRect united with a rectangle yields
    // that rectangle, so no start value is needed.
    QRect drawn;
    for (int y = 0; y < 20; y++)
      for (int x = 0; x < 20; x++)
        if (canvas.pixelColor(x, y) == QColor(Qt::red)) drawn |= QRect(x, y, 1, 1);
    EXPECT_EQ(drawn, QRect(c.topLeft, QSize(4, 4))) << c.alignment;
  }
  QImage canvas(4, 4, QImage::Format_ARGB32);
  canvas.fill(Qt::white);
  QPainter p(&canvas);
  EXPECT_EQ(CtlBlendBitmap(&p, 0, 0, 128, red, 0, 0, -1, -1), 1);
  // A paint device takes one active painter at a time, so this one ends before the next is opened
  // on the same canvas.
  p.end();
  QColor half = canvas.pixelColor(1, 1);
  EXPECT_EQ(half.red(), 255);
  // Red over white leaves the red channel at 255, while green falls to 255 * (255 - 128) / 255 =
  // 127. The tolerance of 2 absorbs rounding in the blend.
  EXPECT_NEAR(half.green(), 127, 2);
  QPainter none(&canvas);
  // A null pixmap is reported with 0, where a drawn one gives 1.
  EXPECT_EQ(CtlDrawBitmap(&none, QPixmap(), 0, 0, 255, 0), 0);
}

TEST(Ctl, PickersShowGermanDateAndTimeFormats) {
  Parent p;
  auto* date = static_cast<QDateEdit*>(CtlDatePicker(&p.w, 1, "", 0, 0, 10, 2));
  date->setDate(QDate(2026, 10, 5));
  // The month name comes from QLocale, so the expected text follows Qt's own short form. The check
  // below then pins the German abbreviation itself. The blanks at both ends are part of the
  // display format.
  EXPECT_EQ(date->text(), " 05. " + QLocale(QLocale::German).monthName(10, QLocale::ShortFormat) + " 2026 ");
  EXPECT_TRUE(date->text().contains("Okt"));
  auto* time = static_cast<QTimeEdit*>(CtlTimePicker(&p.w, 2, "", 0, 2, 10, 2));
  time->setTime(QTime(7, 8, 9));
  // Single-digit hours, minutes and seconds are padded with a zero.
  EXPECT_EQ(time->text(), " 07:08:09 ");
  auto* bar = static_cast<QProgressBar*>(CtlProgressBar(&p.w, 3, "", 0, 4, 10, 2));
  EXPECT_EQ(bar->minimum(), bar->maximum());  // running marquee
}

TEST(Ctl, ColorRefIsBlueGreenRed) {
  // The lowest byte is red and the third is blue: 0xFFC0C0 has red 0xC0, green 0xC0 and blue 0xFF,
  // the reverse of the usual RRGGBB reading.
  EXPECT_EQ(CtlColorRef(0xFFC0C0), QColor(0xC0, 0xC0, 0xFF));
  EXPECT_EQ(CtlColorRef(0x0000FF), QColor(0xFF, 0, 0));
  EXPECT_EQ(CtlFaceColor(), QColor(0xF0, 0xF0, 0xF0));
}

// QFontInfo describes the font that was really matched, not the one requested. If a face is not
// available and another is substituted, these checks fail.
TEST(Ctl, FontsAreTheShippedFaces) {
  EXPECT_EQ(QFontInfo(CtlFont()).family(), "Liberation Sans");
  EXPECT_EQ(QFontInfo(CtlFont()).pixelSize(), 11);
  EXPECT_TRUE(QFontInfo(CtlAltFont()).bold());
  EXPECT_EQ(QFontInfo(CtlFixedFont()).family(), "DejaVu Sans Mono");
  EXPECT_TRUE(QFontInfo(CtlFixedFont()).fixedPitch());
}

// Every text the GUI's main window, its boxes and the wait window put on a
// control fits that control.
TEST(Ctl, EveryTextFitsItsControl) {
  Parent p;
  struct Case {
    const char* kind;
    const char* text;
    double columns;
  } cases[] = {
      {"button", "Abbrechen", 6},
      {"button", "OK", 6},
      {"button", "Neukonfiguration", 22},
      {"button", "Allgemeinen Wartungsarbeiten", 22},
      {"button", "Software/Hardware-Update", 22},
      {"button", "Sicherheitsproblem", 22},
      {"button", "Softwarefehler", 22},
      {"button", "Dialogbehandlung nicht beenden", 22},
      {"check", "Nicht mehr nachfragen", 22},
      {"check", " E-Mail-Versand aktiv", 10},
      {"label", "Die Dialogbehandlung wird beendet wegen", 22},
  };
  QFontMetrics fm(CtlFont());
  for (const Case& c : cases) {
    // The first letter of the kind selects the factory: b for a button, c for a check box,
    // anything else a label.
    QWidget* w = c.kind[0] == 'b'   ? CtlButton(&p.w, 1, c.text, 0, 0, c.columns, 2)
                 : c.kind[0] == 'c' ? CtlCheckBox(&p.w, 1, c.text, 0, 0, c.columns, 2)
                                    : CtlLabel(&p.w, 1, c.text, 0, 0, c.columns, 2);
    int need = fm.horizontalAdvance(CtlGetText(w));
    if (c.kind[0] == 'b') need += 8;  // the button's frame and a little air
    // A check box also needs room for its indicator and the gap before the text. Both are asked of
    // the control's own style, since that is what lays it out.
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
      QStyleOptionButton option;
      option.initFrom(box);
      need += box->style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, box) +
              box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, box);
    }
    // The grid sets the limit: 6 columns are 70 px wide, so a button text there may take 62 px
    // after the 8 px allowance, and 22 columns are 262 px wide.
    EXPECT_LE(need, w->width()) << c.text;
    delete w;
  }
  // The leading blank of a check box text is its spacing, not text.
  auto* box = static_cast<QCheckBox*>(CtlCheckBox(&p.w, 2, " E-Mail-Versand aktiv", 0, 0, 10, 2));
  EXPECT_EQ(box->text(), "E-Mail-Versand aktiv");
  QStyleOptionButton option;
  option.initFrom(box);
  // The blank removed from the text returns as a gap of exactly one blank's width in the control's
  // font.
  EXPECT_EQ(box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, box), fm.horizontalAdvance(' '));
}

TEST(Ctl, LevelsShowOnlyWindowsAtOrBelowTheCurrentLevel) {
  Parent p;
  // isVisible() is true only while all ancestors are visible too, so without a shown parent every
  // check below would see hidden buttons.
  p.w.show();
  QWidget* normal = CtlButton(&p.w, 1, "a", 0, 0, 4, 2);
  QWidget* extended = CtlButton(&p.w, 2, "b", 0, 2, 4, 2);
  CtlSetLevel(normal, 0);
  CtlSetLevel(extended, 1);
  // Going up and back down covers both showing and hiding. The sequence ends at 0, the level the
  // update further down relies on.
  for (int level : {0, 1, 0}) {
    CtlSetCurrentLevel(level);
    CtlApplyLevel();
    EXPECT_EQ(CtlGetLevel(), level);
    EXPECT_TRUE(normal->isVisible()) << level;
    EXPECT_EQ(extended->isVisible(), level >= 1) << level;
  }
  // The current level is 0 here, so the button shows only if its new level replaced the old 1.
  CtlSetLevel(extended, 0);  // an update, not a second entry
  CtlApplyLevel();
  EXPECT_TRUE(extended->isVisible());
  delete extended;  // a deleted window stays harmless in the table
  CtlApplyLevel();
}

class RestorePos : public ::testing::Test {
 protected:
  // Writes a position record as the restore code reads it: left, top, width and height as four
  // 32-bit values, low byte first, 16 bytes in all. The cast to unsigned gives negative values a
  // defined shift; -50 becomes CE FF FF FF.
  void Store(int selector, int32_t left, int32_t top, int32_t width, int32_t height,
             const char* name = "testpos") {
    unsigned char data[16];
    int32_t v[4] = {left, top, width, height};
    for (int i = 0; i < 4; i++)
      for (int b = 0; b < 4; b++) data[i * 4 + b] = static_cast<unsigned char>(static_cast<uint32_t>(v[i]) >> (8 * b));
    // A fatal assertion in a helper returns from the helper only, so the calling test goes on
    // after a failed write.
    ASSERT_TRUE(RegSetBinary(selector, name, data, sizeof data));
  }
};

TEST_F(RestorePos, SizeAndPlaceAreKeptOnTheDesktopWithTheirLogLines) {
  // The offscreen screen is 800 x 800 at 0,0.
  QRect desk = QGuiApplication::primaryScreen()->geometry();
  // The expected rectangles below are worked out for this desktop, so the test stops if it
  // differs.
  ASSERT_EQ(desk, QRect(0, 0, 800, 800));
  struct Case {
    int32_t left, top, width, height;
    QRect want;
    const char* lines;
  } cases[] = {
      {10, 20, 200, 100, QRect(10, 20, 384, 256), " changed window size to 384x256"},
      {-50, 30, 400, 300, QRect(0, 30, 400, 300), " changed window position to 0,30"},
      {900, 760, 500, 300, QRect(300, 500, 500, 300), " changed window position to 300,500"},
      {100, 735, 500, 300, QRect(100, 735, 500, 300), nullptr},  // not below bottom - 64
      {5, 6, 1000, 900, QRect(5, 6, 800, 800), " changed window size to 800x800"},
      {40, 50, 500, 400, QRect(40, 50, 500, 400), nullptr},
  };
  // Sizes are brought between 384x256 and the desktop size. A top of 760 lies beyond 800 - 64 =
  // 736 and is pulled up to 800 - 300 = 500, while 735 stays although the window then reaches
  // below the desktop.
  for (const Case& c : cases) {
    Store(1, c.left, c.top, c.width, c.height);
    QWidget w;
    // The log keeps growing over the cases, so only what was added after this point is searched.
    // Otherwise a line from an earlier case could match.
    size_t before = zt::OwnLog().size();
    EXPECT_EQ(CtlRestoreWindowPos(&w, "testpos", 0), 1);
    EXPECT_EQ(QRect(w.pos(), w.size()), c.want) << c.left << "," << c.top;
    std::string log = zt::OwnLog().substr(before);
    char head[160];
    snprintf(head, sizeof head, "restore window sized %dx%d at %d,%d on desktop sized 800x800 at 0,0", c.width,
             c.height, c.left, c.top);
    EXPECT_NE(log.find(head), std::string::npos) << log;
    if (c.lines) EXPECT_NE(log.find(c.lines), std::string::npos) << log;
    else EXPECT_EQ(log.find(" changed window"), std::string::npos) << log;
  }
}

TEST_F(RestorePos, SaveWritesSixteenBytesToTheUserStoreAndRestoreReadsThemBack) {
  QWidget w;
  w.resize(420, 300);
  w.move(33, 44);
  CtlSaveWindowPos(&w, "testpos2");
  unsigned char data[16] = {};
  // Reads the store directly, so the place and byte layout are checked without the restore
  // function.
  ASSERT_TRUE(RegQueryValue(REG_ROOT_CURRENT_USER, ZUVA_REG_BASE_KEY, "testpos2", data, sizeof data, nullptr));
  EXPECT_EQ(data[0], 33);
  EXPECT_EQ(data[4], 44);
  // Two bytes are joined low byte first: 420 is 164 + 1 * 256. Left and top fit in one byte, so
  // those checks look at the lowest byte alone.
  EXPECT_EQ(data[8] | data[9] << 8, 420);
  EXPECT_EQ(data[12] | data[13] << 8, 300);
  QWidget back;
  CtlRestoreWindowPos(&back, "testpos2", 0);
  EXPECT_EQ(QRect(back.pos(), back.size()), QRect(33, 44, 420, 300));
  // The machine store stands in when the user has none.
  Store(0, 70, 80, 500, 400, "machinepos");
  QWidget machine;
  CtlRestoreWindowPos(&machine, "machinepos", 0);
  EXPECT_EQ(QRect(machine.pos(), machine.size()), QRect(70, 80, 500, 400));
}

TEST(CtlBoxes, MessageBoxesGoToTheAnswererWithTheirTextAndType) {
  // Its constructor installs the answerer and its destructor removes it. The answerer refers to
  // this object, so it has to live as long as boxes may be asked.
  zt::ScriptedAnswers answers;
  // Answers are used up from the front, one per box. The boxes further down find the script empty
  // and get IDOK.
  answers.script = {CtlAnswer{IDCANCEL, {}}, CtlAnswer{IDOK, {}}, CtlAnswer{IDTIMEOUT, {}}};
  EXPECT_EQ(CtlMessageBox(MB_OKCANCEL | MB_ICONQUESTION, "Frage", "%d Dialoge %s", 3, "aktiv"), IDCANCEL);
  EXPECT_EQ(CtlMessageBoxError(MB_ICONERROR, "Fehler", ENOENT, "Datei %s", "a.txt"), IDOK);
  EXPECT_EQ(CtlMessageBoxTimeout(nullptr, "Gleich geht es weiter", "Hinweis", MB_OK, 500), IDTIMEOUT);
  ASSERT_EQ(answers.asked.size(), 3u);
  EXPECT_EQ(answers.asked[0].text, "3 Dialoge aktiv");
  EXPECT_EQ(answers.asked[0].caption, "Frage");
  EXPECT_EQ(answers.asked[0].type, MB_OKCANCEL | MB_ICONQUESTION);
  // The system's error text goes on a line of its own after the formatted message.
  EXPECT_EQ(answers.asked[1].text, QString("Datei a.txt\n") + strerror(ENOENT));
  EXPECT_EQ(answers.asked[2].timeoutMs, 500);

  // Latin-1 text (as the shared memory and the log hold it) shows its umlauts.
  CtlMessageBox(MB_OK, "x", "%s", "Der Server ben\xF6tigt zu lange");
  EXPECT_EQ(answers.asked.back().text, QString::fromUtf8("Der Server benötigt zu lange"));
  // The text is cut at 2047 characters, the error text at 511.
  std::string longText(3000, 'a');
  CtlMessageBox(MB_OK, "x", "%s", longText.c_str());
  EXPECT_EQ(answers.asked.back().text.size(), 2047);
  CtlMessageBoxError(MB_OK, "x", EINVAL, "%s", "kurz\n");
  // A message that already ends in a line break gets no second one before the error text.
  EXPECT_EQ(answers.asked.back().text, QString("kurz\n") + strerror(EINVAL));
}

TEST(CtlBoxes, PickersStartInTheProgramFolderAndReturnPathsInsideItRelative) {
  zt::ScriptedAnswers answers;
  // The cases append names such as "log/snap.zip" directly, so the folder has to end in a slash.
  std::string folder = SysProgramFolder();
  struct Case {
    CtlAsk::Kind kind;
    const char* preset;
    QString chosen;
    int result;
    const char* want;
    QString startsIn;
  } cases[] = {
      {CtlAsk::SaveFile, "", QString::fromStdString(folder + "log/snap.zip"), 1, "log/snap.zip",
       QString::fromStdString(folder)},
      {CtlAsk::OpenFile, "rules.txt", "/tmp/x/rules.txt", 1, "/tmp/x/rules.txt",
       QString::fromStdString(folder + "rules.txt")},
      {CtlAsk::SaveFile, "/srv/a.zip", {}, 0, "/srv/a.zip", "/srv/a.zip"},
      {CtlAsk::Folder, "", QString::fromStdString(folder + "prompts"), 1, "prompts/", QDir::currentPath()},
      {CtlAsk::Folder, "spool", "/var/spool/zuva", 1, "/var/spool/zuva/", QString::fromStdString(folder + "spool")},
      {CtlAsk::Folder, "/opt/x/", "/opt/x/", 1, "/opt/x/", "/opt/x/"},
  };
  for (const Case& c : cases) {
    // Replaces the script each round, so every picker meets exactly its own answer.
    answers.script = {CtlAnswer{c.result, c.chosen}};
    char buffer[260];
    // The buffer works both ways: it brings the preset in and takes the chosen path out.
    snprintf(buffer, sizeof buffer, "%s", c.preset);
    int got = c.kind == CtlAsk::Folder     ? CtlBrowseFolder(nullptr, "Ordner", buffer, sizeof buffer)
              : c.kind == CtlAsk::OpenFile ? CtlOpenFileDialog(nullptr, "Datei", "*.txt", buffer, sizeof buffer)
                                           : CtlSaveFileDialog(nullptr, "Datei", "*.zip", buffer, sizeof buffer);
    EXPECT_EQ(got, c.result) << c.preset;
    // A cancelled picker leaves the preset in place, as "/srv/a.zip" shows. A folder result ends
    // in one slash: "prompts" gains it and "/opt/x/" is not given another.
    EXPECT_STREQ(buffer, c.want) << c.preset;
    EXPECT_EQ(answers.asked.back().kind, c.kind);
    // A relative preset is resolved against the program folder, so "spool" opens there. With an
    // empty preset the file picker starts in the program folder, but the folder picker in the
    // current directory.
    EXPECT_EQ(answers.asked.back().path, c.startsIn) << c.preset;
  }
  // A result longer than the buffer is refused, the buffer kept.
  answers.script = {CtlAnswer{1, "/" + QString(300, 'x')}};
  char small[16] = "a.zip";
  // The answer is 301 characters long and the buffer holds 15 plus the terminator. The call
  // reports 0, like a cancel, instead of cutting the path.
  EXPECT_EQ(CtlSaveFileDialog(nullptr, "t", "*.zip", small, sizeof small), 0);
  EXPECT_STREQ(small, "a.zip");
  // A drive path needs a letter, a colon and then a slash of either kind, so "c:x" does not count.
  EXPECT_EQ(CtlIsDrivePath("c:/x"), 1);
  EXPECT_EQ(CtlIsDrivePath("C:\\x"), 1);
  EXPECT_EQ(CtlIsDrivePath("/x"), 0);
  EXPECT_EQ(CtlIsDrivePath("c:x"), 0);
}

// Client size for a text: (text width rounded up to 12) + 24 by
// (text height rounded up to 12) + 66, 36 more with the cancel button.
QSize WantedWaitSize(const QString& text, bool cancel) {
  // Text wraps at 360 px; the huge height keeps the measurement from being limited downwards.
  QRect r = QFontMetrics(CtlFont()).boundingRect(QRect(12, 60, 360, 100000), Qt::TextWordWrap, text);
  // Adding 11 before the integer division rounds up: a width of 70 gives 81 / 12 = 6 units, or 72
  // px, and a client width of 96. A multiple of 12 stays as it is.
  return QSize((r.width() + 11) / 12 * 12 + 24, (r.height() + 11) / 12 * 12 + 66 + (cancel ? 36 : 0));
}

TEST(WaitWindow, SizeFollowsTheTextAndTheCancelButton) {
  QString oneLine = "Bitte warten";
  QString twoLines = QString::fromUtf8("Es sind Dialoge aktiv.\nWarte auf das Beenden aller Dialoge ...");
  struct Case {
    QString text;
    bool cancel;
  } cases[] = {{oneLine, false}, {oneLine, true}, {twoLines, false}, {twoLines, true}};
  for (const Case& c : cases) {
    WaitWindow h = WaitWindowShow("Warten", c.text.toUtf8().constData(), c.cancel);
    ASSERT_NE(h, 0);
    QWidget* w = WaitWindowWidget(h);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size(), WantedWaitSize(c.text, c.cancel)) << c.text.toStdString() << c.cancel;
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w->objectName(), "zuva_wait_window");
    QWidget* cancel = CtlItem(w, IDCANCEL);
    EXPECT_EQ(cancel != nullptr, c.cancel);
    if (cancel) {
      QSize s = w->size();
      // Works the text's grid units back out of the window size, the reverse of the size formula,
      // to find where the button belongs.
      int columns = (s.width() - 24) / 12, rows = (s.height() - 66 - 36) / 12;
      EXPECT_EQ(cancel->geometry(), CtlGridRect(columns - 5, rows + 6, 6, 2));
      EXPECT_EQ(CtlGetText(cancel), "Abbrechen");
    }
    WaitWindowClose(h);
    // The handle must be dead as soon as the close call returns, although Qt deletes the widget
    // later.
    EXPECT_EQ(WaitWindowExists(h), 0);
  }
}

TEST(WaitWindow, CancelledHandleStaysSafe) {
  WaitWindow h = WaitWindowShow("Dialoge aktiv", "Warte ...", 1);
  ASSERT_EQ(WaitWindowExists(h), 1);
  // click() emits its signal directly, so the window has closed and its handle is forgotten when
  // the call returns.
  static_cast<QPushButton*>(CtlItem(WaitWindowWidget(h), IDCANCEL))->click();
  EXPECT_EQ(WaitWindowExists(h), 0);
  // Gives Qt the chance to carry out the postponed deletion, so the calls below run against a
  // handle whose widget may already be gone.
  for (int i = 0; i < 3; i++) CtlPumpMessages(nullptr);
  EXPECT_EQ(WaitWindowWidget(h), nullptr);
  WaitWindowClose(h);  // does nothing
  WaitWindowClose(h);
  EXPECT_EQ(WaitWindowExists(h), 0);
  EXPECT_EQ(WaitWindowExists(0), 0);
}

TEST(WaitWindow, AnotherThreadShowsAndClosesItOnTheGuiThread) {
  std::atomic<WaitWindow> handle{0};
  // Starting at -1 tells a value that was not stored from a real 0 or 1.
  std::atomic<int> existed{-1}, after{-1};
  std::atomic<bool> done{false};
  // Showing and closing each block this thread until the GUI thread has done the work. That is why
  // the main thread pumps first and joins afterwards; joining at once would leave both waiting for
  // each other.
  std::thread worker([&] {
    WaitWindow h = WaitWindowShow("Warten", "Im Hintergrund", 0);
    handle = h;
    existed = WaitWindowExists(h);
    WaitWindowClose(h);
    after = WaitWindowExists(h);
    // Set last, after the final call that needs the GUI thread, because it ends the pumping.
    done = true;
  });
  // The GUI thread keeps pumping, as a caller's long step on a worker lets it.
  while (!done) CtlPumpMessages(nullptr);
  worker.join();
  EXPECT_NE(handle.load(), 0);
  EXPECT_EQ(existed.load(), 1);
  EXPECT_EQ(after.load(), 0);
}

TEST(WaitWindow, FramesAdvanceWithTheTimer) {
  WaitWindow h = WaitWindowShow("Warten", "Animation", 0);
  QWidget* w = WaitWindowWidget(h);
  ASSERT_NE(w, nullptr);
  // The frame counter is shared by the whole process and may stand anywhere by now, so the test
  // compares with the first picture instead of a fixed frame.
  QImage first = w->grab(QRect(8, 8, 32, 32)).toImage();
  bool changed = false;
  // Ends at the first changed picture; the 200 rounds keep a stopped timer from hanging the test.
  for (int i = 0; i < 200 && !changed; i++) {
    CtlPumpMessages(nullptr);
    // grab() paints the widget anew, so it shows the current frame without waiting for a repaint.
    changed = w->grab(QRect(8, 8, 32, 32)).toImage() != first;
  }
  EXPECT_TRUE(changed);
  WaitWindowClose(h);
}

}  // namespace
