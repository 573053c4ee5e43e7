// rulespane.cpp - the rules pane: the list of the shared rule store's rules
// and the editor of the selected one (or of a new rule).
//
// The server reads and writes the same records, so the list keeps no copy:
// its model copies each rule out (RuleCopy) whenever a cell is asked for.
// The editor writes the selected record in place, field by field. Changes
// are saved to the profile ten seconds after the last one by a timer on
// this thread, so a change made meanwhile is never dropped by a save.
#include <QAbstractTableModel>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "common/gui/ctl.h"
#include "common/procinfo.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/odbc.h"
#include "directory/adsi.h"
#include "gui/panes.h"
#include "gui/rulelogic.h"
#include "server/plugins.h"
#include "server/rules.h"

namespace {

// Null means the real clock. Both the save deadline and the repeat column take their time from
// Now(), so a replaced clock moves the two together.
int32_t (*g_clock)() = nullptr;
int32_t Now() { return g_clock ? g_clock() : TimeNow(); }

const char kInternalName[] = "(intern) Anrufumleitung";
constexpr uint32_t kInternalFlags = 0xE1600;
// Value of due_ while no save is pending. Tick tests for it explicitly before it compares times.
constexpr uint32_t kNoSave = 0xFFFFFFFF;

// Some ranges must stay consecutive: the weekday boxes are reached as kWeekday0 + 0 to 6 (10 to
// 16), the four time fields as kStartHour + 0 to 3 (20 to 23), and eventFilter recognises a time
// field by that same range.
enum : int {
  kModule = 3, kWeekday0 = 10, kDaily = 17, kStartHour = 20, kStartMinute = 21, kEndHour = 22, kEndMinute = 23,
  kUp = 40, kDown = 41, kDelete = 42, kAdd = 43, kDuplicate = 44, kRepeat = 50, kUnit = 51, kTarget = 52,
  kOnce = 53, kSource = 54, kDelay = 55, kDsn = 60, kUser = 61, kPassword = 62, kDirectory = 70, kList = 123,
};

// strnlen stops at the field's size, so a field filled to its last byte without a terminator is
// not read past its end.
QString Latin1(const char* field, size_t size) { return QString::fromLatin1(field, qsizetype(strnlen(field, size))); }

// Copies an edit's text into a record field, cut to fit.
template <size_t N>
void Store(char (&field)[N], const QString& text) {
  StrLCpy(field, text.toLatin1().constData(), N);
}

// The server works on the same record, so the flags word is read atomically. Relaxed order is
// enough for the word itself but says nothing about the record's other fields.
uint32_t LoadFlags(const DialogRule* r) {
  return std::atomic_ref<const uint32_t>(r->flags).load(std::memory_order_relaxed);
}

// The list's model: rule i in store order is row i, read at every call.
class RuleModel : public QAbstractTableModel {
 public:
  std::function<bool(int row, bool on)> toggle;  // the pane decides

