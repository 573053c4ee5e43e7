// statuspanes.cpp - the server status pane (log tail, counters, uptime,
// load graphs) and the active-dialogs pane. Both only read what the server
// publishes: its log file, its process entry and the shared dialog list.
#include <sys/stat.h>

#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/gui/ctl.h"
#include "common/log.h"
#include "common/procinfo.h"
#include "common/profile.h"
#include "common/thread.h"
#include "common/time.h"
#include "gui/panelogic.h"
#include "gui/panes.h"
#include "server/dialoglist.h"

namespace {

// Two panes poll the server's published state without sending it anything. For the status pane, a
// worker thread follows the log file and puts parsed lines into a queue; a GUI timer empties that
// queue into the list, while a second timer samples the counters once a second for labels and
// graphs. The dialogs pane maps a shared table of 256 slots and rebuilds its rows every second
// while it is shown. Widgets are touched on the GUI thread only, so the queue and the stop flag
// under one mutex are all the two threads share.
enum : int {
  // The check runs before a row is added, so a full list settles at 513 rows.
  kLogRows = 512,      // beyond this the first row goes
  kRingEntries = 511,  // lines waiting between two passes
  kDefaultLogLimit = 2 * 1024 * 1024,
};

// Shading depends on the row's parity, so a row must be coloured again whenever its index changes.
// Kind 1 takes precedence over 2; other kinds are black.
void ColourRow(QTreeWidgetItem* item, int row, int kind) {
  const QColor fore = kind == 1 ? CtlColorRef(0x0000FF) : kind == 2 ? CtlColorRef(0x000080) : QColor(Qt::black);
  const QColor back = row % 2 ? CtlColorRef(0xDCDCDC) : QColor(Qt::white);
  for (int c = 0; c < item->columnCount(); c++) {
    item->setForeground(c, fore);
    item->setBackground(c, back);
  }
}

// ---------------------------------------------------------------- status

class StatusPane : public GuiPane {
 public:
  StatusPane(QWidget* parent, const QRect& rect);
  ~StatusPane() override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  static unsigned TailThread(void* arg);
  void Tail();
  void AddLines(const std::vector<std::pair<QString, QString>>& batch);
  void Tick();
  void DrawGraphs(QPainter* p, int x, int y);

