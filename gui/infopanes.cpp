// infopanes.cpp - the system overview: a tab container whose page
// "Verbundene Clients" shows the DMTP service's published client list.
#include <QHeaderView>
#include <QPainter>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>

#include "common/gui/ctl.h"
#include "common/shm.h"
#include "gui/panelogic.h"
#include "gui/panes.h"
#include "net/dmtp_request.h"

namespace {

// The published list: u32 count, u32 change counter, then the records.
enum : uint32_t { kClientRecords = 2048, kClientListSize = 8 + sizeof(DmtpClientRecord) * kClientRecords };
static_assert(kClientListSize == 540680);

const char* const kClientHeaders[] = {"IP-Adresse", "Benutzer", "Client", "Letzte Anfrage", "Letzter Status"};
const char* const kClientSamples[] = {"222.222.222.222", "ABCDEFGHIJKLMNOP", "ZUVA-Client/9.9.9.999",
                                      "22.12.2022 23:23:23"};
enum : int { kClientColumns = 5 };

class ClientsPage : public GuiPane {
 public:
  ClientsPage(QWidget* parent, const QRect& rect);
  ~ClientsPage() override { ShmClose(&section_); }
  void paneShown(bool shown) override {
    visible_ = shown;
    GuiPane::paneShown(shown);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { list_->setGeometry(10, 10, width() - 20, height() - 20); }

 private:
  void Refresh();

  GuiReportList* list_;
  ShmSection section_ = {};
  bool visible_ = false;
  uint32_t shown_ = 0;  // change counter last shown
  QTimer timer_{this};
};

ClientsPage::ClientsPage(QWidget* parent, const QRect& rect) : GuiPane(parent, "client_info_window_class", rect) {
  QStringList headers;
  for (const char* h : kClientHeaders) headers << QString::fromUtf8(h);
  list_ = new GuiReportList(this, 2, QRect(10, 10, rect.width() - 20, rect.height() - 20), headers,
                            QStringLiteral("Keine verbundenen Clients oder Dialogsteuerung nicht aktiv"));
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  const QFontMetrics metrics(CtlFont());
  int used = 0;
  for (int c = 0; c < kClientColumns - 1; c++) {
    list_->setColumnWidth(c, metrics.horizontalAdvance(kClientSamples[c]) + 16);
    used += list_->columnWidth(c);
  }
  list_->setColumnWidth(kClientColumns - 1, std::max(0, list_->viewport()->width() - used));
  ShmOpen(&section_, "dmtpSharedClientList", kClientListSize);
  timer_.setObjectName("clientsTimer");
  connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
  timer_.start(1000);
}

void ClientsPage::Refresh() {
  if (!visible_) return;
  if (!section_.view && !ShmOpen(&section_, "dmtpSharedClientList", kClientListSize)) {
    list_->clear();
    return;
  }
  // The service rewrites the list while we read it: the count is bounded
  // by the section, every text by its field.
  auto* words = static_cast<uint32_t*>(section_.view);
  const uint32_t counter = std::atomic_ref<uint32_t>(words[1]).load();
  if (counter == shown_) return;
  shown_ = counter;
  const uint32_t count = std::min<uint32_t>(std::atomic_ref<uint32_t>(words[0]).load(), kClientRecords);
  const auto* records = reinterpret_cast<const DmtpClientRecord*>(words + 2);
  list_->setUpdatesEnabled(false);
  list_->clear();
  const QFontMetrics metrics(list_->font());
  int widths[kClientColumns];
  for (int c = 0; c < kClientColumns; c++) widths[c] = metrics.horizontalAdvance(list_->headerItem()->text(c)) + 16;
  QList<QTreeWidgetItem*> rows;
  for (uint32_t r = 0; r < count; r++) {
    const DmtpClientRecord record = records[r];
    const auto cells = GuiClientCells(record);
    auto* item = new QTreeWidgetItem;
    for (int c = 0; c < kClientColumns; c++) {
      item->setText(c, cells[c]);
      widths[c] = std::max(widths[c], metrics.horizontalAdvance(cells[c]) + 16);
    }
    rows << item;
  }
  list_->addTopLevelItems(rows);
  int used = 0;
  for (int c = 0; c < kClientColumns - 1; c++) {
    list_->setColumnWidth(c, widths[c]);
    used += widths[c];
  }
  list_->setColumnWidth(kClientColumns - 1, std::max(0, list_->viewport()->width() - used));
  list_->setUpdatesEnabled(true);
}

class InfoPane : public GuiPane {
 public:
  InfoPane(QWidget* parent, const QRect& rect) : GuiPane(parent, "zuva_info_dialog", rect) {
    tabs_ = new QTabWidget(this);
    tabs_->setProperty("ctlId", 10);
    tabs_->setFont(CtlFont());
    tabs_->setGeometry(5, 0, rect.width() - 10, rect.height() - 5);
    clients_ = new ClientsPage(tabs_, QRect(0, 0, rect.width() - 10, rect.height() - 30));
    tabs_->addTab(clients_, QString::fromUtf8("Verbundene Clients"));
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int) { Pass(shown_); });
  }
  void paneShown(bool shown) override {
    shown_ = shown;
    Pass(shown);
    GuiPane::paneShown(shown);
  }

 private:
  // Only the current page of a shown pane counts as visible.
  void Pass(bool shown) {
    for (int t = 0; t < tabs_->count(); t++) {
      auto* page = static_cast<GuiPane*>(tabs_->widget(t));
      page->paneShown(shown && t == tabs_->currentIndex());
    }
  }

  QTabWidget* tabs_;
  ClientsPage* clients_;
  bool shown_ = false;
};

}  // namespace

QWidget* GuiCreateInfoPane(QWidget* parent, const QRect& rect) {
  static QPointer<QWidget> pane;
  if (!pane) pane = new InfoPane(parent, rect);
  return pane;
}