  // Returns the count taken at the last Rebuild, not the store's current one. The view must not
  // see the number of rows change outside a model reset, even if the store has changed since.
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : rows_; }
  int columnCount(const QModelIndex&) const override { return 6; }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    static const char* const kHeaders[6] = {"Dialog", "von", "bis", "Wochentage", "Ziel", "Wiederholung"};
    if (o != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 5) return {};
    return QString::fromLatin1(kHeaders[section]);
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    DialogRule r;
    // A rule whose module is missing gets no check box. data() returns no check state for it and
    // RulesPane::Toggle refuses it, so the three places have to agree.
    if (index.column() == 0 && RuleCopy(index.row(), &r) && !(r.flags & GUI_RULE_MODULE_MISSING))
      f |= Qt::ItemIsUserCheckable;
    return f;
  }
  QVariant data(const QModelIndex& index, int role) const override {
    DialogRule r;
    // The copy fails when the rule is no longer in the store. The cell then stays empty until
    // Refresh notices the different count.
    if (!index.isValid() || !RuleCopy(index.row(), &r)) return {};
    const int c = index.column();
    switch (role) {
      case Qt::DisplayRole:
        return Cell(r, c);
      case Qt::CheckStateRole:
        if (c != 0 || (r.flags & GUI_RULE_MODULE_MISSING)) return {};
        return (r.flags & GUI_RULE_ACTIVE) ? Qt::Checked : Qt::Unchecked;
      case Qt::UserRole:
        return GuiRuleRowKind(r);
      case Qt::ForegroundRole:
        return GuiRuleRowKind(r) ? QColor(Qt::black) : CtlColorRef(0x808080);
      case Qt::BackgroundRole:
        return index.row() % 2 ? CtlColorRef(0xDCDCDC) : QColor(Qt::white);
      case Qt::TextAlignmentRole:
        return int((c ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
      default:
        return {};
    }
  }
  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::CheckStateRole || index.column() != 0 || !toggle) return false;
    if (!toggle(index.row(), value.toInt() == Qt::Checked)) return false;
    // The whole row is announced, not just the box, because the text colour and the repeat text
    // are computed from the same record.
    emit dataChanged(this->index(index.row(), 0), this->index(index.row(), 5));
    return true;
  }
  void Rebuild() {
    beginResetModel();
    rows_ = std::max(0, RuleCount());
    endResetModel();
  }
  void Refresh() {
    // A different count needs a full reset. With the same count only the contents are announced,
    // which keeps the view's selection and scroll position through the refresh of every second.
    if (RuleCount() != rows_) return Rebuild();
    if (rows_) emit dataChanged(index(0, 0), index(rows_ - 1, 5));
  }

 private:
  static QString Cell(const DialogRule& r, int c) {
    switch (c) {
      case 0:
        return Latin1(r.name, sizeof r.name);
      case 1:
        // Times are minutes since midnight: 510 gives 510 / 60 = 8 and 510 % 60 = 30, shown as
        // 08:30.
        return QString::asprintf("%02d:%02d", r.startTime / 60, r.startTime % 60);
      case 2:
        return QString::asprintf("%02d:%02d", r.endTime / 60, r.endTime % 60);
      case 3:
        return GuiRuleWeekdays(r.weekDayMask);
      case 4:
        return GuiRuleTargetText(r);
      default:
        return GuiRuleRepeatText(r, RuleNextStart(&r), Now());
    }
  }
  int rows_ = 0;
};

// The directory profile list fills itself again whenever it drops down.
class DirectoryCombo : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // Entry 0 is the default profile and profile p sits at entry p + 1, so entries 1 to 8 stand for
  // profiles 0 to 7. The record's adindex holds this entry number. The chosen position is kept
  // across the refill, with signals blocked so that clearing the list is not reported as a change.
  void Fill() {
    const int keep = std::max(0, currentIndex());
    const QSignalBlocker block(this);
    clear();
    addItem(QStringLiteral("Standardprofil verwenden"));
    for (int p = 0; p < 8; p++) {
      char name[256] = "";
      AdProfileDisplayName(p, name, sizeof name);
      addItem(QString::fromLatin1(name));
    }
    setCurrentIndex(keep < count() ? keep : 0);
  }
  void showPopup() override {
    Fill();
    QComboBox::showPopup();
  }
};

// Ties list, editor and store together. current_ points either to buffer_, the rule not yet added,
// or directly into the store. LoadEditor copies that record into the controls and ReadEditor
// copies the controls back, so whoever moves current_ must call LoadEditor before the next
// ReadEditor, or the old rule's values end up in the new record.
class RulesPane : public GuiPane {
 public:
  RulesPane(QWidget* parent, const QRect& rect);
  ~RulesPane() override;
  void paneShown(bool shown) override;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;
  void resizeEvent(QResizeEvent*) override { FitColumns(); }

 private:
  QWidget* Item(int id) { return CtlItem(this, id); }
  QLineEdit* Edit(int id) { return static_cast<QLineEdit*>(Item(id)); }
  QComboBox* Combo(int id) { return static_cast<QComboBox*>(Item(id)); }
  QCheckBox* Box(int id) { return static_cast<QCheckBox*>(Item(id)); }
  void BuildEditor();
  void FitColumns();
  // Being new is decided by the address alone, so no separate flag can disagree with current_.
  bool IsNew() const { return current_ == &buffer_; }
  void ResetBuffer();
  void Select(int row);
  void LoadEditor();
  void EnableEditor(bool enable);
  void ReadEditor();
  void EnableButtons();
  void Changed();
  void Command(int id);
  bool Toggle(int row, bool on);
  void Tick();