  QTreeWidget* list_;
  QWidget* activeBox_;
  QWidget* uptimeBox_;
  QLabel* values_[4];
  // Widest message so far in pixels, 0 until the first batch arrives; keeps a resize from
  // narrowing the column below it.
  int messageWidth_ = 0;
  GuiLoadHistory history_;
  QTimer timer_;
  SysThreadHandle thread_ = nullptr;
  // Guards stop_ and pending_, the only members both threads use once the worker runs.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<std::pair<QString, QString>> pending_;  // read, not yet listed
  QTimer drain_;
};

StatusPane::StatusPane(QWidget* parent, const QRect& rect) : GuiPane(parent, "zuva_stat_server", rect) {
  list_ = new GuiReportList(this, 1, QRect(216, 0, rect.width() - 216 - 10, rect.height() - 10), {"Zeit", "Ereignis"});
  setWheelTarget(list_);
  const int scroll = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  const int timeWidth = QFontMetrics(CtlFont()).horizontalAdvance("00.00.0000 00:00:00") + 16;
  list_->setColumnWidth(0, timeWidth);
  list_->setColumnWidth(1, list_->viewport()->width() - scroll - timeWidth);
  activeBox_ = CtlGroupBox(this, 0, "", 1, 0, 15, 9.5);
  const char* labels[] = {"Laufende Dialoge:", "Dialoge eingehend:", "Dialoge ausgehend:", "Verbundene Clients:"};
  for (int i = 0; i < 4; i++) {
    CtlLabel(this, 0, labels[i], 2, 2 + 1.5 * i, 9, 1.5);
    values_[i] = static_cast<QLabel*>(CtlLabel(this, 0, "", 10, 2 + 1.5 * i, 5, 1.5));
    values_[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
  uptimeBox_ = CtlGroupBox(this, 0, "", 1, 26, 15, 17);
  // Fills labels and history once now, so the first paint does not wait a second for the timer.
  Tick();
  // Runs while the pane is hidden too, so the load history has no gaps when it is shown again.
  connect(&timer_, &QTimer::timeout, this, [this] {
    Tick();
    update();
  });
  timer_.start(1000);
  connect(&drain_, &QTimer::timeout, this, [this] {
    std::vector<std::pair<QString, QString>> batch;
    {
      // The lock covers only the move out of the queue. The slow list work follows without it, so
      // the worker is not held up.
      std::lock_guard<std::mutex> lock(mutex_);
      batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
      pending_.clear();
    }
    if (!batch.empty()) AddLines(batch);
  });
  drain_.start(200);
  // Started last: the worker uses the mutex, queue and stop flag at once.
  thread_ = SysCreateThread(TailThread, this, nullptr);
}

// The tail thread posts to this pane: it ends before the pane goes.
StatusPane::~StatusPane() {
  {
    // Setting the flag under the mutex closes the gap between the worker's check of stop_ and its
    // sleep; otherwise the wake-up could be lost and the join would last until the wait times out.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_) {
    SysWaitThread(thread_, 0xFFFFFFFF);
    SysCloseThread(thread_);
  }
}

void StatusPane::Tick() {
  CtlSetTextIfChanged(activeBox_, ProcInfoDialogsActive() ? QStringLiteral("Dialogsteuerung ist aktiv")
                                                          : QStringLiteral("Dialogsteuerung ist inaktiv"));
  // Counter numbers in the order of the labels made in the constructor: running, incoming,
  // outgoing, clients.
  const int counters[] = {0, 2, 3, 6};
  for (int i = 0; i < 4; i++) CtlSetTextIfChanged(values_[i], QString::number(ProcInfoGetCounter(counters[i])));
  const ProcInfoEntry* entry = ProcInfoGetCurrent();
  // The entry is written by another process, hence the atomic read; without an entry the start
  // time is 0.
  const int64_t started = entry ? std::atomic_ref<const uint32_t>(entry->startTime).load() : 0;
  CtlSetTextIfChanged(uptimeBox_, GuiUptimeText(ProcInfoServerRunning() != 0, TimeNow(), started));
  GuiAddLoadSample(&history_, ProcInfoGetCounter(4), ProcInfoGetCounter(5) / 1024, ProcInfoGetCounter(0));
}

void StatusPane::resizeEvent(QResizeEvent*) {
  list_->setGeometry(216, 0, width() - 216 - 10, height() - 10);
  const int scroll = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  list_->setColumnWidth(1, std::max(messageWidth_, list_->viewport()->width() - scroll - list_->columnWidth(0)));
}

void StatusPane::paintEvent(QPaintEvent* e) {
  GuiPane::paintEvent(e);
  QPainter p(this);
  DrawGraphs(&p, 30, 336);
}

void StatusPane::DrawGraphs(QPainter* p, int x, int y) {
  const GuiLoadHistory& h = history_;
  p->setFont(CtlFont());
  for (int g = 0; g < 3; g++) {
    // Boxes are 48 pixels high with a gap of 8: for y = 336 the tops are 336, 392 and 448.
    const int top = y + 56 * g;
    p->fillRect(x, top, 144, 48, Qt::black);
    p->setPen(CtlColorRef(0x408000));
    for (int dy = 0; dy < 48; dy += 12) p->drawLine(x, top + dy, x + 143, top + dy);
    for (int dx = 0; dx < 144; dx += 12) p->drawLine(x + dx, top, x + dx, top + 47);
    QPolygon curve;
    for (int i = 0; i < h.filled; i++) {
      const GuiLoadSample& s = h.samples[i];
      // Needs largestDialogs to be non-zero as soon as there is a sample. With 3 dialogs and a
      // peak of 6, v = 3 * 47 / 6 = 23, drawn at top + 24.
      const int v = g == 0 ? s.dialogs * 47 / h.largestDialogs
                  : g == 1 ? s.cpu * 48 / 100
                           : int(int64_t(s.kb) * 48 / (int64_t(h.largestKb) + 1));
      // One pixel per sample, oldest index at the left; v = 0 lies on the box's bottom line.
      curve << QPoint(x + i, top - v + 47);
    }
    p->setPen(CtlColorRef(0x00FFFF));
    p->drawPolyline(curve);
    p->setPen(Qt::white);
    const QString caption = g == 0 ? QString::asprintf("Dialoge %d/%d", h.last.dialogs, h.largestDialogs)
                          : g == 1 ? QString::asprintf("CPU %d%%", h.last.cpu)
                                   : QString::asprintf("Speicher %dkB", h.last.kb);
    const int fontHeight = QFontMetrics(CtlFont()).height();
    p->drawText(QRect(x + 1, g == 2 ? top + 48 - fontHeight : top, 400, fontHeight), Qt::TextDontClip, caption);
  }
}

unsigned StatusPane::TailThread(void* arg) {
  static_cast<StatusPane*>(arg)->Tail();
  return 0;
}

// Reads the server's log from its start and then what is appended; a new
// file under the name (the server rotated its log) or a shorter one is
// read again from its start.
void StatusPane::Tail() {
  char path[ZUVA_MAX_PATH];
  LogGetPath(path, sizeof path, "zuva.log");
  int64_t limit = ProfileGetInt("main", "maxlogfilesize");
  // A missing or zero setting means 2 MiB; a negative one turns this rotation off. The size is
  // checked once, before following starts.
  if (limit == 0) limit = kDefaultLogLimit;
  struct stat st;
  if (limit > 0 && stat(path, &st) == 0 && st.st_size > limit) LogRotateFile(path);
  FILE* file = nullptr;
  std::deque<std::pair<QString, QString>> ring;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // File work runs unlocked, so a slow disk never blocks the GUI thread's drain timer.
    lock.unlock();
    struct stat now;
    const bool exists = stat(path, &now) == 0;
    if (file) {
      struct stat open;
      // Compares the open file with whatever now bears the name: gone, another device or inode, or
      // smaller than the position already read all mean that the handle is stale.
      if (fstat(fileno(file), &open) != 0 || !exists || now.st_dev != open.st_dev || now.st_ino != open.st_ino ||
          now.st_size < ftello(file)) {
        fclose(file);
        file = nullptr;
      }
    }
    // Also reopens in the same pass after a close above, reading from the start. While no file
    // exists this is retried each second.
    if (!file && exists) file = fopen(path, "re");
    if (file) {
      char line[260];
      while (fgets(line, sizeof line, file)) {
        QString time, message;
        if (!GuiParseLogLine(line, &time, &message)) continue;
        // Keeps the newest lines: from a log of 2000 parsed lines, the first pass passes on the
        // last 511.
        if (ring.size() == kRingEntries) ring.pop_front();
        ring.emplace_back(time, message);
      }
      if (ferror(file)) {
        const int err = errno;
        LogWrite("fgets() error: %s / %d/%d", strerror(err), err, ferror(file));
      }
      // Clears the end-of-file state, without which later passes might not see appended lines.
      clearerr(file);
    }
    lock.lock();
    // Handed over under the lock; the GUI thread's drain timer takes them.
    for (auto& entry : ring) {
      // The queue has the same limit: if the GUI thread falls behind, the oldest waiting lines are
      // dropped.
      if (pending_.size() == kRingEntries) pending_.pop_front();
      pending_.push_back(std::move(entry));
    }
    ring.clear();
    // Releases the mutex while sleeping and returns early once stop_ is set.
    wake_.wait_for(lock, std::chrono::milliseconds(file ? 200 : 1000), [this] { return stop_; });
  }
  lock.unlock();
  if (file) fclose(file);
}

void StatusPane::AddLines(const std::vector<std::pair<QString, QString>>& batch) {
  // Starts from the width the constructor or a resize gave the column, so short messages do not
  // shrink it.
  if (!messageWidth_) messageWidth_ = list_->columnWidth(1);
  // Holds back repainting until the whole batch is in.
  list_->setUpdatesEnabled(false);
  const QFontMetrics metrics(list_->font());
  for (const auto& [time, message] : batch) {
    if (list_->topLevelItemCount() > kLogRows) {
      delete list_->takeTopLevelItem(0);
      // the rows below moved up one: their shading follows their new place
      for (int r = 0; r < list_->topLevelItemCount(); r++) {
        QTreeWidgetItem* item = list_->topLevelItem(r);
        ColourRow(item, r, item->data(0, Qt::UserRole).toInt());
      }
    }
    const int width = metrics.horizontalAdvance(message) + 16;
    if (width > messageWidth_) {
      messageWidth_ = width;
      list_->setColumnWidth(1, width);
    }
    const int kind = GuiLogLineKind(message);
    auto* item = new QTreeWidgetItem({time, message});
    // The kind is stored with the row because recolouring after a removal needs it again.
    item->setData(0, Qt::UserRole, kind);
    // The count before adding is the index the new row will get.
    ColourRow(item, list_->topLevelItemCount(), kind);
    list_->addTopLevelItem(item);
  }
  list_->setUpdatesEnabled(true);
  list_->scrollToBottom();
}

// ---------------------------------------------------------------- dialogs

const char* const kDialogHeaders[] = {"Name", "Dauer", "  ", "Gegenstelle", "Lokal", ""};
enum : int { kDialogColumns = 6, kDialogMargin = 14 };

// Rows are not tied to slots: each refresh packs the used slots from the top, so a dialog's row
// moves up when an earlier one ends.
class DialogsPane : public GuiPane {
 public:
  DialogsPane(QWidget* parent, const QRect& rect);
  ~DialogsPane() override { DialogListUnmap(); }
  void paneShown(bool shown) override;

 protected:
  void resizeEvent(QResizeEvent*) override { list_->setGeometry(10, 10, width() - 20, height() - 20); }

 private:
  void Refresh();

  GuiReportList* list_;
  // Null until mapping succeeds; the timer and paneShown both try again until then.
  const DialogContext* mapped_ = nullptr;
  bool visible_ = false;
  // Widest text seen per column since the pane was made, header included; it only grows here,
  // whereas a refresh's own widths start anew.
  std::vector<int> remembered_;
  QTimer timer_;
};

DialogsPane::DialogsPane(QWidget* parent, const QRect& rect) : GuiPane(parent, "zuva_stat_dialog", rect) {
  QStringList headers;
  for (const char* h : kDialogHeaders) headers << QString::fromUtf8(h);
  list_ = new GuiReportList(this, 1, QRect(10, 10, rect.width() - 20, rect.height() - 20), headers,
                            QStringLiteral("Keine aktiven Dialoge"));
  setWheelTarget(list_);
  const QFontMetrics metrics(CtlFont());
  for (int c = 0; c < kDialogColumns; c++) {
    remembered_.push_back(metrics.horizontalAdvance(headers[c]));
    list_->setColumnWidth(c, remembered_[c] + kDialogMargin);
  }
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Mapping is tried even while hidden; only the refresh waits for visibility.
    if (!mapped_) mapped_ = DialogListMap();
    if (mapped_ && visible_) Refresh();
  });
  timer_.start(1000);
}