  QTreeView* list_;
  RuleModel model_;
  QComboBox* module_ = nullptr;
  QWidget* sourceHeading_ = nullptr;
  DialogRule buffer_{};
  DialogRule* current_ = &buffer_;
  int selected_ = -1;
  // False while LoadEditor fills the controls. ReadEditor does nothing then, so a half-filled
  // editor cannot be written to the record.
  bool loaded_ = false;
  // Set near the end of the constructor; until then Toggle refuses to change a rule.
  bool listReady_ = false;
  bool saving_ = false;  // the timer runs: changes are saved when due
  // Time in seconds of Now() at which Tick saves, or kNoSave.
  uint32_t due_ = kNoSave;
  QTimer timer_;
};

RulesPane::RulesPane(QWidget* parent, const QRect& rect) : GuiPane(parent, "zuva_rules_dialog", rect) {
  list_ = new QTreeView(this);
  list_->setProperty("ctlId", int(kList));
  list_->setGeometry(266, 0, rect.width() - 266 - 10, rect.height() - 10);
  list_->setFont(CtlFont());
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->header()->setSectionsClickable(false);
  list_->header()->setStretchLastSection(false);
  model_.toggle = [this](int row, bool on) { return Toggle(row, on); };
  list_->setModel(&model_);
  list_->viewport()->installEventFilter(this);
  setWheelTarget(list_);
  model_.Rebuild();
  FitColumns();
  // The controls must exist before the calls that follow, which find them by id. LoadEditor must
  // also come before ReadEditor, which returns at once unless loaded_ is set.
  BuildEditor();
  EnableButtons();
  ResetBuffer();
  LoadEditor();
  ReadEditor();  // the timer does not run yet: this saves all rules once
  listReady_ = true;
  saving_ = true;
  connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
  timer_.start(1000);
}

RulesPane::~RulesPane() {
  // The save below does not look at due_, so a change still inside its ten seconds is written too.
  saving_ = false;
  RuleSaveAll();
}

void RulesPane::FitColumns() {
  static const struct {
    const char* sample;
    int margin;
  } kColumns[6] = {{"OperatorDialog", 12}, {"00:00", 12}, {"00:00", 12}, {"Wochentage", 24}, {"0000000000", 12},
                   {"Keine Wiederholung", 12}};
  const QFontMetrics m(CtlFont());
  // The list is resized first because the widths below are taken from its viewport.
  list_->setGeometry(266, 0, width() - 266 - 10, height() - 10);
  int rest = list_->viewport()->width();
  for (int c = 1; c < 6; c++) {
    const int w = m.horizontalAdvance(QString::fromLatin1(kColumns[c].sample)) + kColumns[c].margin;
    list_->setColumnWidth(c, w);
    rest -= w;
  }
  // The dialog column gets what the other five leave, but never less than its own sample needs.
  // With a viewport of 600 and 420 used by columns 1 to 5 it becomes 180 wide; in a narrow pane
  // the list scrolls sideways instead.
  list_->setColumnWidth(0, std::max(rest, m.horizontalAdvance(QString::fromLatin1(kColumns[0].sample)) + 12));
}

// The controls are connected through textEdited, activated and clicked, which report what the user
// does and not setText, setCurrentIndex or setChecked. Code can therefore correct a field without
// running Command again.
void RulesPane::BuildEditor() {
  auto level1 = [](QWidget* w) {
    CtlSetLevel(w, 1);
    return w;
  };
  auto tip = [this](QWidget* w, const char* text) { CtlToolTip(this, w, QString::fromUtf8(text)); };
  auto edit = [this, &tip](int id, double col, double row, double cols, int limit, const char* text) {
    auto* e = static_cast<QLineEdit*>(id == kPassword ? CtlPasswordEdit(this, id, "", col, row, cols, 2)
                                                      : CtlEdit(this, id, "", col, row, cols, 2));
    if (limit) e->setMaxLength(limit);
    if (text) tip(e, text);
    // The filter selects the text when the field gets the focus and, for the time fields, reloads
    // the editor when it leaves.
    e->installEventFilter(this);
    connect(e, &QLineEdit::textEdited, this, [this, id] { Command(id); });
    return e;
  };
  auto drop = [this, &tip](int id, double col, double row, double cols, const char* text) {
    auto* c = static_cast<QComboBox*>(CtlDropList(this, id, "", col, row, cols, 14));
    if (text) tip(c, text);
    connect(c, &QComboBox::activated, this, [this, id] { Command(id); });
    return c;
  };

  CtlHeading(this, 0, "Dialogtyp", 1, 0, 16, 1.5);
  module_ = drop(kModule, 1, 1.5, 16, "Dialogauswahl");
  // The first two entries are fixed: 0 chooses nothing, 1 is the internal rule. The modules found
  // by the scan start at 2, and ReadEditor relies on these positions.
  module_->addItem(QString::fromUtf8("<Dialog wählen>"));
  module_->addItem(QString::fromLatin1(kInternalName));
  for (int i = 0; i < AdapterScanCount(PLUGIN_KIND_MODULE); i++)
    module_->addItem(QString::fromLatin1(AdapterScanName(PLUGIN_KIND_MODULE, i)));

  CtlHeading(this, 0, "Akzeptiere Verbindungen für", 1, 4, 16, 1.5);
  edit(kTarget, 1, 5.5, 16, 127, "Zielrufnummer oder Zielkennung");
  CtlLabel(this, 0, "Verzögerung", 1, 8, 6, 2);
  QComboBox* delay = drop(kDelay, 7, 8, 4, "Akzeptiere Verbindungen erst nach x Sekunden");
  // Entries follow the order of kGuiRuleDelays, since ReadEditor uses the chosen position as index
  // into that table.
  for (int d : kGuiRuleDelays) delay->addItem(QString::number(d));
  CtlLabel(this, 0, "Sekunden", 11.5, 8, 5.5, 2);
  sourceHeading_ = CtlHeading(this, 0, "Starte Verbindungen als", 1, 10.5, 16, 1.5);
  edit(kSource, 1, 12, 16, 127, "Abgangsrufnummer oder Abgangskennung");

  level1(CtlHeading(this, 0, "ODBC-Datenquelle", 1, 14.5, 16, 1.5));
  QComboBox* dsn = drop(kDsn, 1, 16, 16, "Datenquellenauswahl");
  level1(dsn);
  // Entry 0 stands for an empty dsn field in the record. If ODBC cannot be initialised it stays
  // the only entry.
  dsn->addItem(QStringLiteral("<Standard-DSN verwenden>"));
  StrList sources;
  StrListInit(&sources, STR_OWNED, 0);
  if (OdbcInit()) OdbcListDataSources(&sources);  // the data sources of the suite's root
  for (int i = 0; i < StrListCount(&sources); i++) dsn->addItem(QString::fromLatin1(StrListGet(&sources, i)));
  StrListFree(&sources);
  level1(CtlLabel(this, 0, "Benutzer", 1, 18.5, 5, 2));
  level1(edit(kUser, 6, 18.5, 11, 127, "Benutzername für Datenquellenautorisierung"));
  level1(CtlLabel(this, 0, "Passwort", 1, 21, 5, 2));
  // the profile keeps 31 characters of a secret: a longer one would be cut
  level1(edit(kPassword, 6, 21, 11, 31, "Passwort für Datenquellenautorisierung"));

  level1(CtlHeading(this, 0, "Active Directory Profil", 1, 23.5, 16, 1.5));
  auto* directory = new DirectoryCombo(this);
  // This combo is not made by a Ctl helper that is given an id, so the id is set by hand for
  // Item(kDirectory).
  directory->setProperty("ctlId", int(kDirectory));
  directory->setGeometry(CtlGridRect(1, 25, 16, 2));
  directory->setFont(CtlFont());
  directory->Fill();
  tip(directory, "Profilauswahl");
  connect(directory, &QComboBox::activated, this, [this] { Command(kDirectory); });
  level1(directory);

  level1(CtlHeading(this, 0, "Wiederholung alle", 1, 27.5, 16, 1.5));
  QLineEdit* repeat = edit(kRepeat, 1, 29, 4, 0, nullptr);
  repeat->setAlignment(Qt::AlignCenter);
  level1(repeat);
  QComboBox* unit = drop(kUnit, 5.5, 29, 6, nullptr);
  unit->addItems({"Minuten", "Stunden", "Tage"});
  unit->setCurrentIndex(GUI_RULE_HOURS);
  level1(unit);
  QWidget* once = level1(CtlCheckBox(this, kOnce, "Höchstens eine Instanz starten", 1, 31.5, 16, 2));
  connect(static_cast<QCheckBox*>(once), &QCheckBox::clicked, this, [this] { Command(kOnce); });

  level1(CtlHeading(this, 0, "Gültigkeit", 1, 34, 16, 1.5));
  static const char* const kDays[7] = {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};
  for (int i = 0; i < 7; i++) {
    // Boxes are 1.75 grid columns apart: the seventh starts at 1.5 + 1.75 * 6 = 12 and ends at
    // 13.5, where the button for all days begins.
    QWidget* box = level1(CtlCheckBox(this, kWeekday0 + i, "", 1.5 + 1.75 * i, 35.5, 1.5, 1.5));
    connect(static_cast<QCheckBox*>(box), &QCheckBox::clicked, this, [this, i] { Command(kWeekday0 + i); });
    level1(CtlLabel(this, 0, kDays[i], 1 + 1.75 * i, 37, 2, 1.5));
  }
  QWidget* daily = level1(CtlButton(this, kDaily, "Täglich", 13.5, 35.5, 3.5, 2.5));
  connect(static_cast<QPushButton*>(daily), &QPushButton::clicked, this, [this] { Command(kDaily); });

  const struct {
    const char* text;
    int id;
    double col, cols;
  } kTimeRow[] = {{"Von", 0, 1, 2},       {nullptr, kStartHour, 3, 2}, {":", 0, 5, 0.5},  {nullptr, kStartMinute, 5.5, 2},
                  {"bis", 0, 7.5, 1.5},   {nullptr, kEndHour, 9, 2},   {":", 0, 11, 0.5}, {nullptr, kEndMinute, 11.5, 2},
                  {"Uhr", 0, 13.5, 2}};
  // An entry with a text becomes a label, one without becomes a number field with the given id.
  for (const auto& t : kTimeRow) {
    if (t.text) {
      level1(CtlLabel(this, 0, t.text, t.col, 39.5, t.cols, 2));
      continue;
    }
    auto* e = static_cast<QLineEdit*>(CtlNumberEdit(this, t.id, "", t.col, 39.5, t.cols, 2));
    // Two digits still allow 99 as an hour or minute. ReadEditor hands the values to
    // GuiRuleReadTimes and shows what that changed.
    e->setMaxLength(2);
    e->setAlignment(Qt::AlignCenter);
    e->installEventFilter(this);
    connect(e, &QLineEdit::textEdited, this, [this, id = t.id] { Command(id); });
    level1(e);
  }

  const struct {
    int id, icon;
    const char* tip;
  } kButtons[] = {{kUp, 104, "Regel nach oben schieben"},
                  {kDown, 105, "Regel nach unten schieben"},
                  {kAdd, 109, "Regel hinzufügen"},
                  {kDelete, 110, "Regel löschen"},
                  {kDuplicate, 111, "Regel duplizieren"}};
  for (int i = 0; i < 5; i++) {
    QWidget* b = CtlButton(this, kButtons[i].id, kButtons[i].icon, 19, 2.5 * i, 2, 2);
    tip(b, kButtons[i].tip);
    connect(static_cast<QPushButton*>(b), &QPushButton::clicked, this, [this, id = kButtons[i].id] { Command(id); });
  }
}