void DialogsPane::paneShown(bool shown) {
  visible_ = shown;
  if (shown) {
    // Refreshes at once, so the user does not see rows up to a second old.
    if (!mapped_) mapped_ = DialogListMap();
    if (mapped_) Refresh();
  }
  GuiPane::paneShown(shown);
}

void DialogsPane::Refresh() {
  const QFontMetrics metrics(list_->font());
  std::vector<int> needed(kDialogColumns);
  for (int c = 0; c < kDialogColumns; c++) needed[c] = metrics.horizontalAdvance(list_->headerItem()->text(c));
  const int64_t now = TimeNow();
  int row = 0;
  for (int slot = 0; slot < 256; slot++) {
    // The server writes these records while we read them.
    const DialogContext& ctx = mapped_[slot];
    // State 0 marks a free slot. With slots 3 and 7 in use, they fill rows 0 and 1.
    if (std::atomic_ref<const int32_t>(ctx.state).load() == 0) continue;
    // Existing rows are reused and only their texts replaced; surplus rows are deleted after the
    // loop.
    QTreeWidgetItem* item = row < list_->topLevelItemCount() ? list_->topLevelItem(row) : nullptr;
    if (!item) {
      item = new QTreeWidgetItem;
      list_->addTopLevelItem(item);
    }
    const QString cells[kDialogColumns] = {
        GuiFieldText(ctx.ruleName, sizeof ctx.ruleName),
        GuiDialogDuration(now, uint32_t(std::atomic_ref<const int32_t>(ctx.startedTime).load())),
        QString(),
        GuiFieldText(ctx.caller, sizeof ctx.caller),
        GuiFieldText(ctx.called, sizeof ctx.called),
        QString()};
    for (int c = 0; c < kDialogColumns; c++) {
      item->setText(c, cells[c]);
      const int w = metrics.horizontalAdvance(cells[c]);
      remembered_[c] = std::max(remembered_[c], w);
      needed[c] = std::max(needed[c], w);
    }
    ColourRow(item, row, 0);
    row++;
  }
  while (list_->topLevelItemCount() > row) delete list_->takeTopLevelItem(row);
  // Passes both the lasting and the current widths, so the fit to the viewport can weigh them;
  // remembered_ is handed over by pointer and may be changed.
  const std::vector<int> widths = GuiFitColumns(&remembered_, needed, kDialogMargin, list_->viewport()->width());
  for (int c = 0; c < kDialogColumns; c++) list_->setColumnWidth(c, widths[c]);
  list_->viewport()->update();
}

}  // namespace

QWidget* GuiCreateStatusPane(QWidget* parent, const QRect& rect) {
  // The pointer clears itself when the parent deletes the pane, so a later call builds a new one.
  // While the pane lives, parent and rect are ignored.
  static QPointer<QWidget> pane;
  if (!pane) pane = new StatusPane(parent, rect);
  return pane;
}

QWidget* GuiCreateDialogsPane(QWidget* parent, const QRect& rect) {
  // Same single-instance rule as for the status pane.
  static QPointer<QWidget> pane;
  if (!pane) pane = new DialogsPane(parent, rect);
  return pane;
}