// A new rule starts active and valid on all days: 127 has the seven lowest bits set. The call also
// makes the buffer the current record, so an edited but not added rule is discarded.
void RulesPane::ResetBuffer() {
  buffer_ = DialogRule{};
  buffer_.flags = GUI_RULE_ACTIVE;
  buffer_.weekDayMask = 127;
  current_ = &buffer_;
}

// Selects and focuses row (the rule becomes current), or clears the
// selection (the new-rule buffer becomes current) for a row < 0.
void RulesPane::Select(int row) {
  selected_ = row;
  if (row < 0) {
    list_->clearSelection();
    list_->setCurrentIndex(QModelIndex());
    ResetBuffer();
    return;
  }
  const QModelIndex at = model_.index(row, 0);
  list_->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // The pointer leads into the store, so edits act on the live record. If the rule is gone, the
  // selection falls back to the buffer; that inner call returns in the branch above, so current_
  // is not left null.
  current_ = RuleGet(row);
  if (!current_) Select(-1);
}

void RulesPane::paneShown(bool shown) {
  if (shown) {
    // Each time the pane shows, it starts with no selection and an empty new rule.
    Select(-1);
    LoadEditor();
  } else {
    Changed();
  }
  GuiPane::paneShown(shown);
}

void RulesPane::LoadEditor() {
  loaded_ = false;
  const DialogRule& r = *current_;
  std::vector<QSignalBlocker> blocks;
  // Blocks the signals of all child widgets while their values are set; the blockers are released
  // before the enabling is worked out.
  for (QWidget* w : findChildren<QWidget*>()) blocks.emplace_back(w);
  const bool named = r.name[0] != 0;
  if (named) CtlSelectString(module_, Latin1(r.name, sizeof r.name));
  else module_->setCurrentIndex(0);
  for (int i = 0; i < 7; i++) Box(kWeekday0 + i)->setChecked(r.weekDayMask & GuiRuleWeekdayBit(i));
  int times[4];
  GuiRuleShowTimes(r, times);
  for (int i = 0; i < 4; i++) Edit(kStartHour + i)->setText(QString::asprintf("%02d", times[i]));
  int count = 0, unit = 0;
  GuiRuleShowRepeat(r.repeat, &count, &unit);
  Edit(kRepeat)->setText(QString::number(count));
  Combo(kUnit)->setCurrentIndex(unit);
  // An internal rule shows the box checked whatever fOnce holds, and the next ReadEditor then
  // stores fOnce as 1.
  Box(kOnce)->setChecked((r.flags & GUI_RULE_INTERNAL) || r.fOnce);
  Edit(kSource)->setText(Latin1(r.source, sizeof r.source));
  Edit(kTarget)->setText(Latin1(r.target, sizeof r.target));
  Combo(kDelay)->setCurrentIndex(GuiRuleDelayChoice(r.delay));
  if (r.dsn[0]) CtlSelectString(Combo(kDsn), Latin1(r.dsn, sizeof r.dsn));
  else Combo(kDsn)->setCurrentIndex(0);
  Edit(kUser)->setText(Latin1(r.dsnuser, sizeof r.dsnuser));
  Edit(kPassword)->setText(Latin1(r.dsnpass, sizeof r.dsnpass));
  // An index outside the list falls back to entry 0, the default profile.
  Combo(kDirectory)->setCurrentIndex(r.adindex >= 0 && r.adindex < Combo(kDirectory)->count() ? r.adindex : 0);
  blocks.clear();
  EnableEditor(named);
  loaded_ = true;
  update();
}

void RulesPane::EnableEditor(bool enable) {
  if (!current_) return;
  const DialogRule& r = *current_;
  // GuiRuleEnable decides from the record, whether it is new, whether dialogs are running and
  // whether a data source other than the default is chosen. The result is only applied here, and
  // Command lets EnableButtons set the add button once more afterwards.
  const GuiRuleEnabling on = GuiRuleEnable(r, IsNew(), enable, ProcInfoDialogsActive() != 0,
                                           Combo(kDsn)->currentIndex() > 0);
  Item(kAdd)->setEnabled(on.add);
  module_->setEnabled(on.module);
  for (int i = 0; i < 7; i++) Item(kWeekday0 + i)->setEnabled(on.weekdays);
  for (int i = 0; i < 4; i++) Item(kStartHour + i)->setEnabled(on.weekdays);
  Item(kDaily)->setEnabled(on.daily);
  Item(kRepeat)->setEnabled(on.repeat);
  Item(kUnit)->setEnabled(on.repeat);
  Item(kOnce)->setEnabled(on.once);
  Item(kSource)->setEnabled(on.source);
  Item(kTarget)->setEnabled(on.target);
  Item(kDelay)->setEnabled(on.target);
  Item(kDsn)->setEnabled(on.dsn);
  Item(kUser)->setEnabled(on.dsnLogin);
  Item(kPassword)->setEnabled(on.dsnLogin);
  Item(kDirectory)->setEnabled(on.directory);
  CtlSetTextIfChanged(sourceHeading_, QString::fromUtf8(on.redirectHeading ? "Leite Verbindungen um auf"
                                                                           : "Starte Verbindungen als"));
}

void RulesPane::ReadEditor() {
  if (!loaded_ || !current_) return;
  DialogRule& r = *current_;
  // The mask is built in a local and assigned once, so the record does not pass through partly
  // updated sets of days. Bits that belong to none of the seven days are kept.
  uint16_t mask = r.weekDayMask;
  for (int i = 0; i < 7; i++) {
    if (Box(kWeekday0 + i)->isChecked()) mask |= GuiRuleWeekdayBit(i);
    else mask &= uint16_t(~GuiRuleWeekdayBit(i));
  }
  r.weekDayMask = mask;
  int times[4], typed[4];
  // Only fields that GuiRuleReadTimes altered are written back. A typed 8 that it accepts stays 8
  // instead of jumping to 08 under the cursor. Empty text counts as 0.
  for (int i = 0; i < 4; i++) typed[i] = times[i] = Edit(kStartHour + i)->text().toInt();
  GuiRuleReadTimes(times, &r);
  for (int i = 0; i < 4; i++)
    if (times[i] != typed[i]) Edit(kStartHour + i)->setText(QString::asprintf("%02d", times[i]));

  const int s = module_->currentIndex();
  if (s >= 2) {
    Store(r.name, module_->currentText());
    uint32_t moduleFlags = 0;
    // The module's flags replace the old ones except for the bits in 0xF0000100. If no module path
    // is found or the module gives no information, the old flags stay although the name is already
    // stored.
    const char* path = DialogModulePath(&r);
    if (path && DialogModuleGetInfo(path, nullptr, 0, &moduleFlags))
      std::atomic_ref<uint32_t>(r.flags).store((LoadFlags(&r) & 0xF0000100) | moduleFlags);
    EnableEditor(true);
  } else if (s == 1) {
    Store(r.name, QString::fromLatin1(kInternalName));
    // Keeps the same bits as for a module: old flags 0x80000123 leave 0x80000100, and with
    // kInternalFlags the result is 0x800E1700.
    std::atomic_ref<uint32_t>(r.flags).store((LoadFlags(&r) & 0xF0000100) | kInternalFlags);
    EnableEditor(true);
  } else if (IsNew()) {
    // Without a chosen dialog a new rule has no name, which keeps its editor disabled and the add
    // button off.
    r.name[0] = 0;
    EnableEditor(false);
  } else {
    const QSignalBlocker block(module_);
    CtlSelectString(module_, Latin1(r.name, sizeof r.name));  // a rule keeps its module
  }

  // Read as a wider type so that large input is limited rather than lost: 5000000000 is clamped to
  // 2147483647, differs from what was typed and is therefore corrected in the field.
  const long long typedCount = Edit(kRepeat)->text().toLongLong();
  int count = int(std::clamp<long long>(typedCount, INT_MIN, INT_MAX));
  GuiRuleReadRepeat(&count, Combo(kUnit)->currentIndex(), &r);
  if (count != typedCount) Edit(kRepeat)->setText(QString::number(count));
  r.fOnce = Box(kOnce)->isChecked() ? 1 : 0;
  Store(r.source, Edit(kSource)->text());
  Store(r.target, Edit(kTarget)->text());
  // A combo without a choice reports -1; the lower limit keeps the table index valid.
  r.delay = uint16_t(kGuiRuleDelays[std::max(0, Combo(kDelay)->currentIndex())]);
  if (Combo(kDsn)->currentIndex() > 0) Store(r.dsn, Combo(kDsn)->currentText());
  else r.dsn[0] = 0;
  Store(r.dsnuser, Edit(kUser)->text());
  Store(r.dsnpass, Edit(kPassword)->text());
  r.adindex = std::max(0, Combo(kDirectory)->currentIndex());
  Changed();
}

// Adding, deleting, moving and duplicating are all off while dialogs run. Adding needs a named new
// rule, and internal rules can be moved but not added, deleted or duplicated. With three rows and
// row 2 selected, 2 + 1 < 3 fails, so moving down is off.
void RulesPane::EnableButtons() {
  const bool dialogs = ProcInfoDialogsActive() != 0;
  const uint32_t flags = current_ ? LoadFlags(current_) : 0;
  const bool internal = flags & GUI_RULE_INTERNAL;
  const bool row = selected_ >= 0;
  Item(kAdd)->setEnabled(!dialogs && current_ && IsNew() && current_->name[0] && !internal);
  Item(kDelete)->setEnabled(!dialogs && row && !internal);
  Item(kUp)->setEnabled(!dialogs && selected_ > 0);
  Item(kDown)->setEnabled(!dialogs && row && selected_ + 1 < model_.rowCount({}));
  Item(kDuplicate)->setEnabled(!dialogs && row && !internal);
}

void RulesPane::Changed() {
  // Each change moves the deadline: changes at 100 and 105 lead to one save at 115. Before the
  // timer runs the save happens at once.
  if (saving_) due_ = uint32_t(Now()) + 10;
  else RuleSaveAll();
}

void RulesPane::Tick() {
  if (due_ != kNoSave && uint32_t(Now()) >= due_) {
    // Cleared before saving, so a deadline set during the save would remain.
    due_ = kNoSave;
    RuleSaveAll();
  }
  // Repaints values that change without the user, such as the server's edits or the time-dependent
  // repeat text.
  if (isVisible()) model_.Refresh();
}

bool RulesPane::Toggle(int row, bool on) {
  DialogRule* r = RuleGet(row);
  if (!listReady_ || !r || (LoadFlags(r) & GUI_RULE_MODULE_MISSING)) return false;
  // Setting or clearing the single bit atomically keeps changes the server makes to other flags at
  // the same moment.
  auto flags = std::atomic_ref<uint32_t>(r->flags);
  if (on) flags.fetch_or(GUI_RULE_ACTIVE);
  else flags.fetch_and(~uint32_t(GUI_RULE_ACTIVE));
  LoadEditor();
  Changed();
  EnableButtons();
  return true;
}

// Handles the user's actions in the editor and on the buttons. The cases leave with break, not
// return, so the controls are then read into the current record. A case that changes the selection
// must therefore call LoadEditor first.
void RulesPane::Command(int id) {
  const int rows = model_.rowCount({});
  switch (id) {
    case kAdd:
      if (!IsNew()) break;
      if (RuleAppend(&buffer_)) model_.Rebuild();
      // a full store adds nothing: the last rule becomes the selected one
      Select(model_.rowCount({}) - 1);
      list_->setFocus();
      LoadEditor();
      break;
    case kDaily:
      // Only the boxes are set; ReadEditor below carries them into the record.
      for (int i = 0; i < 7; i++) Box(kWeekday0 + i)->setChecked(true);
      break;
    case kUp:
    case kDown: {
      const int other = selected_ + (id == kUp ? -1 : 1);
      // The selection follows the moved rule: Up on row 2 swaps it with row 1 and then selects row
      // 1. The first row cannot go up nor the last one down.
      if (selected_ < 0 || other < 0 || other >= rows || !RuleSwap(selected_, other)) break;
      model_.Rebuild();
      Select(other);
      LoadEditor();
      list_->setFocus();
      break;
    }
    case kDelete:
      if (selected_ < 0) break;
      if (CtlMessageBox(MB_ICONQUESTION | MB_OKCANCEL, "Regel löschen", "Wollen Sie diese Regel wirklich löschen?") ==
              IDOK &&
          RuleDelete(selected_)) {
        model_.Rebuild();
        // Stays at the same position or moves to the new last rule: after deleting row 3 of four,
        // min(3, 2) selects row 2. Deleting the only rule gives min(0, -1) = -1, which returns to
        // the new-rule buffer.
        Select(std::min(selected_, model_.rowCount({}) - 1));
      }
      LoadEditor();
      break;
    case kDuplicate:
      if (selected_ < 0) break;
      if (RuleDuplicate(selected_)) model_.Rebuild();
      // The original stays selected, not the copy. Selecting it again is needed because the reset
      // cleared the view's selection, and it also fetches the record's pointer anew.
      Select(selected_);
      LoadEditor();
      break;
    default:
      break;
  }
  ReadEditor();
  model_.Refresh();
  EnableButtons();
}

bool RulesPane::eventFilter(QObject* o, QEvent* e) {
  if (o == list_->viewport() && e->type() == QEvent::MouseButtonRelease) {
    // A click below the last row gives -1, which clears the selection and opens a new rule.
    const int row = list_->indexAt(static_cast<QMouseEvent*>(e)->position().toPoint()).row();
    if (row != selected_) {
      Select(row);
      LoadEditor();
      EnableButtons();
    }
    // The view still handles the release after this. A click on a check box thus first makes its
    // row current and then toggles it.
    return false;
  }
  auto* edit = qobject_cast<QLineEdit*>(o);
  if (!edit) return false;
  if (e->type() == QEvent::FocusIn) {
    // Delayed until the current event is done, because the mouse press that brought the focus
    // would otherwise place the cursor and undo the selection. With the edit as context the call
    // is dropped if the edit is deleted first.
    QTimer::singleShot(0, edit, [edit] { edit->selectAll(); });
  } else if (e->type() == QEvent::FocusOut) {
    const int id = CtlId(edit);
    // Each keystroke has already been read into the record, so reloading loses nothing and shows
    // the times with two digits.
    if (id >= kStartHour && id <= kEndMinute) LoadEditor();  // shows the corrected values
  }
  return false;
}

}  // namespace

// Passing null returns to TimeNow.
void GuiRulesSetClock(int32_t (*now)()) { g_clock = now; }

QWidget* GuiCreateRulesPane(QWidget* parent, const QRect& rect) {
  static QPointer<QWidget> pane;
  // There is one pane at a time: while it exists, further calls return it and ignore parent and
  // rect. The QPointer becomes null when the pane is deleted, so the next call builds a new one.
  if (!pane) pane = new RulesPane(parent, rect);
  return pane;
}
